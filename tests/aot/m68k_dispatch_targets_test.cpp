#include "aot/m68k_dispatch_targets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tolmo::local_aot {
namespace {

using bootstrap::M68kLocalDerivation;
using U32s = std::vector<std::uint32_t>;

const std::vector<std::uint8_t>& cartridge() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(TOLMO_FIXTURE_DIR "/cartridge.32x", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

M68kLocalDerivation closure_of(std::uint32_t root) {
    M68kLocalDerivation closure;
    std::string error;
    bootstrap::M68kLocalDerivationLimits limits;
    limits.max_instruction_count = 1024;
    limits.max_span = 4096;
    EXPECT_TRUE(bootstrap::derive_m68k_local_control_flow(cartridge(), root, closure, error, limits)) << error;
    return closure;
}

std::uint64_t index_of(const M68kLocalDerivation& closure, std::uint32_t pc) {
    for (std::uint64_t i = 0; i < closure.instructions.size(); ++i)
        if (closure.instructions[i].pc == pc) return i;
    ADD_FAILURE() << std::hex << "no instruction at " << pc;
    return 0;
}

// Every recogniser on the jump at `jump` of the closure grown from `root`.
struct Found {
    U32s pointer = {}, lea = {}, branch = {}, reg = {};
};

Found discover(std::uint32_t root, std::uint32_t jump, const U32s& known_roots = {}) {
    const M68kLocalDerivation closure = closure_of(root);
    const std::uint64_t index = index_of(closure, jump);
    return {discover_m68k_pc_indexed_pointer_targets(cartridge(), closure, index, known_roots),
            discover_m68k_lea_table_targets(cartridge(), closure, index),
            discover_m68k_branch_table_targets(cartridge(), closure, index),
            discover_m68k_register_dispatch_targets(cartridge(), jump)};
}

constexpr std::uint32_t kCaseA = 0x881800, kCaseB = 0x881804, kCaseC = 0x881808, kCaseD = 0x88180C;

struct Shape {
    const char* name;
    std::uint32_t root, jump;
    U32s known_roots;
    Found expected;
};

TEST(M68kDispatchTargets, FixtureShapesGiveTheirTargetsAndNearMissesNothing) {
    const Shape shapes[] = {
        {"pointer table ended by a long that is not code", 0x881000, 0x881004, {}, {{kCaseA, kCaseB, kCaseC}}},
        {"pointer table bounded by a root: the long that is not code is skipped",
         0x881040,
         0x881044,
         {0x880000, 0x881054, 0x881800},
         {{kCaseA, kCaseB}}},
        {"the same table without the root ends at one entry", 0x881040, 0x881044, {}, {}},
        {"pointer table before its code, bounded by the closure", 0x88108C, 0x881090, {}, {{kCaseC, kCaseD}}},
        {"pointer table of one pointer", 0x8810C0, 0x8810C4, {}, {}},
        {"LEA table bounded by the closure's next LEA table", 0x881100, 0x88110E, {}, {{}, {kCaseA, kCaseB, kCaseC}}},
        {"LEA table of one pointer", 0x881140, 0x88114A, {}, {}},
        {"BRA.S table at scale 2 with its MOVEQ tail",
         0x881180,
         0x881182,
         {},
         {{}, {}, {0x881186, 0x881188, 0x88118A, 0x88118C}}},
        {"BRA.W table at scale 4 with its MOVEQ tail",
         0x8811C0,
         0x8811C2,
         {},
         {{}, {}, {0x8811C6, 0x8811CA, 0x8811CE, 0x8811D2}}},
        {"an RTS entry ends a scale-4 table", 0x881200, 0x881202, {}, {{}, {}, {0x881206, 0x88120A}}},
        {"unscaled: both scales tried, BRA.S entries need scale 2",
         0x881240,
         0x881242,
         {},
         {{}, {}, {0x881246, 0x881248}}},
        {"scaling ADD.W found in the bytes before a jump that starts its closure", 0x881282, 0x881282, {}, {}},
        {"branch table of one entry", 0x8812C0, 0x8812C2, {}, {}},
        {"LEA abs.L and ADDA.W into the jump register", 0x881600, 0x88160C, {}, {{}, {}, {}, {0x881620, 0x881630}}},
        {"register dispatch of a single base", 0x881640, 0x881646, {}, {{}, {}, {}, {kCaseD}}},
        {"ADDA.W of a negative offset: the target below the base",
         0x8816C0,
         0x8816CC,
         {},
         {{}, {}, {}, {0x8816E0, 0x8816F0}}},
        {"a computed jump with no set-up", 0x881680, 0x881680, {}, {}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const Found found = discover(shape.root, shape.jump, shape.known_roots);
        EXPECT_EQ(found.pointer, shape.expected.pointer);
        EXPECT_EQ(found.lea, shape.expected.lea);
        EXPECT_EQ(found.branch, shape.expected.branch);
        EXPECT_EQ(found.reg, shape.expected.reg);
    }
}

TEST(M68kDispatchTargets, RegisterDispatchDropsCandidatesThatDoNotDeriveAsClosures) {
    // LEA $880800,A2 / ADDA.W #$6,A2 / JSR (A2) in a small image whose base+6 lies past the end.
    std::vector<std::uint8_t> image(0x810, 0);
    const std::uint8_t code[] = {0x45, 0xF9, 0x00, 0x88, 0x08, 0x00, 0xD4, 0xFC, 0x00, 0x06, 0x4E, 0x92};
    std::copy(std::begin(code), std::end(code), image.begin() + 0x100);
    image[0x800] = 0x4E;  // RTS at the base
    image[0x801] = 0x75;
    image[0x806] = 0x4E;  // TRAP #0 at base + 6: not decodable
    image[0x807] = 0x40;
    EXPECT_EQ(discover_m68k_register_dispatch_targets(image, 0x88010A), U32s{0x880800});
    // A word outside the image or one that is no register jump gives nothing.
    EXPECT_TRUE(discover_m68k_register_dispatch_targets(image, 0x880810).empty());
    EXPECT_TRUE(discover_m68k_register_dispatch_targets(image, 0x880100).empty());
}

TEST(M68kDispatchTargets, AnUnusableShiftBeforeABranchTableLeavesTheScaleToTheBytes) {
    // MOVE.W #$0240,D1 / LSL.W #3,D0 / JMP 2(PC,D0.W) and a table of three BRA.W. The LSL by 3 ends the
    // scan of the derived instructions without a scale; read from two bytes earlier, the same bytes
    // chain to ANDI.W #$E748,D0 ending at the jump, which gives scale 2, so the BRA.W table does not
    // fit and nothing is found.
    std::vector<std::uint8_t> image(0x200, 0);
    const std::uint8_t code[] = {0x4E, 0x71, 0x4E, 0x71, 0x4E, 0x71, 0x4E, 0x71, 0x4E, 0x71,  // NOP x5
                                 0x32, 0x3C, 0x02, 0x40,                                      // MOVE.W #$0240,D1
                                 0xE7, 0x48,                                                  // LSL.W #3,D0
                                 0x4E, 0xFB, 0x00, 0x02,                                      // JMP 2(PC,D0.W)
                                 0x60, 0x00, 0x00, 0x40, 0x60, 0x00, 0x00, 0x40, 0x60, 0x00, 0x00, 0x40, 0x4E, 0x75};
    std::copy(std::begin(code), std::end(code), image.begin() + 0x100);
    M68kLocalDerivation closure;
    std::string error;
    bootstrap::M68kLocalDerivationLimits limits;
    limits.max_instruction_count = 1024;
    limits.max_span = 4096;
    ASSERT_TRUE(bootstrap::derive_m68k_local_control_flow(image, 0x880100, closure, error, limits)) << error;
    ASSERT_EQ(closure.instructions.size(), 8u);
    EXPECT_TRUE(discover_m68k_branch_table_targets(image, closure, 7).empty());
    // With LSL.W #2,D0 in its place the derived scan decides scale 4 and the table is found.
    image[0x10E] = 0xE5;
    ASSERT_TRUE(bootstrap::derive_m68k_local_control_flow(image, 0x880100, closure, error, limits)) << error;
    EXPECT_EQ(discover_m68k_branch_table_targets(image, closure, 7), (U32s{0x880114, 0x880118, 0x88011C}));
}

}  // namespace
}  // namespace tolmo::local_aot
