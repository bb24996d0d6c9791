# The worker pool's suite under ThreadSanitizer.
tolmo_threaded_suite(base-parallel-for
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/parallel_for_test.cpp
    LIBS tolmo_base)
