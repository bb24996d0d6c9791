#include "native3d/gl_shader_sources.hpp"

namespace tolmo {

// Writes the game's flat spans as palette indices: 0x100 | index marks a written pixel.
const char* const kSpanShader = R"GLSL(#version 430 core
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
struct Span {
    int y;
    int left;
    int right;
    uint palette;
};
layout(std430, binding = 0) readonly buffer SpanBuffer { Span spans[]; };
layout(std430, binding = 1) buffer PixelBuffer { uint pixels[]; };
uniform uint uCount;
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= uCount) return;
    Span s = spans[i];
    if (s.y < 0 || s.y >= 224) return;
    int left = max(s.left, 0);
    int right = min(s.right, 319);
    uint value = 0x100u | (s.palette & 0xFFu);
    for (int x = left; x <= right; ++x) pixels[s.y * 320 + x] = value;
}
)GLSL";

// Stores byte writes into a word image of 131 072 entries; writes past its end are dropped.
const char* const kWriteShader = R"GLSL(#version 430 core
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
struct Write {
    uint offset;
    uint value;
    uint padding0;
    uint padding1;
};
layout(std430, binding = 0) readonly buffer WriteBuffer { Write writes[]; };
layout(std430, binding = 1) buffer TargetBuffer { uint words[]; };
uniform uint uCount;
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= uCount) return;
    Write w = writes[i];
    if (w.offset < 131072u) words[w.offset] = 0x100u | (w.value & 0xFFu);
}
)GLSL";

// The game's fixed-point projection with 64-bit products: (scale * view) >> 32 plus the centre.
const char* const kProjectionShader = R"GLSL(#version 430 core
#extension GL_ARB_gpu_shader_int64 : require
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
struct ProjectInput {
    int view_x;
    int view_y;
    int projection_scale;
    int center_x;
    int center_y;
    int expected_x;
    int expected_y;
    int padding;
};
layout(std430, binding = 0) readonly buffer ProjectIn { ProjectInput inputs[]; };
layout(std430, binding = 1) writeonly buffer ProjectOut { ivec2 outputs[]; };
uniform uint uCount;
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= uCount) return;
    ProjectInput p = inputs[i];
    int64_t px = int64_t(p.projection_scale) * int64_t(p.view_x);
    int64_t py = int64_t(p.projection_scale) * int64_t(p.view_y);
    outputs[i] = ivec2(int(px >> 32) + p.center_x, int(py >> 32) + p.center_y);
}
)GLSL";

}  // namespace tolmo
