# Tests that open the shell's window need a display. They form their own program, labelled "gl", and
# every test runs under a virtual display of its own (Xvfb, 1920x1080x24), started and stopped by the
# test run itself. Xvfb chooses the display number, so tests running in parallel never collide.
set(TOLMO_VIRTUAL_DISPLAY ${CMAKE_CURRENT_SOURCE_DIR}/platform/gl/virtual_display.sh)

file(GLOB _platform_gl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/platform/gl/*_test.cpp)
add_executable(tolmo-tests-platform-gl ${_platform_gl_tests}
    ${CMAKE_CURRENT_SOURCE_DIR}/platform/gl/system_library_leaks.cpp)
target_link_libraries(tolmo-tests-platform-gl PRIVATE GTest::gtest_main GTest::gmock X11 Xtst)
tolmo_test_program(tolmo-tests-platform-gl)

# Presses and releases keys through the X server's XTEST extension, from outside the tested process.
add_executable(tolmo-xtest-keys ${CMAKE_CURRENT_SOURCE_DIR}/platform/gl/xtest_keys.cpp)
target_link_libraries(tolmo-xtest-keys PRIVATE X11 Xtst)
add_dependencies(tolmo-tests-platform-gl tolmo-xtest-keys)

set_target_properties(tolmo-tests-platform-gl PROPERTIES CROSSCOMPILING_EMULATOR "${TOLMO_VIRTUAL_DISPLAY}")
gtest_discover_tests(tolmo-tests-platform-gl
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS gl TIMEOUT 600)
