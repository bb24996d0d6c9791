/* The 68K helper operations that generated 68K modules link against. The library is freestanding:
 * no C run-time, no imports, no writable data and no state; the condition table is its only data
 * and lives in read-only memory. Everything here must stay straight-line integer code that gcc
 * cannot turn into a call of a run-time routine. */
#define QZ_EXPORT __attribute__((visibility("default")))
#include "aot_runtime/qz_interface.h"

/* Status register masks: C, V, Z, N and X occupy the low five bits, and S (supervisor) is bit 13. */
enum {
    SR_C = 0x0001u,
    SR_V = 0x0002u,
    SR_Z = 0x0004u,
    SR_N = 0x0008u,
    SR_X = 0x0010u,
    SR_S = 0x2000u,
    SR_NZVC = 0x000Fu,
    SR_XNZVC = 0x001Fu
};

/* Any size other than 8 or 16 is treated as 32 bits, both here and in size_sign. */
static uint32_t size_mask(uint32_t size) {
    return size == 8u ? 0xFFu : size == 16u ? 0xFFFFu : 0xFFFFFFFFu;
}

static uint32_t size_sign(uint32_t size) {
    return size == 8u ? 0x80u : size == 16u ? 0x8000u : 0x80000000u;
}

/* N and Z from `value` at the size of `sign`; V and C cleared; X and the rest kept. */
static void set_logic_flags(QzCpu68k* cpu, uint32_t value, uint32_t mask, uint32_t sign) {
    /* Only N, Z, V and C are cleared first, so X and the upper bits pass through unchanged. */
    uint32_t sr = (uint32_t)cpu->sr & ~(uint32_t)SR_NZVC;
    value &= mask;
    if (value == 0u) sr |= SR_Z;
    if ((value & sign) != 0u) sr |= SR_N;
    cpu->sr = (uint16_t)sr;
}

/* Unlike the logic flags, this clears X and sets it together with C. value is expected to be
   already masked to the size. */
static void set_arith_flags(QzCpu68k* cpu, uint32_t value, uint32_t sign, int carry, int overflow) {
    uint32_t sr = (uint32_t)cpu->sr & ~(uint32_t)SR_XNZVC;
    if (value == 0u) sr |= SR_Z;
    if ((value & sign) != 0u) sr |= SR_N;
    if (overflow) sr |= SR_V;
    if (carry) sr |= SR_X | SR_C;
    cpu->sr = (uint16_t)sr;
}

