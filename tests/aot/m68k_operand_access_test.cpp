// The operand functions of the 68K emitter: exact statement text per operand kind and the refusals.
#include "aot/m68k_operand_access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tolmo::bootstrap {
namespace {

using Operand = M68kDerivedOperand;

// Sets kind and register only; every other field keeps its default, which the expected texts below
// depend on.
Operand op(std::uint8_t kind, std::uint8_t reg = 0) {
    Operand o;
    o.kind = kind;
    o.reg = reg;
    return o;
}

// Postincrement is address-indirect with a flag rather than a kind of its own.
Operand post(std::uint8_t reg) {
    Operand o = op(Operand::kAddressIndirect, reg);
    o.post_increment = true;
    return o;
}

Operand immediate(std::uint32_t value) {
    Operand o = op(Operand::kImmediate);
    o.value = value;
    return o;
}

Operand displacement(std::uint8_t reg, std::int32_t disp) {
    Operand o = op(Operand::kDisplacement, reg);
    o.displacement = disp;
    return o;
}

// index_is_address picks an A or a D register as the index. index_long chooses the whole index
// register over its sign-extended low word.
Operand indexed(std::uint8_t reg, std::int32_t disp, std::uint8_t index, bool address, bool is_long) {
    Operand o = op(Operand::kIndexed, reg);
    o.displacement = disp;
    o.index_reg = index;
    o.index_is_address = address;
    o.index_long = is_long;
    return o;
}

// Always 0x, eight zero-padded upper-case digits and a u suffix, so the emitted C literal is
// unsigned at any value.
TEST(M68kOperandAccess, LiteralIsEightUpperCaseDigits) {
    EXPECT_EQ(m68k_literal(0xA15120), "0x00A15120u");
    EXPECT_EQ(m68k_literal(0), "0x00000000u");
    EXPECT_EQ(m68k_literal(0xFFFFFFFF), "0xFFFFFFFFu");
}

// Register-indirect and postincrement both yield the bare register; the increment is left to the
// read and write functions. Absolute and PC-relative operands collapse to a literal of the
// resolved value, so pc_disp's displacement of 0 does not appear while pc_index keeps its -2 added
// to 0x880200. A word index goes through int16_t, so D1 = 0x0001FFFF adds 0xFFFFFFFF, that is -1.
TEST(M68kOperandAccess, AddressExpressions) {
    Operand pc_disp = displacement(0, 0);
    pc_disp.pc_relative = true;
    pc_disp.value = 0x880124;
    Operand pc_index = indexed(0, -2, 3, true, false);
    pc_index.pc_relative = true;
    pc_index.value = 0x880200;
    Operand absolute = op(Operand::kAbsolute);
    absolute.value = 0xFFFF8000;
    const struct {
        Operand operand;
        const char* expected;
    } cases[] = {
        {op(Operand::kAddressIndirect, 4), "cpu->a[4]"},
        {post(2), "cpu->a[2]"},
        {absolute, "0xFFFF8000u"},
        {pc_disp, "0x00880124u"},
        // Unsigned arithmetic throughout: the sum wraps as the processor's does, in defined C.
        {displacement(5, -12), "(cpu->a[5] + (uint32_t)(int32_t)-12)"},
        {displacement(1, 32767), "(cpu->a[1] + (uint32_t)(int32_t)32767)"},
        {indexed(0, 4, 1, false, false),
         "(cpu->a[0] + (uint32_t)(int32_t)4 + ((uint32_t)(int32_t)(int16_t)(cpu->d[1] & 0xFFFFu)))"},
        {indexed(0, 4, 1, false, true), "(cpu->a[0] + (uint32_t)(int32_t)4 + cpu->d[1])"},
        {pc_index, "(0x00880200u + (uint32_t)(int32_t)-2 + ((uint32_t)(int32_t)(int16_t)(cpu->a[3] & 0xFFFFu)))"},
    };
    for (const auto& c : cases) {
        std::string text, error;
        // The error text is printed on failure, so an unexpected refusal names its cause.
        ASSERT_TRUE(m68k_address_expression(c.operand, text, error)) << error;
        EXPECT_EQ(text, c.expected);
    }
}

// Register numbers run 0 to 7, so 8 and 9 are refused as base or index. Predecrement operands,
// data registers and immediates get no address expression here.
TEST(M68kOperandAccess, AddressExpressionRefusals) {
    const struct {
        Operand operand;
        const char* message;
    } cases[] = {
        {op(Operand::kPreDecrement, 1), "68K operand kind is not addressable"},
        {op(Operand::kDataRegister, 1), "68K operand kind is not addressable"},
        {immediate(4), "68K operand kind is not addressable"},
        {op(Operand::kAddressIndirect, 8), "68K operand has invalid address register"},
        {displacement(9, 2), "68K displacement operand has invalid base register"},
        {indexed(8, 0, 9, false, false), "68K indexed operand has invalid base register"},
        {indexed(1, 0, 8, false, false), "68K indexed operand has invalid index register"},
    };
    for (const auto& c : cases) {
        std::string text, error;
        EXPECT_FALSE(m68k_address_expression(c.operand, text, error));
        EXPECT_EQ(error, c.message);
    }
}

// Postincrement and predecrement step by the access size, except that a byte step on A7 is 2,
// keeping the stack pointer even, while A1 steps by 1. Predecrement moves the register before the
// access and postincrement after it. Immediate reads are masked to the width, and narrow writes to
// a data register keep the bits above the width.
TEST(M68kOperandAccess, ReadsWritesAndSteps) {
    using Call = std::function<bool(std::string&, std::string&)>;
    // The returned calls capture operand, width and name by copy, so the case table can hold them
    // after the builder lambdas return.
    auto read = [](Operand o, std::uint8_t width, const char* name) -> Call {
        return [=](std::string& out, std::string& error) { return m68k_read_operand(out, o, width, name, error); };
    };
    auto write = [](Operand o, std::uint8_t width, const char* value) -> Call {
        return [=](std::string& out, std::string& error) { return m68k_write_operand(out, o, width, value, error); };
    };
    const struct {
        Call call;
        const char* expected;
    } cases[] = {
        {read(immediate(0x12), 8, "src"), " uint32_t src=0x00000012u&0xFFu;"},
        {read(op(Operand::kDataRegister, 6), 16, "x"), " uint32_t x=cpu->d[6]&0xFFFFu;"},
        {read(op(Operand::kAddressRegister, 3), 16, "x"), " uint32_t x=cpu->a[3]&0xFFFFu;"},
        {read(post(7), 8, "v"), " uint32_t v=(uint32_t)bus->read8(bus->context,cpu->a[7]); cpu->a[7]+=2u;"},
        {read(post(1), 8, "v"), " uint32_t v=(uint32_t)bus->read8(bus->context,cpu->a[1]); cpu->a[1]+=1u;"},
        {read(post(1), 16, "v"), " uint32_t v=(uint32_t)bus->read16(bus->context,cpu->a[1]); cpu->a[1]+=2u;"},
        {read(op(Operand::kPreDecrement, 1), 32, "v"),
         " cpu->a[1]-=4u; uint32_t v=(uint32_t)bus->read32(bus->context,cpu->a[1]);"},
        {write(op(Operand::kPreDecrement, 7), 8, "b"),
         " cpu->a[7]-=2u; bus->write8(bus->context,cpu->a[7],(uint8_t)(b));"},
        {write(op(Operand::kDataRegister, 2), 16, "v"), " cpu->d[2]=(cpu->d[2]&0xFFFF0000u)|((v)&0xFFFFu);"},
        {write(op(Operand::kDataRegister, 2), 8, "v"), " cpu->d[2]=(cpu->d[2]&0xFFFFFF00u)|((v)&0xFFu);"},
        {write(op(Operand::kDataRegister, 2), 32, "v"), " cpu->d[2]=v;"},
        {write(op(Operand::kAddressRegister, 5), 32, "v"), " cpu->a[5]=v;"},
        {write(post(3), 32, "v"), " bus->write32(bus->context,cpu->a[3],(uint32_t)(v)); cpu->a[3]+=4u;"},
        {write(displacement(5, -12), 16, "v"),
         " bus->write16(bus->context,(cpu->a[5] + (uint32_t)(int32_t)-12),(uint16_t)(v));"},
    };
    // out starts empty for each case, so each expected string is the whole emitted text, leading
    // space included.
    for (const auto& c : cases) {
        std::string out, error;
        ASSERT_TRUE(c.call(out, error)) << error;
        EXPECT_EQ(out, c.expected);
    }
}

// Selector 0 is the CCR: a byte write replaces SR's low byte and keeps the upper one. Selector 1
// is the whole SR and takes a word; a byte write to it is refused.
TEST(M68kOperandAccess, StatusRegisterDestinations) {
    Operand ccr = op(Operand::kStatusRegister);
    Operand sr = ccr;
    sr.value = 1;
    std::string out, error;
    ASSERT_TRUE(m68k_write_operand(out, ccr, 8, "v", error));
    EXPECT_EQ(out, " cpu->sr=(uint16_t)((cpu->sr&0xFF00u)|((v)&0xFFu));");
    out.clear();
    ASSERT_TRUE(m68k_write_operand(out, sr, 16, "v", error));
    EXPECT_EQ(out, " cpu->sr=(uint16_t)((v)&0xFFFFu);");
    EXPECT_FALSE(m68k_write_operand(out, sr, 8, "v", error));
    EXPECT_EQ(error, "68K status-register destination is invalid");
}

// The RMW pair computes the address once into the named temporary xa, so the write hits the
// address that was read whatever code runs between them (X here). Postincrement is applied only
// after the write.
TEST(M68kOperandAccess, ReadModifyWrite) {
    std::string out, error;
    ASSERT_TRUE(m68k_read_rmw_operand(out, post(2), 16, "x", "xa", error));
    out += " X;";
    ASSERT_TRUE(m68k_write_rmw_operand(out, post(2), 16, "r", "xa", error));
    EXPECT_EQ(out,
              " uint32_t xa=cpu->a[2]; uint32_t x=(uint32_t)bus->read16(bus->context,xa); X;"
              " bus->write16(bus->context,xa,(uint16_t)(r)); cpu->a[2]+=2u;");

    // Predecrement is applied before xa is taken; a byte access on A2 steps it by 1.
    out.clear();
    ASSERT_TRUE(m68k_read_rmw_operand(out, op(Operand::kPreDecrement, 2), 8, "x", "xa", error));
    ASSERT_TRUE(m68k_write_rmw_operand(out, op(Operand::kPreDecrement, 2), 8, "r", "xa", error));
    EXPECT_EQ(out,
              " cpu->a[2]-=1u; uint32_t xa=cpu->a[2]; uint32_t x=(uint32_t)bus->read8(bus->context,xa);"
              " bus->write8(bus->context,xa,(uint8_t)(r));");

    // A data register needs no address temporary: it is read masked to the width and written back
    // with its upper 24 bits kept.
    out.clear();
    ASSERT_TRUE(m68k_read_rmw_operand(out, op(Operand::kDataRegister, 4), 8, "x", "xa", error));
    ASSERT_TRUE(m68k_write_rmw_operand(out, op(Operand::kDataRegister, 4), 8, "r", "xa", error));
    EXPECT_EQ(out, " uint32_t x=cpu->d[4]&0xFFu; cpu->d[4]=(cpu->d[4]&0xFFFFFF00u)|((r)&0xFFu);");
}

// Refused here: the widths 12, 0 and 24, register numbers above 7, and a byte read or word write
// of an address register. So are an immediate as a write destination, and RMW on anything but
// memory or a data register.
TEST(M68kOperandAccess, Refusals) {
    using Call = std::function<bool(std::string&, std::string&)>;
    Operand status = op(Operand::kStatusRegister);
    const struct {
        Call call;
        const char* message;
    } cases[] = {
        {[](std::string& o, std::string& e) { return m68k_read_operand(o, op(Operand::kDataRegister, 1), 12, "x", e); },
         "68K operand read has invalid width"},
        {[](std::string& o, std::string& e) { return m68k_read_operand(o, op(Operand::kDataRegister, 8), 8, "x", e); },
         "68K data-register operand is invalid"},
        {[](std::string& o, std::string& e) {
             return m68k_read_operand(o, op(Operand::kAddressRegister, 1), 8, "x", e);
         },
         "68K address-register operand read is invalid"},
        {[](std::string& o, std::string& e) { return m68k_read_operand(o, op(Operand::kPreDecrement, 9), 8, "x", e); },
         "68K predecrement operand is invalid"},
        {[](std::string& o, std::string& e) { return m68k_write_operand(o, op(Operand::kDataRegister, 1), 0, "x", e); },
         "68K operand write has invalid width"},
        {[](std::string& o, std::string& e) { return m68k_write_operand(o, op(Operand::kDataRegister, 8), 8, "x", e); },
         "68K data-register destination is invalid"},
        {[](std::string& o, std::string& e) {
             return m68k_write_operand(o, op(Operand::kAddressRegister, 1), 16, "x", e);
         },
         "68K address-register destination is invalid"},
        {[](std::string& o, std::string& e) { return m68k_write_operand(o, op(Operand::kPreDecrement, 8), 8, "x", e); },
         "68K predecrement destination is invalid"},
        {[](std::string& o, std::string& e) { return m68k_write_operand(o, immediate(1), 8, "x", e); },
         "68K operand kind is not addressable"},
        {[](std::string& o, std::string& e) {
             return m68k_read_rmw_operand(o, op(Operand::kAddressRegister, 1), 16, "x", "a", e);
         },
         "68K RMW destination is not a writable memory/data operand"},
        {[](std::string& o, std::string& e) { return m68k_read_rmw_operand(o, immediate(1), 16, "x", "a", e); },
         "68K RMW destination is not a writable memory/data operand"},
        {[=](std::string& o, std::string& e) { return m68k_read_rmw_operand(o, status, 16, "x", "a", e); },
         "68K RMW destination is not a writable memory/data operand"},
        {[=](std::string& o, std::string& e) { return m68k_write_rmw_operand(o, status, 16, "x", "a", e); },
         "68K RMW destination is not a writable memory/data operand"},
        {[](std::string& o, std::string& e) {
             return m68k_read_rmw_operand(o, op(Operand::kPreDecrement, 8), 16, "x", "a", e);
         },
         "68K RMW predecrement register is invalid"},
        {[](std::string& o, std::string& e) { return m68k_read_rmw_operand(o, post(1), 24, "x", "a", e); },
         "68K RMW operand read has invalid width"},
        {[](std::string& o, std::string& e) { return m68k_write_rmw_operand(o, post(1), 24, "x", "a", e); },
         "68K RMW operand write has invalid width"},
        {[](std::string& o, std::string& e) { return m68k_write_rmw_operand(o, post(8), 16, "x", "a", e); },
         "68K RMW postincrement register is invalid"},
    };
    // Both the failure and its exact message are checked for every case.
    for (const auto& c : cases) {
        std::string out, error;
        EXPECT_FALSE(c.call(out, error));
        EXPECT_EQ(error, c.message);
    }
}

}  // namespace
}  // namespace tolmo::bootstrap
