/*
 * Tests the TinyCC binding. function_only cuts generated source down to its functions, and
 * compile_module and compile_modules build shared modules at a cache path. open_module and
 * load_symbol then load those modules and run them against a map-backed guest bus. Other tests
 * cover error text, removal of stale temporaries, two writers installing one module at once,
 * library lookup through TOLMO_LIBTCC, and batch compiles on a worker thread through a fake
 * library. The missing-runtime cases run in child processes.
 */
#include "aot/module_cache.hpp"
#include "aot/module_loader.hpp"
#include "aot/tcc_binding.hpp"
#include "aot_runtime/qz_interface.h"
#include "aot_runtime/qz_preludes.hpp"
#include "aot_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tolmo::local_aot;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tolmo::testing::run_test_child;
using tolmo::testing::ScopedEnv;
using tolmo::testing::TempDir;

// A 68K-style module: reads a byte, adds it decimally, shifts, adds with the flag macro, writes
// the result back and enters the division-by-zero exception, all through helper operations.
const std::string kM68kSource =
    std::string(tolmo::qz_m68k_prelude) +
    R"(QZ_EXPORT int QZ_CALL qz_runtime_m68k_00001000(QzCpu68k* cpu,const QzBusApi* bus,QzYieldEvent* out_yield){
 out_yield->reason=0u;out_yield->flags=0u;out_yield->detail=0u;
 cpu->d[0]=qz_runtime_m68k_abcd8(cpu,bus->read8(bus->context,0x00000100u),0x01u);
 cpu->d[1]=qz_runtime_m68k_lsl(cpu,1u,4u,16u);
 QZ_M68K_ADD(cpu,cpu->d[1],0xFFF0u,0xFFFFu,0x8000u,cpu->d[2]);
 bus->write16(bus->context,0x00000200u,(uint16_t)cpu->d[2]);
 cpu->d[3]=(uint32_t)qz_runtime_m68k_condition(cpu,7u);
 return qz_runtime_m68k_enter_exception(cpu,bus,5u,0x00001002u);
}
)";

// A second function, to be joined behind the first with function_only.
const std::string kM68kSecond =
    std::string(tolmo::qz_m68k_prelude) +
    R"(QZ_EXPORT int QZ_CALL qz_runtime_m68k_00002000(QzCpu68k* cpu,const QzBusApi* bus,QzYieldEvent* out_yield){
 cpu->d[4]=qz_runtime_m68k_swap(cpu,cpu->d[4]);
 cpu->pc=0x00002002u;
 return QZ_STATUS_OK;
}
)";

// An SH-2 block that adds the 32-bit word at 0x06000500 to R2, stores the sum in R1 and sets PC to
// the next instruction.
const std::string kSh2Source =
    std::string(tolmo::qz_sh2_prelude) +
    R"(QZ_EXPORT int QZ_CALL qz_runtime_sh2_06000400(QzCpuSh2 *cpu, const QzBusApi *bus, QzYieldEvent *out_yield) {
cpu->r[1] = cpu->r[2] + bus->read32(bus->context, 0x06000500u);
cpu->pc = 0x06000402u;
return QZ_STATUS_OK;
}
)";

