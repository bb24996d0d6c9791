# The visibility worker's hand-offs, failing passes, failing steps and teardown under ThreadSanitizer.
# The runtime boots the fixture cartridge and loads the recompiled modules, which link against the
# AOT runtime library.
tolmo_threaded_suite(scene-visibility-worker
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/visibility_worker_test.cpp
    LIBS tolmo_identity_fixture tolmo_app)
if(TARGET tolmo-tsan-scene-visibility-worker)
    add_dependencies(tolmo-tsan-scene-visibility-worker fixture_cartridge tolmo-aot-runtime)
endif()
