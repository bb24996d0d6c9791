// tolmo-fuzz-rom-parse IMAGE CASES SEED [PART PARTS]
//
// Parses a cartridge image and damaged copies of it: first the image as it is, then every truncation
// to 0..1100 bytes and to 2 bytes either side of every boundary between content and zero gaps, then
// CASES seeded cases (random truncations, single bytes, words and bursts of up to 16 bytes replaced,
// mostly inside the image's content). Every case must end in a record or in a runtime error with one
// of the analysis's own texts; anything else is printed with the seed and the case number, which
// reproduce it. The last line counts the cases; the exit status is 0 only when none was unexpected.
// With PART and PARTS, only the cases whose number leaves PART when divided by PARTS run: the parts
// together run every case once, each in a process of its own, side by side.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "retail/retail_rom_data.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TOLMO_FUZZ_SANITIZED 1
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// The texts the analysis fails with, each a whole message.
const std::set<std::string> kMessages = {
    // The record and its readers; the MARS header's parse.
    "retail ROM data read exceeds cartridge image",
    "ROM is too small to hold the MARS user header",
    "MARS initial data load leaves SDRAM",
    "MARS initial data load reads past the ROM",
    // The scene-handler graph never fails; boot hand-off and scene-flow slots.
    "68K reset flow has ambiguous VDP register tables",
    "68K reset flow has no structural VDP register table",
    "68K reset flow has ambiguous VDP register-1 shadow slots",
    "68K reset flow has no VDP register-1 shadow publication",
    "68K reset flow has ambiguous Work-RAM handoffs",
    "68K reset flow has no Work-RAM scene handoff",
    "mode select has no structural state table",
    "mode select has ambiguous row-state provenance",
    "mode select row-state provenance was not found",
    "car select has no structural state table",
    "car select downstream scene dispatchers were not found",
    "car select terminal scene publications were not found",
    "car select has ambiguous terminal scene publication states",
    "car select course initializer family was not found",
    "course select scene provenance is structurally ambiguous",
    "course select scene provenance was not found",
    // V-INT layout and VDP register tables.
    "68K level-6 autovector does not point into cartridge ROM",
    "68K level-6 handler has ambiguous indexed pointer tables",
    "68K level-6 handler has ambiguous frame counter slots",
    "68K level-6 handler has ambiguous V-INT state slots",
    "68K level-6 handler has no indexed V-INT pointer table",
    "68K level-6 handler has no V-INT state slot",
    "68K level-6 handler has no frame counter slot",
    "V-INT state slot is not reachable by short absolute addressing",
    "V-INT wait and persistent commands are not structurally unique",
    "68K scene bootstrap has ambiguous VDP register tables",
    // Sound-driver entries and the PWM stream.
    "68K Z80 audio upload entry is structurally ambiguous",
    "68K Z80 audio upload entry was not found",
    "retail PWM setup is structurally ambiguous",
    "retail PWM setup was not found",
    // SH-2 command dispatch layouts and overlay ranges.
    "MARS master start PC is outside the initial-data image",
    "MARS master image has ambiguous command poll dispatchers",
    "MARS master image has no structural command poll dispatcher",
    "MARS slave start PC is outside the initial-data image",
    "MARS slave bootstrap does not begin with a PC-relative pointer load",
    "MARS slave bootstrap does not dereference its startup pointer",
    "MARS slave bootstrap does not jump through the loaded startup target",
    "SH2 runtime pointer leaves MARS initial-data image",
    "MARS slave bootstrap target is outside the initial-data image",
    "MARS slave image has ambiguous indexed command dispatchers",
    "MARS slave image has no structural indexed command dispatcher",
    "transform overlay copy flow is structurally ambiguous",
    "transform overlay copy flow was not found",
    "raster overlay copy flow is structurally ambiguous",
    "raster overlay copy flow was not found",
    // Entry-point and menu-state searches.
    "boot scene flow has ambiguous scheduler command slots",
    "boot scene flow has no scheduler command publication",
    "68K Z80 guarded-call entry is structurally ambiguous",
    "68K Z80 guarded-call entry was not found",
    "68K bulk table copy entry is structurally ambiguous",
    "68K bulk table copy entry was not found",
    "68K input bootstrap entry is structurally ambiguous",
    "68K input bootstrap entry was not found",
    "retail entity table base is structurally ambiguous",
    "retail entity table base was not found",
    "menu option-state provenance is structurally ambiguous",
    "menu option-state provenance was not found",
    "menu option scene provenance is structurally ambiguous",
    "menu option scene provenance was not found",
    "difficulty provenance is structurally ambiguous",
    "difficulty provenance was not found",
    "transmission provenance is structurally ambiguous",
    "transmission provenance was not found",
    "transmission scene provenance is structurally ambiguous",
    "transmission scene provenance was not found",
};

// Decodings without which the parse cannot go on: the prefix, then the decoder's own text.
const char* const kDecodePrefixes[] = {
    "cannot decode 68K level-6 handler: ",
    "cannot decode 68K reset flow: ",
    "cannot decode boot scene flow: ",
};