// Returns the message of any std::exception the action throws, or "no failure" when it returns
// normally. Other exception types propagate.
std::string thrown_by(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Guest memory for the end-to-end module.
struct Memory {
    // Unwritten addresses read as zero, because operator[] inserts a zero byte on first access.
    std::map<uint32_t, uint8_t> bytes;
    uint32_t get(uint32_t a, int n) {
        uint32_t v = 0;
        // Big-endian: the lowest address is most significant, so bytes 0x12, 0x34 read with n = 2
        // give 0x1234.
        for (int i = 0; i < n; ++i) v = (v << 8) | bytes[a + static_cast<uint32_t>(i)];
        return v;
    }
    void put(uint32_t a, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bytes[a + static_cast<uint32_t>(i)] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    }
};

QzBusApi bus_for(Memory& memory) {
    QzBusApi bus{};
    bus.abi_version = QZ_ABI_VERSION;
    bus.struct_size = sizeof bus;
    bus.context = &memory;
    // Captureless lambdas convert to the plain function pointers the bus API holds; the Memory
    // comes back through context.
    bus.read8 = [](void* c, uint32_t a) { return static_cast<uint8_t>(static_cast<Memory*>(c)->get(a, 1)); };
    bus.read16 = [](void* c, uint32_t a) { return static_cast<uint16_t>(static_cast<Memory*>(c)->get(a, 2)); };
    bus.read32 = [](void* c, uint32_t a) { return static_cast<Memory*>(c)->get(a, 4); };
    bus.write8 = [](void* c, uint32_t a, uint8_t v) { static_cast<Memory*>(c)->put(a, v, 1); };
    bus.write16 = [](void* c, uint32_t a, uint16_t v) { static_cast<Memory*>(c)->put(a, v, 2); };
    bus.write32 = [](void* c, uint32_t a, uint32_t v) { static_cast<Memory*>(c)->put(a, v, 4); };
    return bus;
}

TEST(TccBinding, FunctionOnly) {
    // Two definitions of qz_a follow a prelude line. function_only keeps both, starting at the
    // first marker of the name, and drops everything before it.
    const std::string source = "prelude\nQZ_EXPORT int QZ_CALL qz_a(x){1}\nQZ_EXPORT int QZ_CALL qz_a(x){2}\n";
    EXPECT_EQ(function_only(source, "qz_a"), "QZ_EXPORT int QZ_CALL qz_a(x){1}\nQZ_EXPORT int QZ_CALL qz_a(x){2}\n");
    EXPECT_EQ(thrown_by([&] { function_only(source, "qz_b"); }), "generated C function marker missing: qz_b");
    // The prelude's typedefs are gone from the extracted text, so it can be joined behind another
    // full source.
    EXPECT_EQ(function_only(kM68kSecond, "qz_runtime_m68k_00002000").find("typedef"), std::string::npos);
}

TEST(TccBinding, ErrorLogJoinsMessages) {
    std::string log;
    // The log is passed as the opaque pointer. A null message is skipped, a null log is ignored,
    // and entries are joined by newlines with no trailing one.
    tcc_error(&log, "first");
    tcc_error(&log, nullptr);
    tcc_error(nullptr, "ignored");
    tcc_error(&log, "second");
    EXPECT_EQ(log, "first\nsecond");
}

TEST(TccBinding, M68kModuleEndToEnd) {
    TempDir temp("e2e");
    const auto output = module_path(temp.path() / "key", m68k_module_name);
    // A stale temporary file of an interrupted run is replaced.
    std::filesystem::create_directories(output.parent_path());
    std::ofstream(output.string() + ".tmp") << "left over";

    TccApi tcc = load_tcc();
    uint64_t compiles = compile_count();
    // The second function is appended without its prelude, because kM68kSource already brings one.
    const std::string joined = kM68kSource + function_only(kM68kSecond, "qz_runtime_m68k_00002000") + "\n";
    compile_modules(tcc, std::array<CompileJob, 1>{CompileJob{joined, output}});
    // A whole batch counts as one compile.
    EXPECT_EQ(compile_count(), compiles + 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(output));
    EXPECT_FALSE(std::filesystem::exists(output.string() + ".tmp"));

    load_aot_runtime();
    void* module = open_module(output);
    ASSERT_FALSE(g_modules.empty());
    EXPECT_EQ(g_modules.back().path, output);
    auto first = load_symbol<QzM68kFunction>(module, "qz_runtime_m68k_00001000");
    auto second = load_symbol<QzM68kFunction>(module, "qz_runtime_m68k_00002000");

    Memory memory;
    memory.put(0x100, 0x99, 1);
    // Vector 5 lives at 5 * 4 = 0x14, and the exception loads PC 0x4000 from there.
    memory.put(5 * 4, 0x00004000, 4);
    QzBusApi bus = bus_for(memory);
    QzCpu68k cpu{};
    cpu.abi_version = QZ_ABI_VERSION;
    cpu.struct_size = sizeof cpu;
    cpu.sr = 0x2700;
    cpu.a[7] = cpu.ssp = 0x8000;
    cpu.d[4] = 0x12345678;
    // reason, flags and detail start nonzero, so the zero checked below shows the block cleared
    // them.
    QzYieldEvent yield{QZ_ABI_VERSION, sizeof(QzYieldEvent), 7, 7, 7};
    EXPECT_EQ(first(&cpu, &bus, &yield), QZ_STATUS_OK);
    EXPECT_EQ(yield.reason, 0u);
    EXPECT_EQ(cpu.d[0], 0x00u);    // 0x99 + 0x01 in decimal
    EXPECT_EQ(cpu.d[1], 0x10u);    // 1 << 4
    EXPECT_EQ(cpu.d[2], 0x0000u);  // 0x10 + 0xFFF0 at word size
    EXPECT_EQ(memory.get(0x200, 2), 0u);
    EXPECT_EQ(cpu.d[3], 1u);     // EQ holds after the zero sum
    EXPECT_EQ(cpu.pc, 0x4000u);  // through the vector
    // 0x8000 minus a 4-byte return address and a 2-byte status word gives 0x7FFA, with the return
    // address 0x1002 at 0x7FFC.
    EXPECT_EQ(cpu.a[7], 0x7FFAu);
    EXPECT_EQ(memory.get(0x7FFC, 4), 0x1002u);
    EXPECT_EQ(second(&cpu, &bus, &yield), QZ_STATUS_OK);
    // The halves are swapped: 0x12345678 becomes 0x56781234.
    EXPECT_EQ(cpu.d[4], 0x56781234u);
    EXPECT_EQ(cpu.pc, 0x2002u);

    // A missing symbol throws with its name first, then the loader's reason.
    EXPECT_THAT(thrown_by([&] { load_symbol<QzM68kFunction>(module, "qz_runtime_m68k_00003000"); }),
                StartsWith("missing symbol qz_runtime_m68k_00003000: "));
    close_loaded_modules();
    // Closing empties g_modules, the list that open_module appended to.
    EXPECT_TRUE(g_modules.empty());
}

// An SH-2 block that leaves `value` in R1, to tell the modules of two writers apart.
std::string sh2_block_setting_r1(int value) {
    // Every value uses the same symbol name, so two such modules differ only in what they leave in
    // R1.
    return std::string(tolmo::qz_sh2_prelude) +
           "QZ_EXPORT int QZ_CALL qz_runtime_sh2_06000400(QzCpuSh2 *cpu, const QzBusApi *bus, QzYieldEvent *out_yield) "
           "{\n"
           "cpu->r[1] = " +
           std::to_string(value) + "u;\nreturn QZ_STATUS_OK;\n}\n";
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The second writer, run by the first one between writing its file and renaming it.
struct SecondWriter {
    // static inline lets the plain function passed to set_before_install reach the source and
    // counter without captures.
    static inline std::string source;
    static inline int runs = 0;
    static void write(const std::filesystem::path& output) {
        if (runs++ > 0) return;  // its own compile passes here too
        TccApi tcc = load_tcc();
        compile_module(tcc, source, output);
        release_tcc(tcc);
    }
};

TEST(TccBinding, TwoWritersOfOneModuleInterleaved) {
    TempDir temp("two-writers");
    const auto output = module_path(temp.path() / "dynamic", sh2_dynamic_module_name(0, 0x06000400));
    SecondWriter::source = sh2_block_setting_r1(2);
    SecondWriter::runs = 0;
    // The hook runs inside compile_module between writing the temporary file and renaming it, so
    // the second writer's whole install happens inside the first one's.
    set_before_install(&SecondWriter::write);
    TccApi tcc = load_tcc();
    const std::string failure = thrown_by([&] { compile_module(tcc, sh2_block_setting_r1(1), output); });
    release_tcc(tcc);
    set_before_install(nullptr);
    // Both writers installed a whole module of their own; the first one's rename came last.
    EXPECT_EQ(failure, "no failure");
    EXPECT_EQ(SecondWriter::runs, 2);
    // Only the module remains: neither writer left a temporary file behind.
    EXPECT_EQ(names_in(output.parent_path()), std::vector<std::string>{output.filename().string()});
    void* module = open_module(output);
    auto block = load_symbol<QzSh2Function>(module, "qz_runtime_sh2_06000400");
    QzCpuSh2 cpu{};
    QzYieldEvent yield{};
    EXPECT_EQ(block(&cpu, nullptr, &yield), QZ_STATUS_OK);
    EXPECT_EQ(cpu.r[1], 1u);
    close_loaded_modules();
}

TEST(TccBinding, TemporariesOfProcessesThatEndedAreRemovedByTheNextBuild) {
    TempDir temp("stale");
    const auto output = module_path(temp.path(), sh2_dynamic_module_name(0, 0x06000400));
    // A child that exits at once provides the process id of a writer that has ended.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string module = output.filename().string();
    const std::string dead = std::to_string(ended);
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    // Each entry is a file the build may find next to its module; removed says whether the build
    // must delete it.
    const Case cases[] = {
        {module + ".tmp", true},                                  // the single name of earlier versions
        {module + "." + dead + ".3.tmp", true},                   // a writer that ended
        {module + "." + own + ".999999.tmp", false},              // a writer of this process, maybe about to rename
        {module + ".1.1.tmp", false},                             // a running process
        {"sh2-dynamic-0-06000402.so." + dead + ".1.tmp", false},  // another module's
        {module + "." + dead + ".3.old", false},
    };
    for (const Case& c : cases) std::ofstream(temp.path() / c.name) << "partial";
    TccApi tcc = load_tcc();
    compile_module(tcc, kSh2Source, output);
    release_tcc(tcc);
    EXPECT_TRUE(std::filesystem::is_regular_file(output));
    // Exactly the names marked removed are gone after the build.
    for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(temp.path() / c.name), !c.removed) << c.name;
}

TEST(TccBinding, Sh2ModuleNeedsNoRuntime) {
    TempDir temp("sh2");
    const auto output = module_path(temp.path() / "dynamic", sh2_dynamic_module_name(0, 0x06000400));
    TccApi tcc = load_tcc();
    compile_module(tcc, kSh2Source, output);
    release_tcc(tcc);
    // The module has no dependency on the helper library: it loads in any process.
    void* module = open_module(output);
    auto block = load_symbol<QzSh2Function>(module, "qz_runtime_sh2_06000400");
    Memory memory;
    memory.put(0x06000500, 0x100, 4);
    QzBusApi bus = bus_for(memory);
    QzCpuSh2 cpu{};
    // 0x23 plus the 0x100 read from 0x06000500 gives 0x123 in R1.
    cpu.r[2] = 0x23;
    QzYieldEvent yield{};
    EXPECT_EQ(block(&cpu, &bus, &yield), QZ_STATUS_OK);
    EXPECT_EQ(cpu.r[1], 0x123u);
    EXPECT_EQ(cpu.pc, 0x06000402u);
    close_loaded_modules();
}

TEST(TccBinding, CompileErrorNamesTheFileAndKeepsTheOldModule) {
    TempDir temp("error");
    const auto output = module_path(temp.path() / "key", m68k_module_name);
    std::filesystem::create_directories(output.parent_path());
    // A placeholder at the module's path, so the test can check that a failed compile leaves it
    // unchanged.
    std::ofstream(output) << "earlier module";
    TccApi tcc = load_tcc();
    std::string message = thrown_by([&] {
        // The appended "int broken( {" makes the compile fail after the valid source.
        compile_modules(tcc, std::array<CompileJob, 1>{CompileJob{kM68kSource + "int broken( {\n", output}});
    });
    // The message names the module by file name only, includes the compiler's error text, contains
    // no temporary folder path and does not end in a newline.
    EXPECT_THAT(message, StartsWith("TinyCC compilation failed for m68k.so\n"));
    EXPECT_THAT(message, HasSubstr("error"));
    EXPECT_EQ(message.find(temp.path().string()), std::string::npos) << message;
    EXPECT_NE(message.back(), '\n');
    std::ifstream in(output);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "earlier module");
}

