/* The interface shared by three separately compiled parties: the program, the modules that the
 * recompiler generates and compiles with TCC, and the helper library libtolmo-aot-runtime.so.
 * Only plain C data crosses it, so every layout below is pinned by static assertions; the two
 * prelude texts of qz_preludes.hpp spell the same structures for generated code, which is compiled
 * without any system header. Usable from C (the helper library) and C++ (the program). */
#ifndef TOLMO_AOT_RUNTIME_QZ_INTERFACE_H
#define TOLMO_AOT_RUNTIME_QZ_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QZ_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define QZ_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* Export and calling-convention markers of generated functions and helper operations. Both are
 * empty for the x86-64 ELF modules built here; the helper library's export list is fixed by its
 * version script. */
#ifndef QZ_EXPORT
#define QZ_EXPORT
#endif
#ifndef QZ_CALL
#define QZ_CALL
#endif

#define QZ_ABI_VERSION 0x00010002u

typedef uint8_t(QZ_CALL* QzRead8Fn)(void* context, uint32_t address);
typedef uint16_t(QZ_CALL* QzRead16Fn)(void* context, uint32_t address);
typedef uint32_t(QZ_CALL* QzRead32Fn)(void* context, uint32_t address);
typedef void(QZ_CALL* QzWrite8Fn)(void* context, uint32_t address, uint8_t value);
typedef void(QZ_CALL* QzWrite16Fn)(void* context, uint32_t address, uint16_t value);
typedef void(QZ_CALL* QzWrite32Fn)(void* context, uint32_t address, uint32_t value);
typedef int(QZ_CALL* QzBusCheckAccessFn)(void* context, uint32_t address, uint32_t size, uint32_t flags);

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

typedef struct QzCpuSh2 {
    uint32_t abi_version;
    uint32_t struct_size;
    uint64_t capabilities;
    uint32_t r[16];
    uint32_t pc;
    uint32_t pr;
    uint32_t gbr;
    uint32_t vbr;
    uint32_t mach;
    uint32_t macl;
    uint32_t sr;
    uint8_t sleeping;
    uint8_t reserved0[3];
    uint64_t instruction_count;
    uint64_t instruction_budget;
    uint64_t cycle_count;
    uint64_t cycle_budget;
} QzCpuSh2;

typedef struct QzBusApi {
    uint32_t abi_version;
    uint32_t struct_size;
    uint64_t capabilities;
    void* context;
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

typedef enum QzStatus {
    QZ_STATUS_OK = 0,
    QZ_STATUS_INVALID_ARGUMENT = 1,
    QZ_STATUS_ABI_MISMATCH = 2,
    QZ_STATUS_MISSING_CALLBACK = 3,
    QZ_STATUS_EXECUTION_ERROR = 4
} QzStatus;

/* The stack and vector operations of the helper library return this unnamed status when
 * check_access refuses an access. */
#define QZ_STATUS_ACCESS_REFUSED_VALUE 5

enum {
    QZ_BUS_ACCESS_DENIED = 0,
    QZ_BUS_ACCESS_WRITE = 1,
    QZ_BUS_ACCESS_BOUNDARY_REQUIRED = 2,
    QZ_BUS_ACCESS_SCHEDULER_PROBE = 1 << 8,
    QZ_BUS_ACCESS_EXECUTABLE_MAPPING_ARM = 1 << 10,
    QZ_BUS_ACCESS_EXECUTABLE_MAPPING_PROBE = 1 << 11
};

typedef enum QzYieldReason { QZ_YIELD_SCHEDULER_BOUNDARY = 5 } QzYieldReason;

/* capabilities bit 0 of QzBusApi: the helper operations query check_access before each stack or
 * vector access. */
#define QZ_BUS_CAPABILITY_CHECK_ACCESS 0x1ull

#define QZ_M68K_HOST_CALL 0x8000000000000000ull
#define QZ_M68K_HOST_DEPTH_ONE 0x0000000100000000ull
#define QZ_M68K_HOST_DEPTH_MASK 0x0000FFFF00000000ull
#define QZ_M68K_HOST_RETURN_PC 0x00BFFFFEu

/* Sizes of the structures as the interface fixes them. */
#define QZ_CPU_68K_SIZE 112u
#define QZ_CPU_SH2_SIZE 144u
#define QZ_BUS_API_SIZE 80u
#define QZ_YIELD_EVENT_SIZE 24u

/* The generated function types: one per processor. */
typedef int(QZ_CALL* QzM68kFunction)(QzCpu68k* cpu, const QzBusApi* bus, QzYieldEvent* out_yield);
typedef int(QZ_CALL* QzSh2Function)(QzCpuSh2* cpu, const QzBusApi* bus, QzYieldEvent* out_yield);

QZ_STATIC_ASSERT(sizeof(QzCpu68k) == 112, "QzCpu68k size");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, abi_version) == 0, "QzCpu68k.abi_version");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, struct_size) == 4, "QzCpu68k.struct_size");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, capabilities) == 8, "QzCpu68k.capabilities");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, d) == 16, "QzCpu68k.d");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, a) == 48, "QzCpu68k.a");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, pc) == 80, "QzCpu68k.pc");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, usp) == 84, "QzCpu68k.usp");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, ssp) == 88, "QzCpu68k.ssp");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, sr) == 92, "QzCpu68k.sr");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, stopped) == 94, "QzCpu68k.stopped");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, reserved0) == 95, "QzCpu68k.reserved0");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, instruction_count) == 96, "QzCpu68k.instruction_count");
QZ_STATIC_ASSERT(offsetof(QzCpu68k, instruction_budget) == 104, "QzCpu68k.instruction_budget");

