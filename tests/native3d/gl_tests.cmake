# OpenGL tests: one program of tests/native3d/gl/*_test.cpp, run on a virtual display that the
# fixture below starts once per ctest run (label `gl`).
file(GLOB _gl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/native3d/gl/*_test.cpp)
if(_gl_tests)
    find_package(PNG REQUIRED)
    add_executable(tolmo-tests-native3d-gl ${_gl_tests})
    target_link_libraries(tolmo-tests-native3d-gl PRIVATE GTest::gtest_main GTest::gmock PNG::PNG)
    tolmo_test_program(tolmo-tests-native3d-gl)
    set(_gl_display_file ${CMAKE_BINARY_DIR}/gl-display)
    set_property(TARGET tolmo-tests-native3d-gl PROPERTY CROSSCOMPILING_EMULATOR
                 ${CMAKE_SOURCE_DIR}/tests/support/run_on_gl_display.sh)
    add_test(NAME gl_display_start COMMAND ${CMAKE_SOURCE_DIR}/tests/support/gl_display.sh start ${_gl_display_file})
    add_test(NAME gl_display_stop COMMAND ${CMAKE_SOURCE_DIR}/tests/support/gl_display.sh stop ${_gl_display_file})
    set_tests_properties(gl_display_start PROPERTIES FIXTURES_SETUP gl_display LABELS gl)
    set_tests_properties(gl_display_stop PROPERTIES FIXTURES_CLEANUP gl_display LABELS gl)
    gtest_discover_tests(tolmo-tests-native3d-gl
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES
            LABELS gl
            TIMEOUT 600
            FIXTURES_REQUIRED gl_display
            ENVIRONMENT "TOLMO_GL_DISPLAY_FILE=${_gl_display_file}")
endif()
