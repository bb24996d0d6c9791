# The overlay text renderer's suite under ThreadSanitizer: its drawing runs as a task on another thread.
tolmo_threaded_suite(platform-overlay-text
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_text_test.cpp
    LIBS tolmo_platform tolmo_app)
