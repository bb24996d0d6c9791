// The scene-handler graph: the fixture's front end and race as its sources lay them out
// (tests/fixtures/cartridge/README.md), and patched copies that prove each rule of the graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "retail/retail_rom_data_internal.hpp"
#include "tests/retail/rom_patch.hpp"
#include "tests/support/error_text.hpp"

namespace {

using namespace tolmo::retail_rom;
using namespace tolmo::testing;
using tolmo::RetailRomData;
using tolmo::SceneHandlerEdge;
using U32s = std::vector<std::uint32_t>;

// The fixture's scenes (README: front end and race).
constexpr std::uint32_t kBoot = 0x889000, kLogos = 0x889040, kDemo = 0x889080, kTitle = 0x8890C0;
constexpr std::uint32_t kTitleMenu = 0x889140, kMode = 0x889180, kOptions = 0x889240, kCamera = 0x889280;
constexpr std::uint32_t kTransmission = 0x8892C0, kCar = 0x889300, kFamily1 = 0x889380, kFamily2 = 0x8893C0;
constexpr std::uint32_t kCourse = 0x889400, kAlternative = 0x889480, kRaceInit = 0x889500;
constexpr std::uint32_t kRace1 = 0x889540, kRace2 = 0x889580, kRace3 = 0x8895C0, kRaceState = 0x889600;
constexpr std::uint32_t kSharedState1 = 0x889440, kSharedState2 = 0x889448;
constexpr std::uint32_t kDreqScene = 0x889A00, kSlaveScene = 0x889A80, kComm6Scene = 0x889AC0;  // a ring
constexpr std::uint32_t kSlot = 0xFFF020;
// Free space after the fixture's scenes (zero up to 0x10000): patched shapes go there.
constexpr std::size_t kFree = 0xA000;
constexpr std::uint32_t kFreeCode = 0x880000 + kFree;

tolmo::BootSceneHandoff fixture_handoff() {
    tolmo::BootSceneHandoff handoff;
    handoff.boot_handler = kBoot;
    handoff.scene_handler_slot = kSlot;
    handoff.handoff_pc = 0x880512;
    return handoff;
}

RetailRomData graph_of(const Bytes& image) {
    RetailRomData record;  // as the parse has it at the graph's step
    record.boot_handler = kBoot;
    record.scene_handler_slot = kSlot;
    derive_scene_handler_graph(image, fixture_handoff(), record);
    return record;
}

// MOVE.L #handler,(0xFFF020).L
void put_publication(Bytes& image, std::size_t offset, std::uint32_t handler) {
    put_words(image, offset, {0x23FC, high(handler), low(handler), 0x00FF, 0xF020});
}

// A store into the slot outside every scene (no edge), then RTS: publishes `handler` as a scene.
void publish_from_nowhere(Bytes& image, std::size_t offset, std::uint32_t handler) {
    put_publication(image, offset, handler);
    put16(image, offset + 10, 0x4E75);
}

// MOVE.W (0xFFF050).L,D0 / MOVEA.L 4(PC,D0.W),A0 / JMP (A0) and the table after it.
void put_dispatcher(Bytes& image, std::size_t offset, const U32s& table) {
    put_words(image, offset, {0x3039, 0x00FF, 0xF050, 0x207B, 0x0004, 0x4ED0});
    for (std::size_t k = 0; k < table.size(); ++k) put32(image, offset + 12 + 4 * k, table[k]);
}

TEST(RetailSceneGraph, FixtureFrontEndAndRace) {
    const RetailRomData record = graph_of(fixture_image());
    // Immediate publications in image order (the reset flow's hand-off first), then mode select's
    // row table.
    EXPECT_EQ(record.scene_handlers,
              (U32s{kBoot,  kLogos,   kDemo,       kTitle,      kTitleMenu,   kMode,     kCamera,
                    kCar,   kFamily1, kFamily2,    kCourse,     kAlternative, kRaceInit, kRace1,
                    kRace2, kRace3,   kSlaveScene, kComm6Scene, kDreqScene,   kOptions,  kTransmission}));
    // Only straight scenes hold their publications; a dispatching scene's flow ends at its JMP.
    const std::vector<SceneHandlerEdge> edges{
        {kBoot, 0x88900E, kLogos},
        {kLogos, 0x889050, kDemo},
        {kDemo, 0x889080, kTitle},
        {kTitleMenu, 0x889140, kMode},
        {kFamily1, 0x889388, kCourse},
        {kFamily1, 0x889394, kAlternative},
        {kFamily2, 0x8893C8, kCourse},
        {kFamily2, 0x8893D4, kAlternative},
        {kRaceInit, 0x889508, kRace1},
        {kRaceInit, 0x889514, kRace2},
        {kSlaveScene, 0x889AA2, kComm6Scene},
        {kComm6Scene, 0x889AE4, kDreqScene},
        {kDreqScene, 0x889A5C, kSlaveScene},
        {kOptions, 0x889252, kCamera},
        {kTransmission, 0x8892D4, kCar},
    };
    ASSERT_EQ(record.scene_edges.size(), edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(record.scene_edges[i].from_handler, edges[i].from_handler) << i;
        EXPECT_EQ(record.scene_edges[i].publication_pc, edges[i].publication_pc) << i;
        EXPECT_EQ(record.scene_edges[i].to_handler, edges[i].to_handler) << i;
    }
    EXPECT_EQ(record.race_handlers, (U32s{kRace1, kRace2, kRace3}));
    EXPECT_EQ(record.title_attract_handler, kTitle);
    EXPECT_EQ(record.mode_select_handler, kMode);
    EXPECT_EQ(record.logos_handler, kLogos);
    EXPECT_EQ(record.demo_reset_handler, kDemo);
    EXPECT_EQ(record.race_init_handler, kRaceInit);

    struct Name {
        std::uint32_t pc;
        const char* name;
    };
    for (const Name& n : {Name{kBoot, "boot_init"}, Name{kLogos, "logos"}, Name{kDemo, "demo_reset"},
                          Name{kTitle, "demo_32x"}, Name{kMode, "mode_select"}, Name{kRaceInit, "race_init"},
                          Name{kRace1, "race"}, Name{kRace3, "race"}, Name{kTitleMenu, "scene_handler"},
                          Name{kOptions, "scene_handler"}, Name{kRaceState, "unknown_native_handler"}})
        EXPECT_STREQ(record.scene_name(n.pc), n.name) << std::hex << n.pc;
    EXPECT_TRUE(record.is_title_attract_scene_handler(kTitle));
    EXPECT_FALSE(record.is_race_scene_handler(kRaceInit));
}

TEST(RetailSceneGraph, ImmediatePublicationsNeedACodeAddressAndTheSlotsLongAddress) {
    struct Case {
        const char* what;
        std::uint32_t handler;
        std::uint32_t destination;
        bool added;
    };
    for (const Case& c :
         {Case{"even code address", kFreeCode + 0x100, kSlot, true}, Case{"odd", kFreeCode + 0x101, kSlot, false},
          Case{"below the code window", 0x87FFFE, kSlot, false}, Case{"past the image", 0x8C0000, kSlot, false},
          Case{"last word of the image", 0x8BFFFE, kSlot, true},
          Case{"another slot", kFreeCode + 0x100, 0xFFF024, false}}) {
        Bytes image = fixture_image();
        put_words(image, kFree, {0x23FC, high(c.handler), low(c.handler), high(c.destination), low(c.destination)});
        const RetailRomData record = graph_of(image);
        U32s expected{kBoot,  kLogos,   kDemo,       kTitle,      kTitleMenu,   kMode,     kCamera,
                      kCar,   kFamily1, kFamily2,    kCourse,     kAlternative, kRaceInit, kRace1,
                      kRace2, kRace3,   kSlaveScene, kComm6Scene, kDreqScene};
        if (c.added) expected.push_back(c.handler);
        expected.insert(expected.end(), {kOptions, kTransmission});
        EXPECT_EQ(record.scene_handlers, expected) << c.what;
        EXPECT_EQ(record.scene_edges.size(), 15u) << c.what;  // a store outside every scene is no edge
    }
}

TEST(RetailSceneGraph, HandlerTablesAreReadUpTo32EntriesOrTheFirstLongThatIsNoCodeAddress) {
    // A straight scene at kFree, published from nowhere: MOVE.L 8(PC,D1.W),(0xFFF020).L / RTS, then
    // its table at kFree + 10. Leaf scenes (RTS) from kFree + 0x200.
    const std::uint32_t scene = kFreeCode;
    const auto leaf = [](std::uint32_t k) { return kFreeCode + 0x200 + 2 * k; };
    struct Case {
        const char* what;
        U32s table;
        U32s added;  // to the handler list
        U32s edges;  // the scene's edges, in table order
    };
    U32s thirty_three;
    for (std::uint32_t k = 0; k < 33; ++k) thirty_three.push_back(leaf(k));
    const U32s thirty_two(thirty_three.begin(), thirty_three.end() - 1);
    for (const Case& c : {Case{"ended by 0", {leaf(0), leaf(1), 0, leaf(2)}, {leaf(0), leaf(1)}, {leaf(0), leaf(1)}},
                          Case{"ended by an odd long", {leaf(0), leaf(1) + 1, leaf(2)}, {leaf(0)}, {leaf(0)}},
                          Case{"one handler twice", {leaf(0), leaf(0), 0}, {leaf(0)}, {leaf(0), leaf(0)}},
                          Case{"33 code addresses", thirty_three, thirty_two, thirty_two}}) {
        Bytes image = fixture_image();
        put_words(image, kFree, {0x23FB, 0x1008, 0x00FF, 0xF020, 0x4E75});
        for (std::size_t k = 0; k < c.table.size(); ++k) put32(image, kFree + 10 + 4 * k, c.table[k]);
        for (std::uint32_t k = 0; k < 40; ++k) put16(image, kFree + 0x200 + 2 * k, 0x4E75);
        publish_from_nowhere(image, kFree + 0x400, scene);
        const RetailRomData record = graph_of(image);

        // The scene joins the immediate publications; the table's handlers follow the row table's.
        U32s expected{kBoot,       kLogos,      kDemo,      kTitle,       kTitleMenu, kMode,        kCamera, kCar,
                      kFamily1,    kFamily2,    kCourse,    kAlternative, kRaceInit,  kRace1,       kRace2,  kRace3,
                      kSlaveScene, kComm6Scene, kDreqScene, scene,        kOptions,   kTransmission};
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(record.scene_handlers, expected) << c.what;

        // Every entry read is one edge of the scene, all with the table load's PC.
        U32s published;
        for (const SceneHandlerEdge& edge : record.scene_edges) {
            if (edge.from_handler != scene) continue;
            EXPECT_EQ(edge.publication_pc, scene) << c.what;
            published.push_back(edge.to_handler);
        }
        EXPECT_EQ(published, c.edges) << c.what;
    }
}

// The named handlers and the race list in one line, to compare whole outcomes.
struct Outcome {
    std::uint32_t title = 0, mode = 0, logos = 0, demo = 0, race_init = 0;
    U32s race;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const RetailRomData& record) {
    return {record.title_attract_handler, record.mode_select_handler, record.logos_handler,
            record.demo_reset_handler,    record.race_init_handler,   record.race_handlers};
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << std::hex << "title " << o.title << " mode " << o.mode << " logos " << o.logos << " demo " << o.demo
        << " race_init " << o.race_init << " race";
    for (const std::uint32_t h : o.race) out << ' ' << h;
    return out;
}

const Outcome kFixtureOutcome{kTitle, kMode, kLogos, kDemo, kRaceInit, {kRace1, kRace2, kRace3}};

TEST(RetailSceneGraph, DispatchTablesTakeTheirLengthFromTheFirstEntry) {
    // A dispatching scene D at kFree, published from nowhere, with the given table after its JMP and
    // an RTS after the table.
    constexpr std::uint32_t d = kFreeCode;
    constexpr std::uint32_t t = d + 12;  // the table
    struct Case {
        const char* what;
        U32s table;
        Outcome expected;
    };
    Outcome tie = kFixtureOutcome;  // two smallest tables: no title attract, so no mode select or demo reset
    tie.title = tie.mode = tie.demo = 0;
    tie.race.push_back(d);
    Outcome with_d = kFixtureOutcome;  // D's table holds the race's shared state
    with_d.race.push_back(d);
    const auto sized = [](std::uint32_t n) {
        U32s table{t + 4 * n};
        for (std::uint32_t k = 1; k < n; ++k) table.push_back(kRaceState);
        return table;
    };
    const std::vector<Case> cases{
        {"one entry", sized(1), kFixtureOutcome},
        {"two entries", sized(2), tie},
        {"32 entries", sized(32), with_d},
        {"33 entries", sized(33), kFixtureOutcome},
        {"an entry that is no code address", {t + 12, kRaceState, kRaceState + 1}, kFixtureOutcome},
        {"first entry not a whole entry away", {t + 14, kRaceState, kRaceState, 0}, kFixtureOutcome},
        {"first entry before the table", {d, kRaceState, kRaceState}, kFixtureOutcome},
        // Three entries: both shared course states count as often as the race state (a tie). Read
        // on to the code address after them, the race state would count once more and win.
        {"a code address after the entries", {t + 12, kSharedState1, kSharedState2, kRaceState}, Outcome{}},
    };
    for (const Case& c : cases) {
        Bytes image = fixture_image();
        put_dispatcher(image, kFree, c.table);
        put16(image, kFree + 12 + 4 * c.table.size(), 0x4E75);
        publish_from_nowhere(image, kFree + 0x400, d);
        const RetailRomData record = graph_of(image);
        EXPECT_EQ(outcome_of(record), c.expected) << c.what;
        EXPECT_EQ(record.scene_handlers.size(), 22u) << c.what;
    }

    // With two smallest tables the parse goes on and stops where mode select is needed.
    Bytes image = fixture_image();
    put_dispatcher(image, kFree, sized(2));
    put16(image, kFree + 20, 0x4E75);
    publish_from_nowhere(image, kFree + 0x400, d);
    EXPECT_EQ(error_text<std::runtime_error>([&] { RetailRomData::parse(image); }),
              "mode select has no structural state table");
}

TEST(RetailSceneGraph, ATieForTheCommonEntryLeavesEveryNamedHandlerAndTheRaceEmpty) {
    // A third table holding both shared course states: they count 3, as often as the race state.
    Bytes image = fixture_image();
    put_dispatcher(image, kFree, {kFreeCode + 24, kSharedState1, kSharedState2});
    put16(image, kFree + 24, 0x4E75);
    publish_from_nowhere(image, kFree + 0x400, kFreeCode);
    const RetailRomData record = graph_of(image);
    EXPECT_EQ(outcome_of(record), Outcome{});
    EXPECT_EQ(record.scene_handlers.size(), 22u);  // handlers and edges stay
    EXPECT_EQ(record.scene_edges.size(), 15u);
}

TEST(RetailSceneGraph, EdgesIntoTheRaceMakeRaceEntriesAndRaceInit) {
    // A straight scene H at kFree, published from nowhere, with the given publications.
    constexpr std::uint32_t h = kFreeCode;
    struct Case {
        const char* what;
        U32s stores;  // MOVE.L #x,(slot).L each
        U32s table;   // or a handler table, ended by 0
        Outcome expected;
    };
    Outcome one = kFixtureOutcome;
    one.race.push_back(h);
    Outcome two = kFixtureOutcome;  // as many edges into the race as race init: no race init
    two.race_init = 0;
    for (const Case& c :
         {Case{"one edge", {kRace3}, {}, one}, Case{"two edges", {kRace3, kRace2}, {}, two},
          Case{"the same edge twice", {kRace3, kRace3}, {}, two}, Case{"one table entry", {}, {kRace3}, one},
          Case{"a table listing one race twice", {}, {kRace3, kRace3}, two}}) {
        Bytes image = fixture_image();
        std::size_t at = kFree;
        for (const std::uint32_t to : c.stores) {
            put_publication(image, at, to);
            at += 10;
        }
        if (!c.table.empty()) {
            put_words(image, at, {0x23FB, 0x1008, 0x00FF, 0xF020});
            at += 8;
            for (std::size_t k = 0; k < c.table.size(); ++k) put32(image, at + 2 + 4 * k, c.table[k]);
        }
        put16(image, at, 0x4E75);
        publish_from_nowhere(image, kFree + 0x400, h);
        EXPECT_EQ(outcome_of(graph_of(image)), c.expected) << c.what;
    }
}

TEST(RetailSceneGraph, CommonSuccessorsAndPredecessors) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> patch;
        Outcome expected;
    };
    Outcome no_logos = kFixtureOutcome;
    no_logos.logos = 0;
    Outcome no_demo = kFixtureOutcome;
    no_demo.demo = 0;
    Outcome no_mode = kFixtureOutcome;
    no_mode.mode = 0;
    // Title attract's state 1 rewritten: TST.B, BEQ.S over a first publication, RTS, then the menu's.
    const auto title_leave_also_publishing = [](Bytes& image, std::uint32_t other) {
        put_words(image, 0x90F0, {0x4A39, 0x00FF, 0xF0A4, 0x670C});
        put_publication(image, 0x90F8, other);
        put16(image, 0x9102, 0x4E75);
        put_publication(image, 0x9104, kTitleMenu);
        put16(image, 0x910E, 0x4E75);
    };
    const std::vector<Case> cases{
        {"boot publishes a second scene",
         [](Bytes& image) {
             put_publication(image, 0x9018, kDemo);
             put16(image, 0x9022, 0x4E75);
         },
         no_logos},
        {"a second scene publishes the title attract",
         [](Bytes& image) {
             put_publication(image, kFree, kTitle);
             put16(image, kFree + 10, 0x4E75);
             publish_from_nowhere(image, kFree + 0x400, kFreeCode);
         },
         no_demo},
        // The boot scene is never mode select's candidate, so a state that restarts the game changes
        // nothing; any other second scene does.
        {"the title attract also publishes the boot scene",
         [title_leave_also_publishing](Bytes& image) { title_leave_also_publishing(image, kBoot); }, kFixtureOutcome},
        {"the title attract also publishes the logos",
         [title_leave_also_publishing](Bytes& image) { title_leave_also_publishing(image, kLogos); }, no_mode},
        {"the title menu publishes a second scene",
         [](Bytes& image) {
             put_publication(image, 0x914A, kCamera);
             put16(image, 0x9154, 0x4E75);
         },
         no_mode},
    };
    for (const Case& c : cases) {
        Bytes image = fixture_image();
        c.patch(image);
        EXPECT_EQ(outcome_of(graph_of(image)), c.expected) << c.what;
    }
}

