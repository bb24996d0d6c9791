# The parse against truncated and damaged copies of the fixture cartridge: every case must end in a
# record or in one of the analysis's own failure texts (and, in the sanitizer build, without a report).
add_executable(tolmo-fuzz-rom-parse ${CMAKE_CURRENT_SOURCE_DIR}/retail/rom_parse_fuzz.cpp)
tolmo_test_program(tolmo-fuzz-rom-parse)
add_dependencies(tolmo-tests-retail tolmo-fuzz-rom-parse)
add_test(NAME RetailRomParseFuzz COMMAND tolmo-fuzz-rom-parse ${TOLMO_FIXTURE_OUT}/cartridge.32x 3000 1)
set_tests_properties(RetailRomParseFuzz PROPERTIES LABELS retail TIMEOUT 900)
