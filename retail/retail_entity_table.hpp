// The game's entity table in Work RAM: one 256-byte record per car, from
// `RetailRomData::entity_table_base` on, the player's car first and then the fifteen opponents'.
// Here are the places of the words the program reports from a record and what follows from them;
// the scene runtime reads the words (big-endian, through the run-time state) into a
// `RetailEntityRecord`.
#pragma once

#include <cstdint>

namespace tolmo {

inline constexpr std::uint32_t kRetailEntityRecordBytes = 256;
inline constexpr std::uint32_t kRetailOpponentCount = 15;  // records 1 to 15

// Byte offsets of the words in a record; all are 16-bit words except the collision byte.
namespace retail_entity_offset {
inline constexpr std::uint32_t speed_display = 4;
inline constexpr std::uint32_t speed = 6;
inline constexpr std::uint32_t target_heading = 30;
inline constexpr std::uint32_t target_x = 32;
inline constexpr std::uint32_t target_y = 34;
inline constexpr std::uint32_t segment = 36;
inline constexpr std::uint32_t rank = 42;
// The lap counter lies in a different word for the player's car than for an opponent's.
inline constexpr std::uint32_t opponent_lap = 44;
inline constexpr std::uint32_t player_lap = 46;
inline constexpr std::uint32_t x = 48;
inline constexpr std::uint32_t surface = 50;
inline constexpr std::uint32_t y = 52;
inline constexpr std::uint32_t heading = 64;
inline constexpr std::uint32_t collision = 85;  // a byte
inline constexpr std::uint32_t lateral = 114;
inline constexpr std::uint32_t gear = 122;
inline constexpr std::uint32_t steering = 150;
}  // namespace retail_entity_offset

// Bits of the collision byte.
inline constexpr std::uint8_t kRetailBoundaryCollisionBit = 0x01;
inline constexpr std::uint8_t kRetailSurfaceModifierBits = 0x1C;

// One car's record as read at one moment.
struct RetailEntityRecord {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::int16_t heading = 0;
    std::int16_t target_heading = 0;
    std::int16_t speed = 0;
    std::int16_t speed_display = 0;
    std::uint16_t gear = 0;
    std::uint16_t rank = 0;
    std::uint16_t segment = 0;
    std::uint16_t lap = 0;  // from the player's or the opponent's lap word, as the record is
    std::int16_t lateral = 0;
    std::int16_t steering = 0;
    std::uint8_t collision = 0;
    std::int16_t surface = 0;
    std::int16_t target_x = 0;
    std::int16_t target_y = 0;

    // How far round the course: the lap's low byte above the segment's low byte.
    std::uint32_t progress() const { return (lap & 0xFFu) * 256u + (segment & 0xFFu); }
    std::uint32_t boundary_collision() const { return collision & kRetailBoundaryCollisionBit; }
    std::uint32_t surface_modifier_mask() const { return collision & kRetailSurfaceModifierBits; }
};

}  // namespace tolmo
