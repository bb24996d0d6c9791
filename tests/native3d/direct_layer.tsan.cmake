# The layer preparation on its pool and the prefetch slot under ThreadSanitizer.
tolmo_threaded_suite(native3d-direct-layer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct_layer_test.cpp
    LIBS tolmo_native3d tolmo_native3d_geometry tolmo_scene tolmo_retail tolmo_machine tolmo_aot tolmo_platform tolmo_app)
if(TARGET tolmo-tsan-native3d-direct-layer)
    # The race frame's cars come from the fixture cartridge's catalog.
    add_dependencies(tolmo-tsan-native3d-direct-layer fixture_cartridge)
endif()
