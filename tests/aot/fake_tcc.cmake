# A stand-in compiler library that the binding can load as a libtcc.so file: it records whether
# the compile ran on the worker thread while the worker folder existed.
add_library(tolmo-test-fake-tcc SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_libtcc.c)
add_dependencies(tolmo-tests-aot tolmo-test-fake-tcc)