TEST(TccBinding, InstallFailure) {
    TempDir temp("install");
    // A non-empty folder where the module should go cannot be replaced.
    const auto output = module_path(temp.path(), "sh2-dynamic-0-00000400");
    // output becomes a folder holding a subfolder, so the final rename cannot replace it.
    std::filesystem::create_directories(output / "occupied");
    TccApi tcc = load_tcc();
    EXPECT_THAT(thrown_by([&] { compile_module(tcc, kSh2Source, output); }),
                StartsWith("cannot install AOT cache artifact: "));
    release_tcc(tcc);
}

TEST(TccBinding, OpenModuleFailure) {
    TempDir temp("open");
    const auto damaged = temp.path() / "m68k.so";
    std::ofstream(damaged) << "not an ELF file";
    size_t before = g_modules.size();
    EXPECT_THAT(thrown_by([&] { open_module(damaged); }),
                StartsWith("cannot load AOT cache " + damaged.string() + ": "));
    // A failed open adds no entry to g_modules.
    EXPECT_EQ(g_modules.size(), before);
}

TEST(TccBinding, LibrarySearch) {
    {
        // Empty is skipped; an unloadable file is passed over; the built-in copy remains.
        for (const char* value : {"", "/nonexistent/libtcc.so"}) {
            ScopedEnv env("TOLMO_LIBTCC", std::string(value));
            TccApi tcc = load_tcc();
            // A null handle and an empty path mean no external library was loaded; the function
            // pointers come from the built-in copy.
            EXPECT_EQ(tcc.handle, nullptr);
            EXPECT_TRUE(tcc.path.empty());
            EXPECT_NE(tcc.tcc_compile_string, nullptr);
        }
    }
    {
        // A library that loads but is no compiler.
        ScopedEnv env("TOLMO_LIBTCC", std::string(TOLMO_BIN_DIR) + "/libtolmo-aot-runtime.so");
        // The runtime library loads but lacks tcc_new, and load_tcc reports that symbol as
        // missing.
        EXPECT_THAT(thrown_by([] { load_tcc(); }), StartsWith("missing symbol tcc_new: "));
    }
}

