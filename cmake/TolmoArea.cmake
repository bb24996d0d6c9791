# Every subsystem folder is one static library of all its .cpp files (subfolders are libraries of
# their own only when their CMakeLists says so). The libraries refer to each other freely, so the
# programs link them as one group.
set(TOLMO_AREAS "" CACHE INTERNAL "")

function(tolmo_area name)
    cmake_parse_arguments(ARG "" "" "EXCLUDE;EXTRA_SOURCES" ${ARGN})
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    foreach(_ex IN LISTS ARG_EXCLUDE)
        list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
    endforeach()
    list(APPEND _sources ${ARG_EXTRA_SOURCES})
    if(NOT _sources)
        set(_stub ${CMAKE_CURRENT_BINARY_DIR}/tolmo_${name}_empty.cpp)
        # Rewriting an unchanged stub would touch its time stamp and relink every program at each
        # configure.
        set(_content "// no sources yet\n")
        set(_old "")
        if(EXISTS ${_stub})
            file(READ ${_stub} _old)
        endif()
        if(NOT _old STREQUAL _content)
            file(WRITE ${_stub} "${_content}")
        endif()
        set(_sources ${_stub})
    endif()
    add_library(tolmo_${name} STATIC ${_sources})
    target_link_libraries(tolmo_${name} PUBLIC tolmo_flags)
    set(TOLMO_AREAS ${TOLMO_AREAS} tolmo_${name} CACHE INTERNAL "")
endfunction()

# Links `target` against every subsystem library plus one identity library (the supported
# revision's digest: `tolmo_identity` for the product, `tolmo_identity_fixture` for tests).
function(tolmo_link_all target identity)
    string(JOIN "," _libs ${identity} ${TOLMO_AREAS})
    target_link_libraries(${target} PRIVATE tolmo_flags "$<LINK_GROUP:RESCAN,${_libs}>")
endfunction()
