# Tests of the shown window and of keyboard and pad input: one program of tests/platform/gl/*_test.cpp,
# label `gl`. They move the keyboard focus and press keys through the X server, which would reach
# whatever window another test had just shown, so they run one at a time on the keys display.
file(GLOB _platform_gl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/gl/*_test.cpp)
add_executable(tolmo-tests-platform-gl ${_platform_gl_tests})
target_link_libraries(tolmo-tests-platform-gl PRIVATE GTest::gtest_main GTest::gmock X11 Xtst)
tolmo_test_program(tolmo-tests-platform-gl)
tolmo_use_gl_display(tolmo-tests-platform-gl)

# Presses and releases keys through the X server's XTEST extension, from outside the tested process.
add_executable(tolmo-xtest-keys ${CMAKE_CURRENT_SOURCE_DIR}/platform/gl/xtest_keys.cpp)
target_link_libraries(tolmo-xtest-keys PRIVATE X11 Xtst)
add_dependencies(tolmo-tests-platform-gl tolmo-xtest-keys)

tolmo_test_cache_properties(_cache tolmo-tests-platform-gl)
gtest_discover_tests(tolmo-tests-platform-gl
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS gl TIMEOUT 600 ${TOLMO_GL_KEYS_DISPLAY_TEST_PROPERTIES} ${_cache})
