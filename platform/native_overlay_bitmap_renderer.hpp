#pragma once

#include <array>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <vector>

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace tolmo {

// The text panel drawn over the picture (the performance line or the options menu): light
// monospaced text on a dark, slightly translucent panel with a thin border, as RGBA bytes.
// Drawing text takes milliseconds, so it runs as a task on a worker thread; the owner's thread only
// starts tasks, collects finished ones and reads the last published bitmap, never waiting for a
// task except at destruction.
class NativeOverlayBitmapRenderer {
public:
    NativeOverlayBitmapRenderer() = default;
    // Waits for a running task, then releases the drawing objects. Never throws.
    ~NativeOverlayBitmapRenderer();
    NativeOverlayBitmapRenderer(const NativeOverlayBitmapRenderer&) = delete;
    NativeOverlayBitmapRenderer& operator=(const NativeOverlayBitmapRenderer&) = delete;

    // Returns at once. Publishes the bitmap of a finished task (rethrowing a failure inside it,
    // again at every later call) and starts a task for a text or output size not yet handed to
    // one, unless a task is still running: that text starts at a later call.
    void render(std::string_view text, std::uint32_t width, std::uint32_t height);
    // Draws the panel of `text` for an output of width x height into `pixels` and `panel_size`,
    // synchronously; the font size follows the height. An empty text gives an empty panel.
    void rasterize(std::string_view text, std::uint32_t width, std::uint32_t height);
    // Drops the drawing objects; the pixels, the cache and the published bitmap stay.
    void release();

    // Written by the task.
    std::string cached_text;
    std::array<std::uint32_t, 2> cached_size{};
    bool cache_valid = false;
    std::array<std::int32_t, 2> panel_size{};
    // The panel, width x height x 4 bytes (R, G, B, A), rows top to bottom.
    std::vector<std::uint8_t> pixels;

    // Written by the owner: the bitmap to draw, copied from the task's when it was collected.
    std::array<std::int32_t, 2> published_size{};
    std::vector<std::uint8_t> published_pixels;
    // Shared, so that a failure stored in it is rethrown at every later call, the task staying in place.
    std::shared_future<void> task;
    std::string pending_text;
    std::array<std::uint32_t, 2> pending_size{};

    // Drawing objects, written by the task: the font at `font_px` pixels, its glyphs (rendered once
    // per byte value while the font lives) and the drawing surface of `capacity` pixels (B, G, R, x
    // per pixel), which keeps some slack so that a growing text reuses it.
    FT_LibraryRec_* font_library = nullptr;
    FT_FaceRec_* font = nullptr;
    struct Glyph {
        bool loaded = false;
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t width = 0;
        std::int32_t rows = 0;
        std::int32_t advance = 0;  // 26.6 fixed point, not rounded, so columns stay even
        std::vector<std::uint8_t> coverage;
    };
    std::vector<Glyph> glyphs;
    std::vector<std::uint8_t> surface;
    std::array<std::int32_t, 2> capacity{};
    std::int32_t font_px = 0;
    std::string draw_text;

private:
    bool create_drawing_objects(std::int32_t surface_width, std::int32_t surface_height, std::int32_t pixel_size);
    const Glyph& glyph(std::uint8_t byte);
    void draw_string(std::int32_t left, std::int32_t top, std::int32_t line_height);
};

}  // namespace tolmo
