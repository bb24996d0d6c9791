# OpenGL tests: one program of tests/native3d/gl/*_test.cpp, label `gl`, on the shared virtual display.
file(GLOB _gl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/native3d/gl/*_test.cpp)
if(_gl_tests)
    find_package(PNG REQUIRED)
    add_executable(tolmo-tests-native3d-gl ${_gl_tests})
    target_link_libraries(tolmo-tests-native3d-gl PRIVATE GTest::gtest_main GTest::gmock PNG::PNG)
    tolmo_test_program(tolmo-tests-native3d-gl)
    # The CPU references round after every operation, as the shaders do on the software rasteriser:
    # a fused multiply-add in an optimised tree moves a hashed sample to another texel.
    target_compile_options(tolmo-tests-native3d-gl PRIVATE -ffp-contract=off)
    tolmo_use_gl_display(tolmo-tests-native3d-gl)
    tolmo_test_cache_properties(_cache tolmo-tests-native3d-gl)
    gtest_discover_tests(tolmo-tests-native3d-gl
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS gl TIMEOUT 600 ${TOLMO_GL_DISPLAY_TEST_PROPERTIES} ${_cache})
endif()
