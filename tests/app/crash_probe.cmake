# A program that dies of the fatal signals the crash filter reports; the crash report tests run it.
add_executable(tolmo-crash-probe ${CMAKE_CURRENT_SOURCE_DIR}/app/crash_probe.cpp)
tolmo_link_all(tolmo-crash-probe tolmo_identity_fixture)
# Frame pointers in the probe's own functions, so the dump's frame walk has a chain to follow.
target_compile_options(tolmo-crash-probe PRIVATE -fno-omit-frame-pointer)
add_dependencies(tolmo-tests-app tolmo-crash-probe)
