# Programs that capture what the SH-2 translation writes: the opcode sweep golden, checked by
# sh2_opcode_sweep_test.cpp, and the module texts of a cartridge, compared between two builds.
add_executable(tolmo-sh2-opcode-capture ${CMAKE_CURRENT_LIST_DIR}/sh2_sweep/capture.cpp)
tolmo_test_program(tolmo-sh2-opcode-capture)
add_executable(tolmo-sh2-module-texts ${CMAKE_CURRENT_LIST_DIR}/sh2_sweep/module_texts.cpp)
tolmo_test_program(tolmo-sh2-module-texts)
