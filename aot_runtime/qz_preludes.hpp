// The two prelude texts that the emitters place ahead of every generated module. They spell the
// structures of qz_interface.h for TCC, which compiles generated code without any system header;
// only their layout has to agree with that header, and tests compile both texts with TCC to check.
#pragma once

#include <string_view>

namespace tolmo {

// Text of the 68K prelude that the 68K emitter places ahead of every generated 68K module. It
// begins and ends with a line feed and closes with the declarations of 23 helper operations (all
// but jsr and rts). The flag macros read their value operands once, into locals named qz_*, before
// writing `out`, so `out` may be one of the operands.
inline constexpr std::string_view qz_m68k_prelude = R"QZ(
typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned long long uint64_t;
typedef signed char int8_t;
typedef short int16_t;
typedef int int32_t;
typedef long long int64_t;
#if defined(_WIN32)
#define QZ_EXPORT __declspec(dllexport)
#else
#define QZ_EXPORT
#endif
#if defined(_WIN32) && !defined(_WIN64)
#define QZ_CALL __cdecl
#else
#define QZ_CALL
#endif
#define QZ_ABI_VERSION 0x00010002u
typedef uint8_t (QZ_CALL *QzRead8Fn)(void *context, uint32_t address);
typedef uint16_t (QZ_CALL *QzRead16Fn)(void *context, uint32_t address);
typedef uint32_t (QZ_CALL *QzRead32Fn)(void *context, uint32_t address);
typedef void (QZ_CALL *QzWrite8Fn)(void *context, uint32_t address, uint8_t value);
typedef void (QZ_CALL *QzWrite16Fn)(void *context, uint32_t address, uint16_t value);
typedef void (QZ_CALL *QzWrite32Fn)(void *context, uint32_t address, uint32_t value);
typedef int (QZ_CALL *QzBusCheckAccessFn)(void *context, uint32_t address, uint32_t size, uint32_t flags);
typedef struct QzCpu68k {
    uint32_t abi_version;
    uint32_t struct_size;
    uint64_t capabilities;
    uint32_t d[8];
    uint32_t a[8];
    uint32_t pc;
    uint32_t usp;
    uint32_t ssp;
    uint16_t sr;
    uint8_t stopped;
    uint8_t reserved0;
    uint64_t instruction_count;
    uint64_t instruction_budget;
} QzCpu68k;
typedef struct QzBusApi {
    uint32_t abi_version;
    uint32_t struct_size;
    uint64_t capabilities;
    void *context;
    QzRead8Fn read8;
    QzRead16Fn read16;
    QzRead32Fn read32;
    QzWrite8Fn write8;
    QzWrite16Fn write16;
    QzWrite32Fn write32;
    QzBusCheckAccessFn check_access;
} QzBusApi;
typedef struct QzYieldEvent {
    uint32_t abi_version;
    uint32_t struct_size;
    uint32_t reason;
    uint32_t flags;
    uint64_t detail;
} QzYieldEvent;
enum { QZ_STATUS_OK = 0, QZ_STATUS_INVALID_ARGUMENT = 1, QZ_STATUS_ABI_MISMATCH = 2, QZ_STATUS_MISSING_CALLBACK = 3, QZ_STATUS_EXECUTION_ERROR = 4 };
enum { QZ_BUS_ACCESS_DENIED = 0, QZ_BUS_ACCESS_WRITE = 1, QZ_BUS_ACCESS_BOUNDARY_REQUIRED = 2, QZ_BUS_ACCESS_SCHEDULER_PROBE = 1 << 8, QZ_BUS_ACCESS_EXECUTABLE_MAPPING_ARM = 1 << 10, QZ_BUS_ACCESS_EXECUTABLE_MAPPING_PROBE = 1 << 11 };
enum { QZ_YIELD_SCHEDULER_BOUNDARY = 5 };
#define QZ_M68K_HOST_CALL 0x8000000000000000ull
#define QZ_M68K_HOST_DEPTH_ONE 0x0000000100000000ull
#define QZ_M68K_HOST_DEPTH_MASK 0x0000FFFF00000000ull
#define QZ_M68K_HOST_RETURN_PC 0x00BFFFFEu
#define QZ_M68K_LOGIC_FLAGS(cpu, value, mask, sign) do { \
    uint32_t qz_lf_v = (uint32_t)(value) & (uint32_t)(mask); \
    uint32_t qz_lf_sr = (uint32_t)(cpu)->sr & 0xFFF0u; \
    if (qz_lf_v == 0u) qz_lf_sr |= 0x4u; \
    if ((qz_lf_v & (uint32_t)(sign)) != 0u) qz_lf_sr |= 0x8u; \
    (cpu)->sr = (uint16_t)qz_lf_sr; \
} while (0)
#define QZ_M68K_MOVE(cpu, value, mask, sign, out) do { \
    uint32_t qz_mv_v = (uint32_t)(value) & (uint32_t)(mask); \
    (out) = qz_mv_v; \
    QZ_M68K_LOGIC_FLAGS(cpu, qz_mv_v, mask, sign); \
} while (0)
#define QZ_M68K_MOVEQ(cpu, value, out) do { \
    uint32_t qz_mq_v = (((uint32_t)(value) & 0xFFu) ^ 0x80u) - 0x80u; \
    (out) = qz_mq_v; \
    QZ_M68K_LOGIC_FLAGS(cpu, qz_mq_v, 0xFFFFFFFFu, 0x80000000u); \
} while (0)
#define QZ_M68K_ARITH_FLAGS(cpu, result, mask, sign, carry, overflow) do { \
    uint32_t qz_af_v = (uint32_t)(result) & (uint32_t)(mask); \
    uint32_t qz_af_sr = (uint32_t)(cpu)->sr & 0xFFE0u; \
    if (qz_af_v == 0u) qz_af_sr |= 0x4u; \
    if ((qz_af_v & (uint32_t)(sign)) != 0u) qz_af_sr |= 0x8u; \
    if ((overflow) != 0) qz_af_sr |= 0x2u; \
    if ((carry) != 0) qz_af_sr |= 0x11u; \
    (cpu)->sr = (uint16_t)qz_af_sr; \
} while (0)
#define QZ_M68K_ADD(cpu, lhs, rhs, mask, sign, out) do { \
    uint32_t qz_ad_m = (uint32_t)(mask); \
    uint32_t qz_ad_s = (uint32_t)(sign); \
    uint32_t qz_ad_l = (uint32_t)(lhs) & qz_ad_m; \
    uint32_t qz_ad_r = (uint32_t)(rhs) & qz_ad_m; \
    uint64_t qz_ad_sum = (uint64_t)qz_ad_l + (uint64_t)qz_ad_r; \
    uint32_t qz_ad_v = (uint32_t)qz_ad_sum & qz_ad_m; \
    int qz_ad_c = qz_ad_sum > (uint64_t)qz_ad_m; \
    int qz_ad_o = (~(qz_ad_l ^ qz_ad_r) & (qz_ad_l ^ qz_ad_v) & qz_ad_s) != 0u; \
    (out) = qz_ad_v; \
    QZ_M68K_ARITH_FLAGS(cpu, qz_ad_v, qz_ad_m, qz_ad_s, qz_ad_c, qz_ad_o); \
} while (0)
#define QZ_M68K_SUB(cpu, lhs, rhs, mask, sign, out) do { \
    uint32_t qz_sb_m = (uint32_t)(mask); \
    uint32_t qz_sb_s = (uint32_t)(sign); \
    uint32_t qz_sb_l = (uint32_t)(lhs) & qz_sb_m; \
    uint32_t qz_sb_r = (uint32_t)(rhs) & qz_sb_m; \
    uint32_t qz_sb_v = (qz_sb_l - qz_sb_r) & qz_sb_m; \
    int qz_sb_c = qz_sb_l < qz_sb_r; \
    int qz_sb_o = ((qz_sb_l ^ qz_sb_r) & (qz_sb_l ^ qz_sb_v) & qz_sb_s) != 0u; \
    (out) = qz_sb_v; \
    QZ_M68K_ARITH_FLAGS(cpu, qz_sb_v, qz_sb_m, qz_sb_s, qz_sb_c, qz_sb_o); \
} while (0)
#define QZ_M68K_CMP(cpu, lhs, rhs, mask, sign) do { \
    uint32_t qz_cp_x = (uint32_t)(cpu)->sr & 0x10u; \
    uint32_t qz_cp_out; \
    QZ_M68K_SUB(cpu, lhs, rhs, mask, sign, qz_cp_out); \
    (void)qz_cp_out; \
    (cpu)->sr = (uint16_t)(((uint32_t)(cpu)->sr & 0xFFEFu) | qz_cp_x); \
} while (0)
#define QZ_M68K_AND(cpu, lhs, rhs, mask, sign, out) do { \
    uint32_t qz_an_v = ((uint32_t)(lhs) & (uint32_t)(rhs)) & (uint32_t)(mask); \
    (out) = qz_an_v; \
    QZ_M68K_LOGIC_FLAGS(cpu, qz_an_v, mask, sign); \
} while (0)
#define QZ_M68K_OR(cpu, lhs, rhs, mask, sign, out) do { \
    uint32_t qz_or_v = ((uint32_t)(lhs) | (uint32_t)(rhs)) & (uint32_t)(mask); \
    (out) = qz_or_v; \
    QZ_M68K_LOGIC_FLAGS(cpu, qz_or_v, mask, sign); \
} while (0)
#define QZ_M68K_XOR(cpu, lhs, rhs, mask, sign, out) do { \
    uint32_t qz_xr_v = ((uint32_t)(lhs) ^ (uint32_t)(rhs)) & (uint32_t)(mask); \
    (out) = qz_xr_v; \
    QZ_M68K_LOGIC_FLAGS(cpu, qz_xr_v, mask, sign); \
} while (0)
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_move(QzCpu68k *cpu, uint32_t value, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_moveq(QzCpu68k *cpu, uint32_t value);
QZ_EXPORT void QZ_CALL qz_runtime_m68k_logic_flags(QzCpu68k *cpu, uint32_t value, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_add(QzCpu68k *cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_sub(QzCpu68k *cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_and(QzCpu68k *cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_or(QzCpu68k *cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_xor(QzCpu68k *cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT void QZ_CALL qz_runtime_m68k_cmp(QzCpu68k *cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_abcd8(QzCpu68k *cpu, uint32_t a, uint32_t b);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_sbcd8(QzCpu68k *cpu, uint32_t a, uint32_t b);
QZ_EXPORT void QZ_CALL qz_runtime_m68k_tst(QzCpu68k *cpu, uint32_t value, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_lsl(QzCpu68k *cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_asl(QzCpu68k *cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_lsr(QzCpu68k *cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_asr(QzCpu68k *cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_ror(QzCpu68k *cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_rol(QzCpu68k *cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_roxl(QzCpu68k *cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_swap(QzCpu68k *cpu, uint32_t value);
QZ_EXPORT int QZ_CALL qz_runtime_m68k_enter_exception(QzCpu68k *cpu, const QzBusApi *bus, uint32_t vector, uint32_t pc);
QZ_EXPORT int QZ_CALL qz_runtime_m68k_condition(const QzCpu68k *cpu, uint32_t cc);
QZ_EXPORT int QZ_CALL qz_runtime_m68k_dbcc(QzCpu68k *cpu, uint32_t cc, uint32_t *dn);
)QZ";

// Text of the SH-2 prelude: the interface part that the SH-2 emitter places first in every
// generated SH-2 module, ahead of its own helper macros. It begins and ends with a line feed and
// declares no bus-access flags, yield reasons or external functions.
inline constexpr std::string_view qz_sh2_prelude = R"QZ(
typedef unsigned char uint8_t;
typedef unsigned short uint16_t;
typedef unsigned int uint32_t;
typedef unsigned long long uint64_t;
typedef signed char int8_t;
typedef short int16_t;
typedef int int32_t;
typedef long long int64_t;
#if defined(_WIN32)
#define QZ_EXPORT __declspec(dllexport)
#else
#define QZ_EXPORT
#endif
#if defined(_WIN32) && !defined(_WIN64)
#define QZ_CALL __cdecl
#else
#define QZ_CALL
#endif
#define QZ_ABI_VERSION 0x00010002u
typedef uint8_t (QZ_CALL *QzRead8Fn)(void *context, uint32_t address);
typedef uint16_t (QZ_CALL *QzRead16Fn)(void *context, uint32_t address);
typedef uint32_t (QZ_CALL *QzRead32Fn)(void *context, uint32_t address);
typedef void (QZ_CALL *QzWrite8Fn)(void *context, uint32_t address, uint8_t value);
typedef void (QZ_CALL *QzWrite16Fn)(void *context, uint32_t address, uint16_t value);
typedef void (QZ_CALL *QzWrite32Fn)(void *context, uint32_t address, uint32_t value);
typedef int (QZ_CALL *QzBusCheckAccessFn)(void *context, uint32_t address, uint32_t size, uint32_t flags);
typedef struct QzCpuSh2 {
    uint32_t abi_version; uint32_t struct_size; uint64_t capabilities;
    uint32_t r[16];
    uint32_t pc; uint32_t pr; uint32_t gbr; uint32_t vbr;
    uint32_t mach; uint32_t macl; uint32_t sr;
    uint8_t sleeping; uint8_t reserved0[3];
    uint64_t instruction_count; uint64_t instruction_budget;
    uint64_t cycle_count; uint64_t cycle_budget;
} QzCpuSh2;
typedef struct QzBusApi {
    uint32_t abi_version; uint32_t struct_size; uint64_t capabilities;
    void *context;
    QzRead8Fn read8; QzRead16Fn read16; QzRead32Fn read32;
    QzWrite8Fn write8; QzWrite16Fn write16; QzWrite32Fn write32;
    QzBusCheckAccessFn check_access;
} QzBusApi;
typedef struct QzYieldEvent {
    uint32_t abi_version; uint32_t struct_size;
    uint32_t reason; uint32_t flags;
    uint64_t detail;
} QzYieldEvent;
enum { QZ_STATUS_OK = 0, QZ_STATUS_INVALID_ARGUMENT = 1, QZ_STATUS_ABI_MISMATCH = 2, QZ_STATUS_MISSING_CALLBACK = 3, QZ_STATUS_EXECUTION_ERROR = 4 };
)QZ";

}  // namespace tolmo
