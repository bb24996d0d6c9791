if(NOT CMAKE_SCRIPT_MODE_FILE)
    # The helper operations are tested by calling the built library itself.
    target_link_libraries(tolmo-tests-aot_runtime PRIVATE tolmo-aot-runtime)

    # The shipped library itself: a SONAME, no dependencies, exactly the 25 operations, no
    # writable data. This same file is the check, run as a script.
    add_test(NAME aot_runtime.library_exports
        COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:tolmo-aot-runtime>
                -DEXPORTS=${CMAKE_SOURCE_DIR}/aot_runtime/exports.map
                -P ${CMAKE_CURRENT_LIST_FILE})
    return()
endif()

execute_process(COMMAND readelf -d -W ${LIBRARY} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libtolmo-aot-runtime\\.so\\]")
    message(FATAL_ERROR "no SONAME libtolmo-aot-runtime.so:\n${dynamic}")
endif()
if(dynamic MATCHES "\\(NEEDED\\)")
    message(FATAL_ERROR "the library depends on another:\n${dynamic}")
endif()

execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE defined COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n ]+\n" names "${defined}")
set(exported "")
foreach(line IN LISTS names)
    string(STRIP "${line}" name)
    list(APPEND exported ${name})
endforeach()
list(SORT exported)
file(STRINGS ${EXPORTS} listed REGEX "qz_runtime_m68k_")
set(expected "")
foreach(line IN LISTS listed)
    string(REGEX REPLACE "[ ;]" "" name "${line}")
    list(APPEND expected ${name})
endforeach()
list(SORT expected)
list(LENGTH expected count)
if(NOT count EQUAL 25 OR NOT exported STREQUAL expected)
    message(FATAL_ERROR "exports differ:\n${exported}\nexpected:\n${expected}")
endif()

execute_process(COMMAND nm -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
string(STRIP "${undefined}" undefined)
if(NOT undefined STREQUAL "")
    message(FATAL_ERROR "the library imports symbols:\n${undefined}")
endif()

execute_process(COMMAND readelf -S -W ${LIBRARY} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
if(sections MATCHES "\\] \\.(data|bss)[ .]")
    message(FATAL_ERROR "the library has writable data:\n${sections}")
endif()
message(STATUS "${LIBRARY}: SONAME, no NEEDED, ${count} exports, no imports, no .data/.bss")
