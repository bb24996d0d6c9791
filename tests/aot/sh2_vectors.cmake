# sh2-vectors DIR: the SH-2 emitter, materializer and TCC binding against the SH-4 single-step vectors.
add_executable(sh2-vectors ${CMAKE_CURRENT_LIST_DIR}/sh2_vectors.cpp)
tolmo_test_program(sh2-vectors)
add_test(NAME aot.sh2_vectors COMMAND sh2-vectors ${TOLMO_TESTDATA_DIR}/sh4)
set_tests_properties(aot.sh2_vectors PROPERTIES LABELS aot TIMEOUT 600)
