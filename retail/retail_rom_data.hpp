// The record of every fact about the game's code and data that the rest of the program needs:
// entry points, Work-RAM slots, the V-INT table, VDP register tables, sound-driver entries, the
// scene-handler graph, the SH-2 command dispatch layouts and the overlay ranges. Nothing of it is
// a fixed address; parse() finds each one in the image by structural search, and every user keeps
// its own copy by value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolmo {

// One scene handler publishing the next.
struct SceneHandlerEdge {
    std::uint32_t from_handler = 0;
    std::uint32_t publication_pc = 0;  // the store into the scene-handler slot, or the table load
    std::uint32_t to_handler = 0;
};

// A range of the cartridge image that the game copies into SH-2 on-chip RAM.
struct Sh2OverlayRange {
    std::uint32_t image_offset = 0;
    std::uint32_t length = 0;  // bytes
    bool operator==(const Sh2OverlayRange&) const = default;
};

// The master SH-2 command poll loop and its handler table. Code positions are image offsets;
// data positions are 0x02200000 + image offset, the window through which the SH-2 reads the image.
struct MasterCommandDispatchLayout {
    std::uint32_t start = 0;
    std::uint32_t command_poll = 0;
    std::uint32_t return_point = 0;  // command_poll + 20
    std::uint32_t comm_literal = 0;
    std::uint32_t command_table = 0;
    std::vector<std::uint32_t> handlers;  // image offsets, table order
    bool operator==(const MasterCommandDispatchLayout&) const = default;
};

// The slave SH-2 command loop, its handler table and the points of its render handler.
struct SlaveCommandDispatchLayout {
    std::uint32_t start = 0;
    std::uint32_t command_loop = 0;
    std::uint32_t return_point = 0;  // command_loop + 20
    std::uint32_t comm_literal = 0;
    std::uint32_t command_table = 0;
    std::uint32_t render_loop = 0;
    std::uint32_t render_wait_exit = 0;
    std::uint32_t render_callee = 0;
    std::uint32_t comm_wait = 0;          // the byte load that polls COMM2
    std::vector<std::uint32_t> handlers;  // SH-2 addresses, table order; entry 1 renders
    bool operator==(const SlaveCommandDispatchLayout&) const = default;
};

// The logo's PWM sample stream as the SH-2 code that starts it describes it.
struct RetailPwmStream {
    std::uint32_t source_offset = 0;  // image offset of the first 16-bit sample
    std::uint32_t sample_count = 0;
    std::uint16_t control = 0;  // written to the PWM control register
    std::uint16_t cycle = 0;    // written to the PWM cycle register beside it
    bool operator==(const RetailPwmStream&) const = default;
};

// The hand-off of the 68K reset flow to the first scene: which handler it publishes, through which
// Work-RAM slot and where, the Work-RAM shadow of VDP register 1 and the boot VDP register table.
struct BootSceneHandoff {
    std::uint32_t boot_handler = 0;        // code address of the first scene handler
    std::uint32_t scene_handler_slot = 0;  // Work-RAM long holding the current scene handler
    std::uint32_t handoff_pc = 0;          // 0x880000 + image offset of the store into that slot
    std::uint32_t vdp_register1_shadow_slot = 0;
    std::vector<std::uint8_t> vdp_registers;  // byte n for register n
};

// Where the level-6 (V-INT) handler keeps its pointer table, command word and frame counter.
struct VintRuntimeLayout {
    std::uint64_t table_offset = 0;        // image offset of 22 big-endian handler addresses
    std::uint32_t state_slot = 0;          // Work-RAM word: the pending command, a byte offset into the table
    std::uint32_t frame_counter_slot = 0;  // Work-RAM long the handler increments
};

// A plain aggregate: parse() starts from an all-zero record; a value a non-fatal search could not
// determine stays 0 or empty. 68K addresses as the game's code uses them.
struct RetailRomData {
    std::uint32_t initial_ssp = 0;
    std::vector<std::uint8_t> boot_vdp_registers;
    std::vector<std::uint8_t> scene_vdp_registers;
    std::uint32_t vint_handlers[22] = {};
    std::uint32_t vint_state_slot = 0;
    std::uint16_t vint_wait_command = 0;
    std::uint16_t vint_persistent_command = 0;
    std::uint32_t frame_counter_slot = 0;
    std::uint32_t vdp_register1_shadow_slot = 0;
    std::uint32_t boot_handler = 0;
    std::uint32_t scene_handler_slot = 0;
    std::uint32_t scheduler_command_slot = 0;
    std::uint32_t boot_handoff_pc = 0;
    std::uint32_t z80_guarded_call_entry = 0;
    std::uint32_t z80_audio_upload_entry = 0;
    std::uint32_t bulk_table_copy_entry = 0;
    std::uint32_t input_bootstrap_entry = 0;
    std::uint32_t entity_table_base = 0;
    std::uint32_t pwm_source_offset = 0;
    std::uint32_t pwm_sample_count = 0;
    std::uint16_t pwm_control = 0;
    std::uint16_t pwm_cycle = 0;
    std::vector<std::uint32_t> scene_handlers;
    std::vector<SceneHandlerEdge> scene_edges;
    std::vector<std::uint32_t> race_handlers;
    std::uint32_t title_attract_handler = 0;
    std::uint32_t attract_input_slot = 0;
    std::uint32_t attract_exit_slot = 0;
    std::uint32_t mode_select_handler = 0;
    std::uint32_t camera_state_dispatch_handler = 0;
    std::uint32_t car_select_handler = 0;
    std::uint32_t course_select_handler = 0;
    std::uint32_t menu_row_slot = 0;
    std::uint32_t menu_option_state_slot = 0;
    std::uint32_t difficulty_slot = 0;
    std::uint32_t transmission_slot = 0;
    std::uint32_t logos_handler = 0;
    std::uint32_t demo_reset_handler = 0;
    std::uint32_t race_init_handler = 0;
    Sh2OverlayRange transform_overlay;
    Sh2OverlayRange raster_overlay;
    MasterCommandDispatchLayout master_dispatch;
    SlaveCommandDispatchLayout slave_dispatch;

    // Derives the record from the whole cartridge image. Pure: the same image always gives the same
    // record. Throws std::runtime_error naming what was not found or was ambiguous.
    static RetailRomData parse(std::span<const std::uint8_t> image);

    // The scene name of a handler address (static text); "none" for 0, "unknown_native_handler" for
    // an address the record does not know.
    const char* scene_name(std::uint32_t pc) const;
    bool is_race_scene_handler(std::uint32_t pc) const;
    bool is_title_attract_scene_handler(std::uint32_t pc) const;
};

}  // namespace tolmo
