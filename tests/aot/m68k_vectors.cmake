# m68k-vectors DIR: the 68K decoder, C emitter, TCC binding and helper library against the 68000
# single-step vectors.
add_executable(m68k-vectors ${CMAKE_CURRENT_LIST_DIR}/m68k_vectors.cpp)
tolmo_test_program(m68k-vectors)
add_test(NAME aot.m68k_vectors COMMAND m68k-vectors ${TOLMO_TESTDATA_DIR}/m68000)
set_tests_properties(aot.m68k_vectors PROPERTIES LABELS aot TIMEOUT 600)
