/*
 * Rasterizes a text into an RGBA panel with FreeType, off the caller's thread. The owner calls
 * render repeatedly: it publishes a finished task's panel_size and pixels and starts a task for a
 * changed text or size. The task runs rasterize, which sizes the panel from the line count and
 * longest line, rebuilds font and surface only when they no longer fit, paints into the B, G, R, x
 * surface and copies the panel out as R, G, B, A. Task-written fields are read only after
 * collection.
 */
#include "platform/native_overlay_bitmap_renderer.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/signal_stack.hpp"
#include "platform/overlay_font.hpp"

namespace tolmo {
namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

constexpr Rgb kPanelFill{16, 18, 22};
constexpr Rgb kBorder{70, 78, 92};
constexpr Rgb kTextColour{240, 243, 248};
constexpr std::int32_t kMinimumPanelWidth = 220;
constexpr std::int32_t kCapacitySlackWidth = 256;
constexpr std::int32_t kCapacitySlackHeight = 64;
// Dark pixels (the panel and the faint edges of the text) let the picture show through a little.
constexpr std::uint8_t kTranslucentAlpha = 218;

struct Layout {
    std::int32_t font_px;
    std::int32_t line_height;
    std::int32_t inset;
};

// The font grows with the output height so that the text keeps its size on the screen.
Layout layout_for_height(std::uint32_t height) {
    if (height < 864) {
        return {16, 21, 8};
    }
    const std::int32_t m = static_cast<std::int32_t>(std::min<std::uint32_t>(height / 54, 28));
    if (height < 972) {
        return {m, m + 5, 8};
    }
    return {m, m + 5, m / 2};
}

std::int32_t clamp_to_int32(std::int64_t value) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

NativeOverlayBitmapRenderer::~NativeOverlayBitmapRenderer() {
    // The task captures this, so it must end before the members it uses go; wait, unlike get, does
    // not rethrow a stored failure.
    if (task.valid()) {
        task.wait();
    }
    release();
}

void NativeOverlayBitmapRenderer::render(std::string_view text, std::uint32_t width, std::uint32_t height) {
    if (task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        task.get();  // rethrows a failure inside the task, which then stays in place
        task = {};
        published_size = panel_size;
        published_pixels = pixels;
    }
    // Compared with the text last handed to a task, not the published one, so repeating a text
    // still being drawn starts nothing.
    if (text == pending_text && pending_size[0] == width && pending_size[1] == height) {
        return;
    }
    // pending_text and pending_size are written only while no task exists, because a running task
    // reads them; a text seen meanwhile starts only if render is called with it again after
    // collection.
    if (!task.valid()) {
        pending_text.assign(text);
        pending_size = {width, height};
        task = std::async(std::launch::async, [this] {
                   // A crash while drawing is still reported, even one of stack exhaustion.
                   tolmo_use_alternate_signal_stack();
                   rasterize(pending_text, pending_size[0], pending_size[1]);
               }).share();
    }
}

void NativeOverlayBitmapRenderer::release() {
    glyphs.clear();
    if (font != nullptr) {
        FT_Done_Face(font);
        font = nullptr;
    }
    if (font_library != nullptr) {
        FT_Done_FreeType(font_library);
        font_library = nullptr;
    }
    surface.clear();
    surface.shrink_to_fit();
    capacity = {0, 0};
    font_px = 0;
}

bool NativeOverlayBitmapRenderer::create_drawing_objects(std::int32_t surface_width, std::int32_t surface_height,
                                                         std::int32_t pixel_size) {
    const std::span<const std::uint8_t> font_file = overlay_font_data();
    // When a later step fails, the library or face stays set; rasterize's release after a false
    // return frees them.
    if (FT_Init_FreeType(&font_library) != 0) {
        font_library = nullptr;
        return false;
    }
    if (FT_New_Memory_Face(font_library, font_file.data(), static_cast<FT_Long>(font_file.size()), 0, &font) != 0) {
        font = nullptr;
        return false;
    }
    if (FT_Set_Pixel_Sizes(font, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
        return false;
    }
    surface.assign(static_cast<std::size_t>(surface_width) * static_cast<std::size_t>(surface_height) * 4, 0);
    glyphs.assign(256, Glyph{});
    capacity = {surface_width, surface_height};
    font_px = pixel_size;
    return true;
}

const NativeOverlayBitmapRenderer::Glyph& NativeOverlayBitmapRenderer::glyph(std::uint8_t byte) {
    Glyph& g = glyphs[byte];
    if (g.loaded) {
        return g;
    }
    // Marked before loading, so a failing byte is not retried and keeps zero advance and no
    // bitmap.
    g.loaded = true;
    // Control bytes take a column but draw nothing; bytes from 0x80 are read as Latin-1.
    const bool drawable = byte >= 0x20 && byte != 0x7F && (byte < 0x80 || byte >= 0xA0);
    const FT_ULong code = drawable ? byte : FT_ULong{' '};
    if (FT_Load_Char(font, code, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) {
        return g;
    }
    const FT_GlyphSlot slot = font->glyph;
    // The unrounded advance keeps the columns where the panel width expects them.
    g.advance = static_cast<std::int32_t>(slot->linearHoriAdvance >> 10);
    if (!drawable || slot->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) {
        return g;
    }
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = static_cast<std::int32_t>(slot->bitmap.width);
    g.rows = static_cast<std::int32_t>(slot->bitmap.rows);
    g.coverage.resize(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.rows));
    for (std::int32_t y = 0; y < g.rows; ++y) {
        const std::uint8_t* row = slot->bitmap.buffer + static_cast<std::ptrdiff_t>(y) * slot->bitmap.pitch;
        std::copy(row, row + g.width, g.coverage.begin() + static_cast<std::ptrdiff_t>(y) * g.width);
    }
    return g;
}

// Left- and top-aligned, a line feed starts the next line, nothing wraps and nothing is clipped to
// the text rectangle (only to the surface).
void NativeOverlayBitmapRenderer::draw_string(std::int32_t left, std::int32_t top, std::int32_t line_height) {
    // The ascender, in 26.6, is rounded up to whole pixels; line_top plus it is the line's
    // baseline.
    const std::int32_t ascender = static_cast<std::int32_t>((font->size->metrics.ascender + 63) >> 6);
    const std::int64_t pitch = static_cast<std::int64_t>(capacity[0]) * 4;
    std::int64_t line_top = top;
    std::int64_t pen = static_cast<std::int64_t>(left) * 64;
    for (char c : draw_text) {
        if (c == '\n') {
            line_top += line_height;
            pen = static_cast<std::int64_t>(left) * 64;
            continue;
        }
        const Glyph& g = glyph(static_cast<std::uint8_t>(c));
        // The pen stays in 26.6 and each glyph origin rounds to the nearest pixel: a pen of 614
        // lands at (614 + 32) >> 6 = 10.
        const std::int64_t origin_x = (pen + 32) >> 6;
        pen += g.advance;
        for (std::int32_t gy = 0; gy < g.rows; ++gy) {
            const std::int64_t y = line_top + ascender - g.top + gy;
            if (y < 0 || y >= capacity[1]) {
                continue;
            }
            for (std::int32_t gx = 0; gx < g.width; ++gx) {
                const std::int64_t x = origin_x + g.left + gx;
                const std::uint32_t cover = g.coverage[static_cast<std::size_t>(gy) * g.width + gx];
                if (cover == 0 || x < 0 || x >= capacity[0]) {
                    continue;
                }
                std::uint8_t* px = surface.data() + y * pitch + x * 4;
                const auto blend = [cover](std::uint8_t under, std::uint8_t over) {
                    // Rounded mix by coverage: under 16, over 248, cover 128 gives (2032 + 31744 +
                    // 127) / 255 = 132; cover 255 gives the text colour exactly.
                    return static_cast<std::uint8_t>((under * (255 - cover) + over * cover + 127) / 255);
                };
                px[0] = blend(px[0], kTextColour.b);
                px[1] = blend(px[1], kTextColour.g);
                px[2] = blend(px[2], kTextColour.r);
            }
        }
    }
}

void NativeOverlayBitmapRenderer::rasterize(std::string_view text, std::uint32_t width, std::uint32_t height) {
    // Clearing cache_valid makes the next non-empty text draw even when it equals the cached one.
    if (text.empty()) {
        panel_size = {0, 0};
        pixels.clear();
        cache_valid = false;
        return;
    }
    if (cache_valid && cached_size[0] == width && cached_size[1] == height && cached_text == text) {
        return;
    }
    const Layout layout = layout_for_height(height);
    const std::int32_t m = layout.font_px;
    const std::int32_t p = layout.inset;

    // Counts bytes, and a final line feed adds an empty line: "ab\ncde" gives 2 lines and 3
    // columns.
    std::int64_t lines = 1;
    std::int64_t columns = 0;
    std::int64_t run = 0;
    for (char c : text) {
        if (c == '\n') {
            ++lines;
            run = 0;
        } else {
            columns = std::max(columns, ++run);
        }
    }
    // Each column is taken as three fifths of the font size: m = 20, p = 10 and 40 columns want 20
    // + 480 = 500, within the room of 1888 on a 1920-wide output; both are at least 220.
    const std::int64_t room = std::max<std::int64_t>(width > 32 ? std::int64_t{width} - 32 : width, kMinimumPanelWidth);
    const std::int64_t wanted = std::max<std::int64_t>(2 * p + (columns * m * 3) / 5, kMinimumPanelWidth);
    const std::int32_t panel_width = clamp_to_int32(std::min(wanted, room));
    const std::int32_t panel_height = clamp_to_int32(layout.line_height * lines + 2 * p);

    const bool objects_fit = font_library != nullptr && font != nullptr && !surface.empty() &&
                             panel_width <= capacity[0] && panel_height <= capacity[1] && font_px == m;
    if (!objects_fit) {
        // Capacity never shrinks and gains slack: an empty surface and a 500 x 95 panel give 756 x
        // 159, so slightly longer texts reuse it.
        const std::int32_t new_width =
            std::max(capacity[0], clamp_to_int32(std::int64_t{panel_width} + kCapacitySlackWidth));
        const std::int32_t new_height =
            std::max(capacity[1], clamp_to_int32(std::int64_t{panel_height} + kCapacitySlackHeight));
        release();
        if (!create_drawing_objects(new_width, new_height, m)) {
            // Not an error: nothing is drawn for this text, and the next text or size tries again.
            release();
            panel_size = {0, 0};
            pixels.clear();
            return;
        }
    }

    const std::int64_t pitch = static_cast<std::int64_t>(capacity[0]) * 4;
    // Only the panel's top-left rectangle is repainted, erasing the previous text there; the
    // border is its outermost row and column.
    for (std::int32_t y = 0; y < panel_height; ++y) {
        std::uint8_t* row = surface.data() + y * pitch;
        for (std::int32_t x = 0; x < panel_width; ++x) {
            const bool edge = x == 0 || y == 0 || x == panel_width - 1 || y == panel_height - 1;
            const Rgb colour = edge ? kBorder : kPanelFill;
            row[x * 4 + 0] = colour.b;
            row[x * 4 + 1] = colour.g;
            row[x * 4 + 2] = colour.r;
            row[x * 4 + 3] = 0;
        }
    }

    draw_text.assign(text);
    draw_string(p, p, layout.line_height);

    panel_size = {panel_width, panel_height};
    pixels.resize(static_cast<std::size_t>(panel_width) * static_cast<std::size_t>(panel_height) * 4);
    std::uint8_t* out = pixels.data();
    // Only panel_width columns are copied, so text drawn past the panel's right edge into the
    // surface's slack is cut off, and rows are packed without the surface's pitch.
    for (std::int32_t y = 0; y < panel_height; ++y) {
        const std::uint8_t* row = surface.data() + y * pitch;
        for (std::int32_t x = 0; x < panel_width; ++x) {
            // The panel fill (16, 18, 22) passes the darkness test below and turns translucent;
            // the border (70, 78, 92) and full-coverage text stay opaque.
            const std::uint8_t b = row[x * 4 + 0];
            const std::uint8_t g = row[x * 4 + 1];
            const std::uint8_t r = row[x * 4 + 2];
            *out++ = r;
            *out++ = g;
            *out++ = b;
            *out++ = (r <= 30 && g <= 32 && b <= 36) ? kTranslucentAlpha : 255;
        }
    }

    // Recorded last, so a failed rebuild above leaves the previous entry as it was.
    cached_text.assign(text);
    cached_size = {width, height};
    cache_valid = true;
}

}  // namespace tolmo
