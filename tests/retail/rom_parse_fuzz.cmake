# The parse against truncated and damaged copies of the fixture cartridge: every case must end in a
# record or in one of the analysis's own failure texts (and, in the sanitizer build, without a report).
add_executable(tolmo-fuzz-rom-parse ${CMAKE_CURRENT_SOURCE_DIR}/retail/rom_parse_fuzz.cpp)
tolmo_test_program(tolmo-fuzz-rom-parse)
add_dependencies(tolmo-tests-retail tolmo-fuzz-rom-parse)
# The same cases in parts that run side by side, each its own test.
set(_fuzz_parts 6)
math(EXPR _last_part "${_fuzz_parts} - 1")
foreach(_part RANGE ${_last_part})
    add_test(NAME RetailRomParseFuzz.part_${_part}
             COMMAND tolmo-fuzz-rom-parse ${TOLMO_FIXTURE_OUT}/cartridge.32x 3000 1 ${_part} ${_fuzz_parts})
    set_tests_properties(RetailRomParseFuzz.part_${_part} PROPERTIES LABELS retail TIMEOUT 600)
endforeach()
