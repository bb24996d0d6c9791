# OpenGL tests of the scene runtime's renderer: one program of tests/scene/gl/*_test.cpp, label `gl`,
# on the shared virtual display.
file(GLOB _scene_gl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/scene/gl/*_test.cpp)
if(_scene_gl_tests)
    add_executable(tolmo-tests-scene-gl ${_scene_gl_tests})
    target_link_libraries(tolmo-tests-scene-gl PRIVATE GTest::gtest_main GTest::gmock)
    tolmo_test_program(tolmo-tests-scene-gl)
    tolmo_use_gl_display(tolmo-tests-scene-gl)
    tolmo_test_cache_properties(_cache tolmo-tests-scene-gl)
    gtest_discover_tests(tolmo-tests-scene-gl
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS gl TIMEOUT 600 ${TOLMO_GL_DISPLAY_TEST_PROPERTIES} ${_cache})
endif()