TEST(TccBinding, BatchWithKnownLibraryRunsOnWorkerThread) {
    TempDir temp("batch");
    const auto fake = std::filesystem::path(TOLMO_BIN_DIR) / "libtolmo-test-fake-tcc.so";
    // The fake library writes a text record to the output file, which is read back below.
    ScopedEnv env("TOLMO_LIBTCC", fake.string());
    const auto output = module_path(temp.path(), m68k_module_name);

    TccApi tcc = load_tcc();
    ASSERT_NE(tcc.handle, nullptr);
    EXPECT_EQ(tcc.path, fake);
    const std::string source = "int f(void){return 0;}\n";
    compile_modules(tcc, std::array<CompileJob, 1>{CompileJob{source, output}});
    std::ifstream in(output);
    std::string record((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(record, StartsWith("worker-folder=yes thread="));
    // The record's thread id differs from this thread's, so the batch ran on another thread.
    EXPECT_NE(record, "worker-folder=yes thread=" + std::to_string(::syscall(SYS_gettid)));
    // The per-process worker folder is gone after the batch.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / (".tcc-workers-" + std::to_string(::getpid()))));

    // A failure on the worker thread reaches the caller after the folder is gone.
    TccApi again = load_tcc();
    std::string message = thrown_by([&] {
        // The fake library fails on this source; its message follows the line naming the module.
        const std::string failing = "#error fake-fail\n";
        compile_modules(again, std::array<CompileJob, 1>{CompileJob{failing, output}});
    });
    EXPECT_EQ(message, "TinyCC compilation failed for m68k.so\nfake: asked to fail");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / (".tcc-workers-" + std::to_string(::getpid()))));
}