bool expected_text(const std::string& text) {
    if (kMessages.count(text) != 0) return true;
    for (const std::string prefix : kDecodePrefixes)
        if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// What the current case is, for a sanitizer report that ends the process.
std::string g_current;

#ifdef TOLMO_FUZZ_SANITIZED
void report_death() {
    std::fprintf(stderr, "unexpected: %s: sanitizer report\n", g_current.c_str());
}
#endif

struct Region {
    std::size_t begin;
    std::size_t end;
};

// Runs of content separated by at least 16 zero bytes.
std::vector<Region> content_regions(const Bytes& image) {
    constexpr std::size_t kGap = 16;
    std::vector<Region> regions;
    std::size_t i = 0;
    while (i < image.size()) {
        while (i < image.size() && image[i] == 0) ++i;
        if (i == image.size()) break;
        const std::size_t begin = i;
        std::size_t last = i;
        while (i < image.size() && i - last <= kGap) {
            if (image[i] != 0) last = i;
            ++i;
        }
        regions.push_back({begin, last + 1});
    }
    return regions;
}

struct Counts {
    std::uint64_t cases = 0;
    std::uint64_t parsed = 0;
    std::uint64_t refused = 0;
    std::uint64_t unexpected = 0;
};

void run_case(const Bytes& image, const std::string& description, Counts& counts) {
    g_current = description;
    ++counts.cases;
    try {
        const tolmo::RetailRomData record = tolmo::RetailRomData::parse(image);
        (void)record;
        ++counts.parsed;
    } catch (const std::runtime_error& error) {
        if (expected_text(error.what())) {
            ++counts.refused;
        } else {
            ++counts.unexpected;
            std::printf("unexpected: %s: runtime error \"%s\"\n", description.c_str(), error.what());
        }
    } catch (const std::exception& error) {
        ++counts.unexpected;
        std::printf("unexpected: %s: other exception \"%s\"\n", description.c_str(), error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: tolmo-fuzz-rom-parse IMAGE CASES SEED [PART PARTS]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    const Bytes image{std::istreambuf_iterator<char>(in), {}};
    const std::uint64_t random_cases = std::strtoull(argv[2], nullptr, 0);
    const std::uint64_t seed = std::strtoull(argv[3], nullptr, 0);
    const std::uint64_t part = argc == 6 ? std::strtoull(argv[4], nullptr, 0) : 0;
    const std::uint64_t parts = argc == 6 ? std::strtoull(argv[5], nullptr, 0) : 1;
    if (parts == 0 || part >= parts) {
        std::fprintf(stderr, "PART must be below PARTS\n");
        return 2;
    }
#ifdef TOLMO_FUZZ_SANITIZED
    __sanitizer_set_death_callback(report_death);
#endif

    Counts counts;
    std::uint64_t number = 0;
    const auto label = [&](const std::string& what) {
        return "seed " + std::to_string(seed) + " case " + std::to_string(number++) + " (" + what + ")";
    };
    // Whether the case numbered next is this part's; a case of another part only takes its number.
    const auto skipped = [&] {
        if (number % parts == part) return false;
        ++number;
        return true;
    };
    const auto truncated = [&](std::size_t length) {
        if (skipped()) return;
        run_case(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length)),
                 label("truncated to " + std::to_string(length)), counts);
    };

    if (!skipped()) run_case(image, label("unchanged"), counts);
    for (std::size_t length = 0; length <= 1100 && length <= image.size(); ++length) truncated(length);
    const std::vector<Region> regions = content_regions(image);
    std::set<std::size_t> lengths;
    for (const Region& region : regions)
        for (const std::size_t boundary : {region.begin, region.end})
            for (std::size_t length = boundary >= 2 ? boundary - 2 : 0; length <= boundary + 2; ++length)
                if (length > 1100 && length <= image.size()) lengths.insert(length);
    for (const std::size_t length : lengths) truncated(length);

    for (std::uint64_t i = 0; i < random_cases && !image.empty(); ++i) {
        if (skipped()) continue;
        // Each case draws from its own generator, so that the seed and its number reproduce it.
        std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + i);
        const auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
        // Three in four places lie in the content the searches read.
        const auto place = [&] {
            if (regions.empty() || below(4) == 0) return below(image.size());
            const Region& r = regions[below(regions.size())];
            return r.begin + below(r.end - r.begin);
        };
        const std::size_t kind = below(4);
        if (kind == 0) {
            truncated(below(image.size()));
            continue;
        }
        Bytes copy = image;
        std::size_t at = place();
        std::size_t length = 1;
        std::string what = "byte";
        if (kind == 2) {
            at &= ~std::size_t{1};
            length = 2;
            what = "word";
        } else if (kind == 3) {
            length = 2 + below(15);
            what = "burst of " + std::to_string(length);
        }
        for (std::size_t k = 0; k < length && at + k < copy.size(); ++k) {
            const auto value = static_cast<std::uint8_t>(rng());
            copy[at + k] = kind == 1 && value == copy[at + k] ? static_cast<std::uint8_t>(value ^ 0xFF) : value;
        }
        char where[32];
        std::snprintf(where, sizeof where, " at 0x%zX", at);
        run_case(copy, label(what + where), counts);
    }

    std::printf("%llu cases, %llu parsed, %llu refused, %llu unexpected\n",
                static_cast<unsigned long long>(counts.cases), static_cast<unsigned long long>(counts.parsed),
                static_cast<unsigned long long>(counts.refused), static_cast<unsigned long long>(counts.unexpected));
    return counts.unexpected == 0 ? 0 : 1;
}
