# The layer preparation on its pool and the prefetch slot under ThreadSanitizer.
tolmo_threaded_suite(native3d-direct-layer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct_layer_test.cpp
    LIBS tolmo_scene)
if(TARGET tolmo-tsan-native3d-direct-layer)
    # The race frame's cars come from the fixture cartridge's catalog.
    add_dependencies(tolmo-tsan-native3d-direct-layer fixture_cartridge)
endif()