TEST(TccBinding, CompilerWithoutState) {
    TempDir temp("no-state");
    ScopedEnv library("TOLMO_LIBTCC", (std::filesystem::path(TOLMO_BIN_DIR) / "libtolmo-test-fake-tcc.so").string());
    // Makes the fake tcc_new fail, so both compile paths must report it and leave no output.
    ScopedEnv fails("TOLMO_TEST_FAKE_TCC_NEW_FAILS", std::string("1"));
    TccApi tcc = load_tcc();
    const auto output = module_path(temp.path(), "sh2-dynamic-0-00000400");
    EXPECT_EQ(thrown_by([&] { compile_module(tcc, kSh2Source, output); }), "tcc_new failed");
    EXPECT_EQ(thrown_by([&] {
                  compile_modules(tcc, std::array<CompileJob, 1>{CompileJob{kSh2Source, output}});
              }),
              "tcc_new failed");
    EXPECT_FALSE(std::filesystem::exists(output));
}

// Runs in a child process started by the test below, which never loaded the helper library.
TEST(TccBindingChild, DISABLED_LoadWithoutRuntime) {
    // The parent test passes the module path through the environment.
    const char* path = std::getenv("TOLMO_TEST_MODULE");
    ASSERT_NE(path, nullptr);
    std::string message = thrown_by([&] { open_module(path); });
    EXPECT_THAT(message, StartsWith(std::string("cannot load AOT cache ") + path + ": "));
    // The error names the helper library, which the module depends on and this process never
    // loaded.
    EXPECT_THAT(message, HasSubstr("libtolmo-aot-runtime.so"));
}

