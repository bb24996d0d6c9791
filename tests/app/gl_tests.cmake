# Program-level OpenGL tests: one program of tests/app/gl/*_test.cpp, label `gl`. They run the fixture
# build, whose window may take the keyboard focus, so they run one at a time on the keys display. The
# window tests drive the menu through XTEST keys (`tolmo-xtest-keys`, X11).
file(GLOB _app_gl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/gl/*_test.cpp)
if(_app_gl_tests)
    # Pictures the tests read back are also left as PNG files for a reviewer.
    find_package(PNG REQUIRED)
    add_executable(tolmo-tests-app-gl ${_app_gl_tests})
    target_link_libraries(tolmo-tests-app-gl PRIVATE GTest::gtest_main GTest::gmock X11 PNG::PNG)
    add_dependencies(tolmo-tests-app-gl tolmo-xtest-keys)
    tolmo_test_program(tolmo-tests-app-gl)
    tolmo_use_gl_display(tolmo-tests-app-gl)
    tolmo_test_cache_properties(_cache tolmo-tests-app-gl)
    gtest_discover_tests(tolmo-tests-app-gl
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS gl TIMEOUT 1200 ${TOLMO_GL_KEYS_DISPLAY_TEST_PROPERTIES} ${_cache})
endif()