/* Example: value 0x1234 with size 8 returns 0x34 with N and Z clear. */
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_move(QzCpu68k* cpu, uint32_t value, uint32_t size) {
    uint32_t mask = size_mask(size);
    set_logic_flags(cpu, value, mask, size_sign(size));
    return value & mask;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_moveq(QzCpu68k* cpu, uint32_t value) {
    /* This sign-extends the low byte: 0x05 gives 0x85 - 0x80 = 5, and 0xFF gives 0x7F - 0x80,
       which wraps to 0xFFFFFFFF and sets N. */
    uint32_t extended = ((value & 0xFFu) ^ 0x80u) - 0x80u;
    set_logic_flags(cpu, extended, 0xFFFFFFFFu, 0x80000000u);
    return extended;
}

QZ_EXPORT void QZ_CALL qz_runtime_m68k_logic_flags(QzCpu68k* cpu, uint32_t value, uint32_t size) {
    set_logic_flags(cpu, value, size_mask(size), size_sign(size));
}

QZ_EXPORT void QZ_CALL qz_runtime_m68k_tst(QzCpu68k* cpu, uint32_t value, uint32_t size) {
    set_logic_flags(cpu, value, size_mask(size), size_sign(size));
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_and(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size) {
    return qz_runtime_m68k_move(cpu, a & b, size);
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_or(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size) {
    return qz_runtime_m68k_move(cpu, a | b, size);
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_xor(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size) {
    return qz_runtime_m68k_move(cpu, a ^ b, size);
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_swap(QzCpu68k* cpu, uint32_t value) {
    uint32_t swapped = (value << 16) | (value >> 16);
    set_logic_flags(cpu, swapped, 0xFFFFFFFFu, 0x80000000u);
    return swapped;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_add(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size) {
    uint32_t mask = size_mask(size);
    uint32_t sign = size_sign(size);
    uint32_t l = a & mask;
    uint32_t r = b & mask;
    /* The 64-bit sum makes a carry out of 32 bits visible. Example: size 32 with l = r =
       0x80000000 gives a sum of 0x100000000, which is above mask, so C and X are set. v is 0, so Z
       is set, and both signs differ from v's, so V is set. */
    uint64_t sum = (uint64_t)l + (uint64_t)r;
    uint32_t v = (uint32_t)sum & mask;
    set_arith_flags(cpu, v, sign, sum > (uint64_t)mask, (~(l ^ r) & (l ^ v) & sign) != 0u);
    return v;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_sub(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size) {
    uint32_t mask = size_mask(size);
    uint32_t sign = size_sign(size);
    uint32_t l = a & mask;
    uint32_t r = b & mask;
    /* C is the borrow (l < r). V is set when the operands differ in sign and the result's sign
       differs from l's. Example: size 8, 0x80 - 0x01 gives 0x7F with V set and C clear. */
    uint32_t v = (l - r) & mask;
    set_arith_flags(cpu, v, sign, l < r, ((l ^ r) & (l ^ v) & sign) != 0u);
    return v;
}

QZ_EXPORT void QZ_CALL qz_runtime_m68k_cmp(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size) {
    /* sub also sets X, so X is saved here and put back afterwards; compare leaves X as it was. */
    uint32_t x = (uint32_t)cpu->sr & SR_X;
    (void)qz_runtime_m68k_sub(cpu, a, b, size);
    cpu->sr = (uint16_t)(((uint32_t)cpu->sr & ~(uint32_t)SR_X) | x);
}

/* Decimal flags: V cleared, N from bit 7, Z only ever cleared so that a chain of operations tests
 * the whole number, X and C from the decimal carry or borrow. */
static void set_bcd_flags(QzCpu68k* cpu, uint32_t result, int carry) {
    uint32_t sr = (uint32_t)cpu->sr & ~(uint32_t)(SR_X | SR_N | SR_V | SR_C);
    if (result != 0u) sr &= ~(uint32_t)SR_Z;
    if ((result & 0x80u) != 0u) sr |= SR_N;
    if (carry) sr |= SR_X | SR_C;
    cpu->sr = (uint16_t)sr;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_abcd8(QzCpu68k* cpu, uint32_t a, uint32_t b) {
    uint32_t x = ((uint32_t)cpu->sr & SR_X) != 0u ? 1u : 0u;
    /* Example: 0x19 + 0x28 with X clear gives low = 17 and s = 0x41. Since low is above 9, s
       becomes 0x47, which is no more than 0x9F, so the result is 0x47 with no carry. */
    uint32_t low = (a & 0x0Fu) + (b & 0x0Fu) + x;
    uint32_t s = (a & 0xF0u) + (b & 0xF0u) + low;
    uint32_t result;
    int carry;
    if (low > 9u) s += 6u;
    /* Example: 0x99 + 0x01 gives low = 10 and s = 0x9A, then 0xA0 after the +6. That is above
       0x9F, so the result is 0x00 with a carry. */
    if (s > 0x9Fu) {
        result = (s - 0xA0u) & 0xFFu;
        carry = 1;
    } else {
        result = s;
        carry = 0;
    }
    set_bcd_flags(cpu, result, carry);
    return result;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_sbcd8(QzCpu68k* cpu, uint32_t a, uint32_t b) {
    int32_t x = ((uint32_t)cpu->sr & SR_X) != 0u ? 1 : 0;
    /* Example: 0x10 - 0x01 gives t = 15. Since 0 < 1, u = 9 and the result is 0x09. For 0x00 -
       0x01, t = -1 and u = -7, so the result is (-7 - 0x60) & 0xFF = 0x99 with a borrow. */
    int32_t t = (int32_t)(a & 0xFFu) - (int32_t)(b & 0xFFu) - x;
    int32_t u = (int32_t)(a & 0x0Fu) < (int32_t)(b & 0x0Fu) + x ? t - 6 : t;
    uint32_t result;
    int carry;
    if (t < 0) {
        result = ((uint32_t)u - 0x60u) & 0xFFu;
        carry = 1;
    } else {
        result = (uint32_t)u & 0xFFu;
        carry = 0;
    }
    set_bcd_flags(cpu, result, carry);
    return result;
}

/* Flags after a shift or rotate: N and Z from the final value, V and C as computed, X either the
 * new carry or kept. */
static void set_shift_flags(QzCpu68k* cpu, uint32_t value, uint32_t sign, int carry, int overflow, int x_follows_c) {
    /* When x_follows_c is 0, X keeps its old value. */
    uint32_t sr = (uint32_t)cpu->sr & ~(uint32_t)SR_NZVC;
    if (value == 0u) sr |= SR_Z;
    if ((value & sign) != 0u) sr |= SR_N;
    if (overflow) sr |= SR_V;
    if (carry) sr |= SR_C;
    if (x_follows_c) {
        sr &= ~(uint32_t)SR_X;
        if (carry) sr |= SR_X;
    }
    cpu->sr = (uint16_t)sr;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_lsl(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size) {
    /* The count is masked to 0..63 and the bits move one step at a time, so a count wider than the
       size clears the value. A count of 0 leaves C clear, and X follows C only when the count is
       not 0. */
    uint32_t mask = size_mask(size), sign = size_sign(size), v = value & mask, n = count & 63u, i;
    int carry = 0;
    for (i = 0; i < n; ++i) {
        carry = (v & sign) != 0u;
        v = (v << 1) & mask;
    }
    set_shift_flags(cpu, v, sign, carry, 0, n != 0u);
    return v;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_lsr(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size) {
    uint32_t mask = size_mask(size), sign = size_sign(size), v = value & mask, n = count & 63u, i;
    int carry = 0;
    for (i = 0; i < n; ++i) {
        carry = (v & 1u) != 0u;
        v >>= 1;
    }
    set_shift_flags(cpu, v, sign, carry, 0, n != 0u);
    return v;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_asl(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size) {
    uint32_t mask = size_mask(size), sign = size_sign(size), v = value & mask, n = count & 63u, i;
    int carry = 0, overflow = 0;
    for (i = 0; i < n; ++i) {
        uint32_t before = v & sign;
        carry = before != 0u;
        v = (v << 1) & mask;
        /* V is set if the sign bit changed at any step, not only at the last one. */
        if ((v & sign) != before) overflow = 1;
    }
    set_shift_flags(cpu, v, sign, carry, overflow, n != 0u);
    return v;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_asr(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size) {
    uint32_t mask = size_mask(size), sign = size_sign(size), v = value & mask, n = count & 63u, i;
    int carry = 0;
    for (i = 0; i < n; ++i) {
        carry = (v & 1u) != 0u;
        /* The sign bit is copied back in: 0x80 at size 8 becomes 0xC0 after one step, with C
           clear. */
        v = (v >> 1) | (v & sign);
    }
    set_shift_flags(cpu, v, sign, carry, 0, n != 0u);
    return v;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_rol(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size) {
    uint32_t mask = size_mask(size), sign = size_sign(size), v = value & mask, n = count & 63u, i;
    int carry = 0;
    for (i = 0; i < n; ++i) {
        uint32_t out = (v & sign) != 0u ? 1u : 0u;
        v = ((v << 1) & mask) | out;
        carry = out != 0u;
    }
    /* Rotates never change X. A count of 0 leaves C clear because carry starts at 0. */
    set_shift_flags(cpu, v, sign, carry, 0, 0);
    return v;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_ror(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size) {
    uint32_t mask = size_mask(size), sign = size_sign(size), v = value & mask, n = count & 63u, i;
    int carry = 0;
    for (i = 0; i < n; ++i) {
        uint32_t out = v & 1u;
        v = (v >> 1) | (out != 0u ? sign : 0u);
        carry = out != 0u;
    }
    set_shift_flags(cpu, v, sign, carry, 0, 0);
    return v;
}

QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_roxl(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size) {
    uint32_t mask = size_mask(size), sign = size_sign(size), v = value & mask, n = count & 63u, i;
    /* The rotate goes through X: each step shifts the old X in at the bottom and takes the bit
       shifted out as the new X. Example: size 8, v = 0x80, X clear, count 1 gives v = 0, then C, X
       and Z are all set. */
    uint32_t x = ((uint32_t)cpu->sr & SR_X) != 0u ? 1u : 0u;
    for (i = 0; i < n; ++i) {
        uint32_t out = (v & sign) != 0u ? 1u : 0u;
        v = ((v << 1) & mask) | x;
        x = out;
    }
    /* C is the final X, also for a count of 0; X keeps that same value. */
    set_shift_flags(cpu, v, sign, x != 0u, 0, 1);
    return v;
}

/* Bit cc of entry (SR & 0xF) is set when 68000 condition cc holds for those N, Z, V, C flags. */
static const uint16_t truth_by_nzvc[16] = {
    0x5555, 0x5569, 0xA655, 0xA669, 0x9599, 0x95A9, 0xA699, 0xA6A9,
    0xA955, 0xA969, 0x5A55, 0x5A69, 0xA999, 0xA9A9, 0x9A99, 0x9AA9,
};

QZ_EXPORT int QZ_CALL qz_runtime_m68k_condition(const QzCpu68k* cpu, uint32_t cc) {
    /* The table is indexed by SR's low four bits (N, Z, V, C) and returns bit cc; cc is masked to
       0..15. */
    return (truth_by_nzvc[cpu->sr & 0xFu] >> (cc & 0xFu)) & 1;
}

/* When the condition holds, this returns 0 and leaves *dn alone. Otherwise only the low word is
   decremented, and the call returns 1 unless that word was 0. Example: 0x00010000 becomes
   0x0001FFFF and the call returns 0. */
QZ_EXPORT int QZ_CALL qz_runtime_m68k_dbcc(QzCpu68k* cpu, uint32_t cc, uint32_t* dn) {
    uint32_t low;
    if (qz_runtime_m68k_condition(cpu, cc)) return 0;
    low = *dn & 0xFFFFu;
    *dn = (*dn & 0xFFFF0000u) | ((low - 1u) & 0xFFFFu);
    return low != 0u;
}

/* The checks shared by the three bus operations, in the order the interface fixes. */
static int check_structures(const QzCpu68k* cpu, const QzBusApi* bus) {
    /* The checks run in order: a null cpu, the cpu's version and size, a null bus, the bus's
       version and size, the six access callbacks, then check_access if the bus declares it.
       Structures larger than the interface size are accepted. */
    if (cpu == 0) return QZ_STATUS_INVALID_ARGUMENT;
    if (cpu->abi_version != QZ_ABI_VERSION || cpu->struct_size < QZ_CPU_68K_SIZE) return QZ_STATUS_ABI_MISMATCH;
    if (bus == 0) return QZ_STATUS_INVALID_ARGUMENT;
    if (bus->abi_version != QZ_ABI_VERSION || bus->struct_size < QZ_BUS_API_SIZE) return QZ_STATUS_ABI_MISMATCH;
    if (bus->read8 == 0 || bus->read16 == 0 || bus->read32 == 0 || bus->write8 == 0 || bus->write16 == 0 ||
        bus->write32 == 0)
        return QZ_STATUS_MISSING_CALLBACK;
    if ((bus->capabilities & QZ_BUS_CAPABILITY_CHECK_ACCESS) != 0u && bus->check_access == 0)
        return QZ_STATUS_MISSING_CALLBACK;
    return QZ_STATUS_OK;
}

static int access_checked(const QzBusApi* bus) {
    return (bus->capabilities & QZ_BUS_CAPABILITY_CHECK_ACCESS) != 0u;
}

/* A7 is copied into SSP or USP according to the current S bit, so the saved pointer for the active
   mode matches A7. */
static void store_stack_pointer(QzCpu68k* cpu) {
    if (((uint32_t)cpu->sr & SR_S) != 0u)
        cpu->ssp = cpu->a[7];
    else
        cpu->usp = cpu->a[7];
}

QZ_EXPORT int QZ_CALL qz_runtime_m68k_enter_exception(QzCpu68k* cpu, const QzBusApi* bus, uint32_t vector,
                                                      uint32_t pc) {
    int status = check_structures(cpu, bus);
    uint32_t old_sr, sp, vector_address;
    if (status != QZ_STATUS_OK) return status;
    old_sr = cpu->sr;
    /* The frame goes on the supervisor stack: A7 when already in supervisor mode, otherwise the
       saved SSP. It needs 6 bytes at an even address. */
    sp = (old_sr & SR_S) != 0u ? cpu->a[7] : cpu->ssp;
    if (sp < 6u || (sp & 1u) != 0u) return QZ_STATUS_EXECUTION_ERROR;
    vector_address = vector * 4u;
    /* Both the frame write and the vector fetch are checked before any register changes, so a
       refusal leaves the cpu as it was. */
    if (access_checked(bus)) {
        if (bus->check_access(bus->context, sp - 6u, 6u, QZ_BUS_ACCESS_WRITE) == QZ_BUS_ACCESS_DENIED)
            return QZ_STATUS_ACCESS_REFUSED_VALUE;
        if (bus->check_access(bus->context, vector_address, 4u, 0u) == QZ_BUS_ACCESS_DENIED)
            return QZ_STATUS_ACCESS_REFUSED_VALUE;
    }
    if ((old_sr & SR_S) == 0u) cpu->usp = cpu->a[7];
    cpu->a[7] = sp - 4u;
    /* The mask 0x5FFF clears bits 15 and 13, and then S is set again, so in effect only bit 15 is
       cleared. */
    cpu->sr = (uint16_t)((old_sr & 0x5FFFu) | SR_S);
    /* Example: sp = 0x1000 puts PC at 0x0FFC and the old SR at 0x0FFA, leaving both A7 and SSP at
       0x0FFA. */
    bus->write32(bus->context, sp - 4u, pc);
    cpu->a[7] = sp - 6u;
    bus->write16(bus->context, sp - 6u, (uint16_t)old_sr);
    cpu->ssp = sp - 6u;
    /* The vector table entry lives at vector * 4, so vector 2 is read from address 8. */
    cpu->pc = bus->read32(bus->context, vector_address);
    return QZ_STATUS_OK;
}

QZ_EXPORT int QZ_CALL qz_runtime_m68k_jsr(QzCpu68k* cpu, const QzBusApi* bus, uint32_t target, uint32_t return_pc) {
    int status = check_structures(cpu, bus);
    if (status != QZ_STATUS_OK) return status;
    /* An odd A7 is refused. The return address is pushed before A7 moves, and A7 is then mirrored
       into SSP or USP. */
    if ((cpu->a[7] & 1u) != 0u) return QZ_STATUS_EXECUTION_ERROR;
    if (access_checked(bus) &&
        bus->check_access(bus->context, cpu->a[7] - 4u, 4u, QZ_BUS_ACCESS_WRITE) == QZ_BUS_ACCESS_DENIED)
        return QZ_STATUS_ACCESS_REFUSED_VALUE;
    bus->write32(bus->context, cpu->a[7] - 4u, return_pc);
    cpu->a[7] -= 4u;
    store_stack_pointer(cpu);
    cpu->pc = target;
    return QZ_STATUS_OK;
}

QZ_EXPORT int QZ_CALL qz_runtime_m68k_rts(QzCpu68k* cpu, const QzBusApi* bus) {
    int status = check_structures(cpu, bus);
    if (status != QZ_STATUS_OK) return status;
    if ((cpu->a[7] & 1u) != 0u) return QZ_STATUS_EXECUTION_ERROR;
    if (access_checked(bus) && bus->check_access(bus->context, cpu->a[7], 4u, 0u) == QZ_BUS_ACCESS_DENIED)
        return QZ_STATUS_ACCESS_REFUSED_VALUE;
    /* The return address is read from A7, A7 is popped by 4, and A7 is then mirrored into SSP or
       USP according to S. */
    cpu->pc = bus->read32(bus->context, cpu->a[7]);
    cpu->a[7] += 4u;
    store_stack_pointer(cpu);
    return QZ_STATUS_OK;
}
