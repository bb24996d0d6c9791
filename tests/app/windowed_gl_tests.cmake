# Program-level OpenGL tests: one program of tests/app/gl/*_test.cpp, label `gl`, on the shared virtual
# display. They start the test build with its window, which may take the keyboard focus and is driven
# through XTEST, so they run one at a time. The program children inherit the display and the leak
# suppressions of the system graphics libraries from the wrapper.
if(NOT TARGET tolmo-tests-app-gl)
    file(GLOB _app_gl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/gl/*_test.cpp)
    add_executable(tolmo-tests-app-gl ${_app_gl_tests})
    target_link_libraries(tolmo-tests-app-gl PRIVATE GTest::gtest_main GTest::gmock)
    tolmo_test_program(tolmo-tests-app-gl)
    tolmo_use_gl_display(tolmo-tests-app-gl)
    gtest_discover_tests(tolmo-tests-app-gl
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS gl TIMEOUT 1200 RUN_SERIAL TRUE ${TOLMO_GL_DISPLAY_TEST_PROPERTIES})
endif()
target_link_libraries(tolmo-tests-app-gl PRIVATE X11)
add_dependencies(tolmo-tests-app-gl tolmo-xtest-keys)
