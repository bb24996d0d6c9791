# Every subsystem folder is one static library of all its .cpp files (subfolders are libraries of
# their own only when their CMakeLists says so). The folders form one stack (tools/check-layers):
# a library links the libraries of the folders below it that it uses (DEPENDS), so every link line
# follows the stack and none needs a group to close a cycle.
function(tolmo_area name)
    cmake_parse_arguments(ARG "" "" "EXCLUDE;EXTRA_SOURCES;DEPENDS" ${ARGN})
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
    list(TRANSFORM ARG_DEPENDS PREPEND tolmo_)
    target_link_libraries(tolmo_${name} PUBLIC tolmo_flags ${ARG_DEPENDS})
endfunction()

# Links `target` against the top of the stack, and so every subsystem library, plus one identity
# (the supported revision's digest: `tolmo_identity` for the product, `tolmo_identity_fixture` for
# tests). An identity is an object library: its definition of the digest goes into the program
# itself, ahead of the libraries that ask for it.
function(tolmo_link_all target identity)
    target_link_libraries(${target} PRIVATE tolmo_flags ${identity} tolmo_app)
endfunction()