TEST(RetailSceneGraph, ACommonEntryRepeatedInOneTableAndARaceInitOfOneEdge) {
    // A small image of its own: a block at 0 publishes H1, H2 and S from nowhere; H1 dispatches
    // through {A, A}, H2 through {A2, B, C}, so A is the common entry though only one table holds it,
    // and H1's is the one smallest table. S publishes H1 `edges` times.
    constexpr std::uint32_t h1 = 0x880100, a = 0x880114, h2 = 0x880140, a2 = 0x880158, b = 0x880180, c = 0x880182;
    constexpr std::uint32_t s = 0x880200;
    struct Case {
        const char* what;
        int edges;
        Outcome expected;
    };
    for (const Case& k : {Case{"one edge into the race: a race entry, and a best count of 1 is no race init", 1,
                               Outcome{h1, 0, 0, s, 0, {h1, s}}},
                          Case{"two edges into the race: race init", 2, Outcome{h1, 0, 0, s, s, {h1}}}}) {
        Bytes image(0x400, 0);
        put_publication(image, 0x00, h1);
        put_publication(image, 0x0A, h2);
        put_publication(image, 0x14, s);
        put16(image, 0x1E, 0x4E75);
        put_dispatcher(image, h1 - 0x880000, {a, a});
        put_dispatcher(image, h2 - 0x880000, {a2, b, c});
        for (const std::uint32_t leaf : {a, a2, b, c}) put16(image, leaf - 0x880000, 0x4E75);
        std::size_t at = s - 0x880000;
        for (int e = 0; e < k.edges; ++e, at += 10) put_publication(image, at, h1);
        put16(image, at, 0x4E75);

        tolmo::BootSceneHandoff handoff;
        handoff.boot_handler = 0x880000;  // publishes from nowhere: no edges, so no logos
        handoff.scene_handler_slot = kSlot;
        RetailRomData record;
        derive_scene_handler_graph(image, handoff, record);
        EXPECT_EQ(record.scene_handlers, (U32s{h1, h2, s})) << k.what;
        EXPECT_EQ(outcome_of(record), k.expected) << k.what;
    }
}

TEST(RetailSceneGraph, NoScenesLeaveEverythingEmpty) {
    RetailRomData record;
    tolmo::BootSceneHandoff handoff = fixture_handoff();
    handoff.scene_handler_slot = 0xFFF024;  // no store goes there
    derive_scene_handler_graph(fixture_image(), handoff, record);
    EXPECT_TRUE(record.scene_handlers.empty());
    EXPECT_TRUE(record.scene_edges.empty());
    EXPECT_EQ(outcome_of(record), Outcome{});
}

}  // namespace
