# The world pass's model jobs run on the visibility pool: its suites under ThreadSanitizer.
tolmo_threaded_suite(visibility-world
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/world_visibility_test.cpp
    LIBS tolmo_visibility tolmo_native3d tolmo_scene tolmo_retail tolmo_machine tolmo_aot tolmo_platform tolmo_app)
if(TARGET tolmo-tsan-visibility-world)
    # The suites read the world fixture and reset the caches with the main fixture's catalog.
    add_dependencies(tolmo-tsan-visibility-world fixture_world fixture_cartridge)
endif()