TEST(TccBinding, FreshProcessWithoutRuntimeFailsClearly) {
    TempDir temp("fresh");
    const auto output = module_path(temp.path(), m68k_module_name);
    TccApi tcc = load_tcc();
    compile_modules(tcc, std::array<CompileJob, 1>{CompileJob{kM68kSource, output}});
    ScopedEnv env("TOLMO_TEST_MODULE", output.string());
    std::string log;
    // Runs this test binary as a child limited to the disabled test; its log must report one
    // passing test.
    EXPECT_EQ(run_test_child(executable_dir() / "tolmo-tests-aot", "TccBindingChild.DISABLED_LoadWithoutRuntime", log),
              0)
        << log;
    EXPECT_THAT(log, HasSubstr("[  PASSED  ] 1 test"));
}

// Runs from a copy of this program in a folder without the helper library.
TEST(TccBindingChild, DISABLED_CompileWithoutRuntime) {
    // The parent's temporary folder, which holds the linked or copied program but not the helper
    // library.
    const auto folder = std::filesystem::path(std::getenv("TOLMO_TEST_OUTPUT"));
    const auto output = module_path(folder, m68k_module_name);
    TccApi tcc = load_tcc();
    std::string message = thrown_by([&] { compile_module(tcc, kM68kSource, output); });
    // The M68K compile looks for the bundled library next to the executable and fails before
    // writing the output or a temporary file.
    EXPECT_EQ(message,
              "missing bundled AOT runtime library: " + (executable_dir() / "libtolmo-aot-runtime.so").string());
    EXPECT_FALSE(std::filesystem::exists(output));
    EXPECT_FALSE(std::filesystem::exists(output.string() + ".tmp"));
    // SH-2 modules never need it.
    compile_module(tcc, kSh2Source, module_path(folder, "sh2-dynamic-0-06000400"));
    EXPECT_TRUE(std::filesystem::exists(module_path(folder, "sh2-dynamic-0-06000400")));
}

TEST(TccBinding, MissingRuntimeFailsBeforeCompiling) {
    TempDir temp("no-runtime");
    const auto program = temp.path() / "tolmo-tests-aot";
    std::error_code error;
    // A hard link is tried first, and a copy is made if linking fails. Either way, the child's
    // executable_dir() is the temporary folder.
    std::filesystem::create_hard_link(executable_dir() / "tolmo-tests-aot", program, error);
    if (error) std::filesystem::copy_file(executable_dir() / "tolmo-tests-aot", program);
    ScopedEnv env("TOLMO_TEST_OUTPUT", temp.path().string());
    std::string log;
    EXPECT_EQ(run_test_child(program, "TccBindingChild.DISABLED_CompileWithoutRuntime", log), 0) << log;
    EXPECT_THAT(log, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