QZ_STATIC_ASSERT(sizeof(QzCpuSh2) == 144, "QzCpuSh2 size");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, abi_version) == 0, "QzCpuSh2.abi_version");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, struct_size) == 4, "QzCpuSh2.struct_size");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, capabilities) == 8, "QzCpuSh2.capabilities");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, r) == 16, "QzCpuSh2.r");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, pc) == 80, "QzCpuSh2.pc");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, pr) == 84, "QzCpuSh2.pr");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, gbr) == 88, "QzCpuSh2.gbr");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, vbr) == 92, "QzCpuSh2.vbr");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, mach) == 96, "QzCpuSh2.mach");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, macl) == 100, "QzCpuSh2.macl");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, sr) == 104, "QzCpuSh2.sr");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, sleeping) == 108, "QzCpuSh2.sleeping");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, reserved0) == 109, "QzCpuSh2.reserved0");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, instruction_count) == 112, "QzCpuSh2.instruction_count");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, instruction_budget) == 120, "QzCpuSh2.instruction_budget");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, cycle_count) == 128, "QzCpuSh2.cycle_count");
QZ_STATIC_ASSERT(offsetof(QzCpuSh2, cycle_budget) == 136, "QzCpuSh2.cycle_budget");

QZ_STATIC_ASSERT(sizeof(QzBusApi) == 80, "QzBusApi size");
QZ_STATIC_ASSERT(offsetof(QzBusApi, abi_version) == 0, "QzBusApi.abi_version");
QZ_STATIC_ASSERT(offsetof(QzBusApi, struct_size) == 4, "QzBusApi.struct_size");
QZ_STATIC_ASSERT(offsetof(QzBusApi, capabilities) == 8, "QzBusApi.capabilities");
QZ_STATIC_ASSERT(offsetof(QzBusApi, context) == 16, "QzBusApi.context");
QZ_STATIC_ASSERT(offsetof(QzBusApi, read8) == 24, "QzBusApi.read8");
QZ_STATIC_ASSERT(offsetof(QzBusApi, read16) == 32, "QzBusApi.read16");
QZ_STATIC_ASSERT(offsetof(QzBusApi, read32) == 40, "QzBusApi.read32");
QZ_STATIC_ASSERT(offsetof(QzBusApi, write8) == 48, "QzBusApi.write8");
QZ_STATIC_ASSERT(offsetof(QzBusApi, write16) == 56, "QzBusApi.write16");
QZ_STATIC_ASSERT(offsetof(QzBusApi, write32) == 64, "QzBusApi.write32");
QZ_STATIC_ASSERT(offsetof(QzBusApi, check_access) == 72, "QzBusApi.check_access");

QZ_STATIC_ASSERT(sizeof(QzYieldEvent) == 24, "QzYieldEvent size");
QZ_STATIC_ASSERT(offsetof(QzYieldEvent, abi_version) == 0, "QzYieldEvent.abi_version");
QZ_STATIC_ASSERT(offsetof(QzYieldEvent, struct_size) == 4, "QzYieldEvent.struct_size");
QZ_STATIC_ASSERT(offsetof(QzYieldEvent, reason) == 8, "QzYieldEvent.reason");
QZ_STATIC_ASSERT(offsetof(QzYieldEvent, flags) == 12, "QzYieldEvent.flags");
QZ_STATIC_ASSERT(offsetof(QzYieldEvent, detail) == 16, "QzYieldEvent.detail");

QZ_STATIC_ASSERT(sizeof(QzStatus) == 4, "QzStatus is an int-sized enumeration");

/* The 25 operations of the helper library. Sizes: 8 byte, 16 word, anything else long. The flag,
 * condition and DBcc operations need a valid cpu and do not check its header; the three bus
 * operations validate both structures and return a QzStatus value (or 5 when refused). */
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_move(QzCpu68k* cpu, uint32_t value, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_moveq(QzCpu68k* cpu, uint32_t value);
QZ_EXPORT void QZ_CALL qz_runtime_m68k_logic_flags(QzCpu68k* cpu, uint32_t value, uint32_t size);
QZ_EXPORT void QZ_CALL qz_runtime_m68k_tst(QzCpu68k* cpu, uint32_t value, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_and(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_or(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_xor(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_swap(QzCpu68k* cpu, uint32_t value);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_add(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_sub(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT void QZ_CALL qz_runtime_m68k_cmp(QzCpu68k* cpu, uint32_t a, uint32_t b, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_abcd8(QzCpu68k* cpu, uint32_t a, uint32_t b);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_sbcd8(QzCpu68k* cpu, uint32_t a, uint32_t b);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_lsl(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_lsr(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_asl(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_asr(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_rol(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_ror(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT uint32_t QZ_CALL qz_runtime_m68k_roxl(QzCpu68k* cpu, uint32_t value, uint32_t count, uint32_t size);
QZ_EXPORT int QZ_CALL qz_runtime_m68k_condition(const QzCpu68k* cpu, uint32_t cc);
QZ_EXPORT int QZ_CALL qz_runtime_m68k_dbcc(QzCpu68k* cpu, uint32_t cc, uint32_t* dn);
QZ_EXPORT int QZ_CALL qz_runtime_m68k_enter_exception(QzCpu68k* cpu, const QzBusApi* bus, uint32_t vector, uint32_t pc);
QZ_EXPORT int QZ_CALL qz_runtime_m68k_jsr(QzCpu68k* cpu, const QzBusApi* bus, uint32_t target, uint32_t return_pc);
QZ_EXPORT int QZ_CALL qz_runtime_m68k_rts(QzCpu68k* cpu, const QzBusApi* bus);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif
