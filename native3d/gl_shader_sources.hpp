#pragma once

namespace tolmo {

// GLSL texts of the renderer's programs, NUL-terminated, each compiled as one string.

// Vertex stage of every full-screen pass: one triangle over the viewport from gl_VertexID, vUv in [0, 1].
extern const char* const kCompositeVertexShader;

// Compute programs: the flat span replay, the physical write and the projection check.
extern const char* const kSpanShader;
extern const char* const kWriteShader;
extern const char* const kProjectionShader;

// The native raster program that draws the rebuilt scene.
extern const char* const kNativeVertexShader;
extern const char* const kNativeFragmentShader;

// Post-processing of the native layer.
extern const char* const kFxaaFragmentShader;
extern const char* const kSmaaEdgeFragmentShader;
extern const char* const kSmaaBlendFragmentShader;
extern const char* const kGtaoFragmentShader;
extern const char* const kTemporalStabilityFragmentShader;

// The final composition of a direct present and the overlay panel over the window.
extern const char* const kCompositeFragmentShader;
extern const char* const kOverlayFragmentShader;

}  // namespace tolmo
