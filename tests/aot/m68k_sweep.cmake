# The 68K decoder checked against GNU objdump: every first word with fixed extension words, the
# listing generated at build time.
find_program(TOLMO_M68K_OBJDUMP m68k-linux-gnu-objdump REQUIRED)

set(_sweep_dir ${CMAKE_CURRENT_BINARY_DIR}/m68k_sweep)
file(MAKE_DIRECTORY ${_sweep_dir})
add_executable(tolmo-m68k-sweep-image ${CMAKE_CURRENT_SOURCE_DIR}/aot/m68k_sweep/write_image.cpp)
set_target_properties(tolmo-m68k-sweep-image PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_sweep_dir})

add_custom_command(
    OUTPUT ${_sweep_dir}/first_words.bin ${_sweep_dir}/first_words.lst
    COMMAND tolmo-m68k-sweep-image ${_sweep_dir}/first_words.bin
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${TOLMO_M68K_OBJDUMP} -DIMAGE=${_sweep_dir}/first_words.bin
            -DLISTING=${_sweep_dir}/first_words.lst -P ${CMAKE_CURRENT_SOURCE_DIR}/aot/m68k_sweep/run_objdump.cmake
    DEPENDS tolmo-m68k-sweep-image ${CMAKE_CURRENT_SOURCE_DIR}/aot/m68k_sweep/run_objdump.cmake
    COMMENT "Disassembling the 68K first-word sweep with objdump"
    VERBATIM)
add_custom_target(tolmo-m68k-sweep-listing DEPENDS ${_sweep_dir}/first_words.bin ${_sweep_dir}/first_words.lst)

add_executable(tolmo-tests-aot-m68k-sweep ${CMAKE_CURRENT_SOURCE_DIR}/aot/m68k_sweep/objdump_sweep.cpp)
target_link_libraries(tolmo-tests-aot-m68k-sweep PRIVATE GTest::gtest_main)
tolmo_test_program(tolmo-tests-aot-m68k-sweep)
target_compile_definitions(tolmo-tests-aot-m68k-sweep PRIVATE
    TOLMO_M68K_SWEEP_IMAGE="${_sweep_dir}/first_words.bin"
    TOLMO_M68K_SWEEP_LISTING="${_sweep_dir}/first_words.lst")
add_dependencies(tolmo-tests-aot-m68k-sweep tolmo-m68k-sweep-listing)
tolmo_test_cache_properties(_cache tolmo-tests-aot-m68k-sweep)
gtest_discover_tests(tolmo-tests-aot-m68k-sweep
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS aot TIMEOUT 600 ${_cache})
