# The scene runtime's structural failures on variant cartridges: one test program per variant,
# linked with an identity library that takes that variant as the supported revision, so that its
# image passes the identity check and reaches the step that fails.
set(_scene_variants
    "cartridge_scene_table_unnamed|SceneTableMissing|retail ROM has no scene VDP register table"
    "cartridge_scene_table_overwritten|SceneTableNotCommitted|retail MD VDP register setup did not commit ROM table"
    "cartridge_master_escapes|MasterMissesCommandPoll|native master bootstrap did not reach retail command poll")
foreach(_variant IN LISTS _scene_variants)
    string(REPLACE "|" ";" _fields "${_variant}")
    list(GET _fields 0 _name)
    list(GET _fields 1 _case)
    list(GET _fields 2 _message)
    string(TOUPPER ${_name} _upper)
    string(MAKE_C_IDENTIFIER ${_upper} _upper)
    set(_identity tolmo_identity_${_name})
    add_library(${_identity} OBJECT ${CMAKE_SOURCE_DIR}/base/identity/supported_rom.cpp)
    target_link_libraries(${_identity} PRIVATE tolmo_flags)
    target_include_directories(${_identity} PRIVATE ${TOLMO_FIXTURE_OUT}/include)
    target_compile_definitions(${_identity} PRIVATE
        TOLMO_SUPPORTED_DIGEST_HEADER="${_name}_digest.h"
        TOLMO_SUPPORTED_DIGEST_MACRO=TOLMO_FIXTURE_${_upper}_SHA256)
    add_dependencies(${_identity} fixture_${_name})

    set(_target tolmo-tests-scene-${_name})
    add_executable(${_target} ${CMAKE_CURRENT_SOURCE_DIR}/scene/variants/scene_runtime_variant_test.cpp)
    target_link_libraries(${_target} PRIVATE GTest::gtest_main)
    tolmo_link_all(${_target} ${_identity})
    target_include_directories(${_target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${TOLMO_FIXTURE_OUT}/include)
    target_compile_definitions(${_target} PRIVATE ${TOLMO_TEST_DEFINITIONS}
        TOLMO_VARIANT_IMAGE="${TOLMO_FIXTURE_OUT}/${_name}.32x"
        TOLMO_VARIANT_CASE=${_case}
        TOLMO_VARIANT_MESSAGE="${_message}")
    add_dependencies(${_target} tolmo-aot-runtime fixture_${_name} fixture_cartridge)
    add_dependencies(tolmo-tests-scene ${_target})
    tolmo_test_cache_properties(_cache ${_target})
    gtest_discover_tests(${_target}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS scene TIMEOUT 600 ${_cache})
endforeach()
