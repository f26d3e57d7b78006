// HD GPU renderer: one GLSL 130 fragment program composes the captured frame
// from five integer data textures into an SDL target texture.
#include "video/hd_gpu.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_opengl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/file_checks.h"
#include "video/hd_gpu_png.h"

namespace {

// The header names eight columns and kHdTimingsRow has eight conversions, so the two must change
// together, along with the argument order in hd_gpu_destroy. The frame column carries the job's
// sequence number, not a count of rendered frames.
const char kHdTimingsHeader[] =
    "frame,scale,width,height,gpu_upload_ns,gpu_draw_ns,upload_bytes,cpu_prepare_ticks\n";
constexpr char kHdTimingsRow[] = "%llu,%u,%u,%u,%llu,%llu,%llu,%llu\n";
const char* const kHdTimingsRows[] = {kHdTimingsRow};
const TextLines kHdTimingsText = {kHdTimingsHeader, kHdTimingsRows, 1};
const FileKind kHdTimingsKind = {0, nullptr, 0, "an HD timing file", nullptr, &kHdTimingsText};

// GL entry points: (return type, name, parameters).
#define HD_GL_REQUIRED(X)                                                                        \
  X(const GLubyte*, glGetString, (GLenum))                                                       \
  X(void, glGetIntegerv, (GLenum, GLint*))                                                       \
  X(void, glGetBooleanv, (GLenum, GLboolean*))                                                   \
  X(GLboolean, glIsEnabled, (GLenum))                                                            \
  X(GLenum, glGetError, (void))                                                                  \
  X(void, glEnable, (GLenum))                                                                    \
  X(void, glDisable, (GLenum))                                                                   \
  X(void, glViewport, (GLint, GLint, GLsizei, GLsizei))                                          \
  X(void, glScissor, (GLint, GLint, GLsizei, GLsizei))                                           \
  X(void, glColorMask, (GLboolean, GLboolean, GLboolean, GLboolean))                             \
  X(void, glPixelStorei, (GLenum, GLint))                                                        \
  X(void, glActiveTexture, (GLenum))                                                             \
  X(void, glGenTextures, (GLsizei, GLuint*))                                                     \
  X(void, glDeleteTextures, (GLsizei, const GLuint*))                                            \
  X(void, glBindTexture, (GLenum, GLuint))                                                       \
  X(void, glTexParameteri, (GLenum, GLenum, GLint))                                              \
  X(void, glTexImage2D,                                                                          \
    (GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*))                \
  X(void, glTexSubImage2D,                                                                       \
    (GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*))                \
  X(GLuint, glCreateShader, (GLenum))                                                            \
  X(void, glShaderSource, (GLuint, GLsizei, const GLchar* const*, const GLint*))                 \
  X(void, glCompileShader, (GLuint))                                                             \
  X(void, glGetShaderiv, (GLuint, GLenum, GLint*))                                               \
  X(void, glGetShaderInfoLog, (GLuint, GLsizei, GLsizei*, GLchar*))                              \
  X(void, glDeleteShader, (GLuint))                                                              \
  X(GLuint, glCreateProgram, (void))                                                             \
  X(void, glAttachShader, (GLuint, GLuint))                                                      \
  X(void, glLinkProgram, (GLuint))                                                               \
  X(void, glBindFragDataLocation, (GLuint, GLuint, const GLchar*))                               \
  X(void, glGetProgramiv, (GLuint, GLenum, GLint*))                                              \
  X(void, glGetProgramInfoLog, (GLuint, GLsizei, GLsizei*, GLchar*))                             \
  X(void, glUseProgram, (GLuint))                                                                \
  X(void, glDeleteProgram, (GLuint))                                                             \
  X(GLint, glGetUniformLocation, (GLuint, const GLchar*))                                        \
  X(void, glUniform1i, (GLint, GLint))                                                           \
  X(void, glUniform2i, (GLint, GLint, GLint))                                                    \
  X(void, glGenVertexArrays, (GLsizei, GLuint*))                                                 \
  X(void, glDeleteVertexArrays, (GLsizei, const GLuint*))                                        \
  X(void, glBindVertexArray, (GLuint))                                                           \
  X(void, glBindBuffer, (GLenum, GLuint))                                                        \
  X(void, glDrawArrays, (GLenum, GLint, GLsizei))

// load_entry_points tolerates a null here. hd_gpu_create turns timestamps on only when all five
// were found, so nothing else may call them without checking gpu->timestamps.
#define HD_GL_OPTIONAL(X)                                                                        \
  X(void, glGenQueries, (GLsizei, GLuint*))                                                      \
  X(void, glDeleteQueries, (GLsizei, const GLuint*))                                             \
  X(void, glQueryCounter, (GLuint, GLenum))                                                      \
  X(void, glGetQueryObjectiv, (GLuint, GLenum, GLint*))                                          \
  X(void, glGetQueryObjectui64v, (GLuint, GLenum, GLuint64*))

// The two lists above generate these fields and also the code that loads them, so a new entry
// point needs only one new X line.
struct GlApi {
#define HD_GL_FIELD(ret, name, params) ret(APIENTRY* name) params;
  HD_GL_REQUIRED(HD_GL_FIELD)
  HD_GL_OPTIONAL(HD_GL_FIELD)
#undef HD_GL_FIELD
};

constexpr uint32_t kTextureCount = 5;
// Query sets are used in rotation, which gives the GPU about eight frames to finish a set before
// its results are wanted again.
constexpr uint32_t kQuerySets = 8;
constexpr uint32_t kMaxTimings = 4096;
// Counted in 32-bit words over all channels, so one data texture can take at most 64 MiB.
constexpr uint32_t kMaxTextureWords = 16777216;
// At four bytes a pixel this admits 134,217,728 pixels; ensure_target halves larger requests.
constexpr uint64_t kMaxTargetBytes = 512ull << 20;
constexpr uint32_t kPatternRows = HD_PATTERN_ENTRIES / 1024;  // rows of texture 2

// One number serves as the index into HdGpuRenderer::textures, as the GL texture unit and as the
// index into kSamplerNames, so the order here and there must agree.
enum Unit : uint32_t { kRows = 0, kSpans = 1, kPatterns = 2, kPalettes = 3, kOperators = 4 };
const char* const kSamplerNames[kTextureCount] = {"rows_tex", "spans_tex", "patterns_tex",
                                                  "palettes_tex", "operators_tex"};

// A GL texture paired with a CPU copy of its contents. Uploads compare new data with the copy and
// send only what changed, so a mirror write that is not followed by send_rows leaves the two out
// of step.
struct DataTexture {
  GLuint name;
  uint32_t* mirror;  // what the texture holds
  uint32_t width;    // texels
  // May be more than the current frame needs, because ensure_texture keeps a texture that is
  // taller than asked.
  uint32_t height;   // rows
  // Either 1 or 4; it selects the GL formats and scales every word offset into the mirror.
  uint32_t channels;
};

// The CPU-side facts of a timed frame, held per query set until its timestamps arrive some frames
// later. By then the renderer's own fields describe another frame.
struct QueryRecord {
  uint64_t sequence;
  uint64_t upload_bytes;
  uint64_t cpu_ticks;
  uint32_t scale;
  uint32_t width;
  uint32_t height;
};

// The GL state that a draw changes, saved around creation and every draw.
struct GlState {
  GLint program, active_texture, vertex_array, unpack_buffer;
  GLint viewport[4], scissor[4];
  GLboolean colour_mask[4];
  // Parallel to kCapabilities; the ninth slot belongs to the terminating zero and is never
  // written.
  GLboolean enabled[9];
  GLint unpack[6];
  GLint bindings[kTextureCount];
};

// The save and restore loops stop at the zero. These are switched off for the draw because they
// could drop or alter pixels: blending would mix in the old target, and sRGB conversion would
// change the composed colours.
const GLenum kCapabilities[9] = {GL_BLEND,        GL_SCISSOR_TEST, GL_DEPTH_TEST,
                                 GL_STENCIL_TEST, GL_CULL_FACE,    GL_DITHER,
                                 GL_FRAMEBUFFER_SRGB, GL_RASTERIZER_DISCARD, 0};
// Alignment has to stay first: save_state sets it to 1 and then zeroes the entries from index 1
// on.
const GLenum kUnpackParams[6] = {GL_UNPACK_ALIGNMENT,   GL_UNPACK_ROW_LENGTH,
                                 GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SKIP_ROWS,
                                 GL_UNPACK_SWAP_BYTES,  GL_UNPACK_LSB_FIRST};

}  // namespace

// Allocated with calloc and released with free, so members must stay plain data for which all zero
// bits is a good start: no flags set, null pointers, empty counters. A member with a constructor
// or destructor would never have it run.
struct HdGpuRenderer {
  SDL_Renderer* renderer;
  // The context that was current at creation. The program, textures, queries and entry points
  // belong to it, so rendering and deletion first check that it is still current.
  SDL_GLContext context;
  SDL_Texture* target;
  GlApi gl;
  GLuint program, vertex_array;
  // Set s owns entries s * 3 to s * 3 + 2: the times before the upload, before the draw and after
  // the draw. Set 2, for example, uses queries 6, 7 and 8.
  GLuint queries[kQuerySets * 3];
  // Nonzero while a set has three issued timestamps not yet read; such a set must not be reused.
  uint32_t query_pending[kQuerySets];
  uint32_t query_frame;
  QueryRecord query_records[kQuerySets];
  DataTexture textures[kTextureCount];
  int32_t max_texture_size;
  // The size really allocated, which can be smaller than the requested size below when a limit or
  // a failed allocation forced a reduction.
  uint32_t target_width, target_height;
  // Kept so that ensure_target can recognise a repeated request. Comparing with the allocated size
  // would recreate a reduced target on every frame.
  uint32_t requested_width, requested_height;
  // Set on a context change or a failed frame and never cleared, so later calls to
  // hd_gpu_render_frame return null at once.
  uint32_t disabled;
  uint32_t timestamps;
  // While set, the target holds the picture for cached_sequence, and a request for the same
  // sequence is answered without drawing.
  uint32_t cached_valid;
  uint64_t cached_sequence;
  // Marks entries that have been received at least once. Without it a first pattern row equal to
  // the zeroed mirror would count as already known.
  uint8_t pattern_valid[HD_PATTERN_ENTRIES];
  uint8_t palette_valid[HD_PALETTE_ENTRIES];
  // upload_bytes is the total. It equals source_bytes (pattern and palette rows) plus job_bytes
  // (line, span and operator rows) plus the full size of each texture definition.
  uint64_t frames, upload_bytes, source_bytes, job_bytes;
  uint64_t gpu_samples, gpu_upload_ns, gpu_draw_ns, cpu_ticks;
  uint32_t last_scale, last_width, last_height;
  uint64_t target_bytes;
  // Null when no timings are kept; collect_set and hd_gpu_destroy both test for that.
  HdTiming* timings;
  uint32_t timing_count;
};

namespace {

// Draws one oversized triangle without any vertex buffer. Vertex ids 0, 1 and 2 give p = (0,0),
// (2,0) and (0,2), hence the corners (-1,-1), (3,-1) and (-1,3), which cover the whole viewport
// with no diagonal seam.
const char* const kVertexShader = R"(#version 130
void main() {
  int i = gl_VertexID;
  vec2 p = vec2(float((i * 2) & 2), float(i & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The composition of compose_captured_line (hd_gpu_compose.cpp), rule for rule.
const char* const kFragmentShader = R"(#version 130
uniform usampler2D rows_tex;
uniform usampler2D spans_tex;
uniform usampler2D patterns_tex;
uniform usampler2D palettes_tex;
uniform usampler2D operators_tex;
uniform ivec2 native_size;
uniform ivec2 output_size;
out vec4 result;

uvec4 texel4(usampler2D t, uint i) { return texelFetch(t, ivec2(int(i & 1023u), int(i >> 10)), 0); }
uint texel1(usampler2D t, uint i) { return texelFetch(t, ivec2(int(i & 1023u), int(i >> 10)), 0).r; }

// The last span in [first, first + count) whose x is not above px, or -1.
int last_span_at(uint first, uint count, uint px) {
  uint lo = first, hi = first + count;
  while (lo < hi) {
    uint mid = (lo + hi) >> 1;
    if (texel4(spans_tex, mid).x <= px) lo = mid + 1u; else hi = mid;
  }
  return lo == first ? -1 : int(lo) - 1;
}

uint nibble_at(uint row, uint q) { return (row >> (28u - 4u * q)) & 15u; }

// x: present, y: opaque, z: priority, w: colour.
uvec4 plane_pixel(uint first, uint count, uint px) {
  int i = last_span_at(first, count, px);
  if (i < 0) return uvec4(0u);
  uvec4 s = texel4(spans_tex, uint(i));
  uint k = px - s.x;
  if (k >= (s.z & 255u)) return uvec4(0u);
  uint q = ((s.z >> 8) & 255u) + k;
  if ((s.z & 0x10000u) != 0u) q ^= 7u;
  if (q > 7u) return uvec4(0u);
  uint n = nibble_at(texel1(patterns_tex, s.y), q);
  return uvec4(1u, n != 0u ? 1u : 0u, (s.w >> 8) & 1u, (s.w & 255u) + n);
}

uvec4 sprite_pixel(uint first, uint count, uint px) {
  for (int i = last_span_at(first, count, px); i >= int(first); --i) {
    uvec4 s = texel4(spans_tex, uint(i));
    uint k = px - s.x;
    if (k > 7u) break;
    if (((s.w >> (16u + k)) & 1u) == 0u) continue;
    uint q = ((s.z >> 8) & 255u) + k;
    if ((s.z & 0x10000u) != 0u) q ^= 7u;
    if (q > 7u) continue;
    uint n = nibble_at(texel1(patterns_tex, s.y), q);
    if (n == 0u) continue;
    return uvec4(1u, 1u, (s.w >> 8) & 1u, (s.w & 255u) + n);
  }
  return uvec4(0u);
}

uint compose_pixel(uvec4 r0, uvec4 r1, uvec4 r2, uvec4 r3, uvec4 r4, uint px) {
  uvec4 a = plane_pixel(r2.z, r2.w, px);
  uvec4 b = plane_pixel(r3.x, r3.y, px);
  uvec4 s = sprite_pixel(r3.z, r3.w, px);
  bool a_high = a.y != 0u && a.z != 0u;
  bool b_high = b.y != 0u && b.z != 0u;
  bool sprite = s.x != 0u;
  uint index;
  if (sprite && s.z != 0u) index = s.w;
  else if (a_high) index = a.w;
  else if (b_high) index = b.w;
  else if (sprite) index = s.w;
  else if (a.y != 0u) index = a.w;
  else if (b.y != 0u) index = b.w;
  else index = r0.w;
  if (r1.y == 0u || index >= 64u) return index;

  uint ops = texel1(operators_tex, r4.x + px / 8u);
  uint bit = px % 8u;
  bool dark = ((ops >> bit) & 1u) != 0u;
  bool light = ((ops >> (8u + bit)) & 1u) != 0u;
  bool high = (sprite && s.z != 0u) || ((ops >> (16u + bit)) & 1u) != 0u;
  bool normal = (a.x != 0u && a.z != 0u) || (b.x != 0u && b.z != 0u);
  bool wins = (sprite || dark || light) && (high || !(a_high || b_high));
  uint level = normal ? 1u : 0u;
  if (wins) {
    if (dark) level = 0u;
    else if (light) level = normal ? 2u : 1u;
    else level = (high || normal || (s.w & 15u) == 14u) ? 1u : 0u;
  }
  if (level == 0u) return index + 64u;
  if (level == 2u) return index + 128u;
  return index;
}

void main() {
  ivec2 o = ivec2(gl_FragCoord.xy);
  uint x = uint(o.x * native_size.x / output_size.x);
  uint y = uint(o.y * native_size.y / output_size.y);
  uvec4 r0 = texel4(rows_tex, y * 5u);
  uvec4 r1 = texel4(rows_tex, y * 5u + 1u);
  uvec4 r2 = texel4(rows_tex, y * 5u + 2u);
  uvec4 r3 = texel4(rows_tex, y * 5u + 3u);
  uvec4 r4 = texel4(rows_tex, y * 5u + 4u);
  uint index;
  if (x < r0.y || x - r0.y >= r0.z) index = r1.x;
  else if (r4.y == 0u) index = r0.w;
  else index = compose_pixel(r0, r1, r2, r3, r4, x);
  uint c = texelFetch(palettes_tex, ivec2(int(index), int(r2.y)), 0).r;
  result = vec4(float((c >> 16) & 255u), float((c >> 8) & 255u), float(c & 255u),
                float(c >> 24)) / 255.0;
}
)";

// A variable that is set but empty counts as set here.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// A complete unsigned decimal number (strtoul base 10, nothing after the digits).
bool parse_decimal(const char* text, unsigned long long* value) {
  // Callers pass the result of getenv directly, so an unset variable arrives as null and is
  // refused here.
  if (!text || !*text) return false;
  // strtoull would accept leading spaces and signs, and would turn "-1" into the largest value, so
  // the first character must be a digit.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like a failure.
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  // Refuses overflow and trailing text such as "4x"; *value is then left as the caller set it.
  if (errno || *end) return false;
  *value = v;
  return true;
}

// Carries on after a missing required function so that the log names all of them, and only then
// reports failure. A GL context must be current for the lookups.
bool load_entry_points(GlApi* gl) {
  bool ok = true;
#define HD_GL_LOAD_REQUIRED(ret, name, params)                                               \
  gl->name = reinterpret_cast<ret(APIENTRY*) params>(SDL_GL_GetProcAddress(#name));         \
  if (!gl->name) {                                                                            \
    std::printf("[HD_GPU] missing GL entry point %s\n", #name);                             \
    ok = false;                                                                               \
  }
#define HD_GL_LOAD_OPTIONAL(ret, name, params) \
  gl->name = reinterpret_cast<ret(APIENTRY*) params>(SDL_GL_GetProcAddress(#name));
  HD_GL_REQUIRED(HD_GL_LOAD_REQUIRED)
  HD_GL_OPTIONAL(HD_GL_LOAD_OPTIONAL)
#undef HD_GL_LOAD_REQUIRED
#undef HD_GL_LOAD_OPTIONAL
  return ok;
}

// Records the state and in the same pass puts GL into the neutral state that uploads and the draw
// rely on. Each call must be paired with restore_state, because SDL's renderer draws with the same
// context.
void save_state(const GlApi& gl, GlState* s) {
  gl.glGetIntegerv(GL_CURRENT_PROGRAM, &s->program);
  // Has to be read before the loop below, which changes the active unit.
  gl.glGetIntegerv(GL_ACTIVE_TEXTURE, &s->active_texture);
  gl.glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s->vertex_array);
  gl.glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &s->unpack_buffer);
  gl.glGetIntegerv(GL_VIEWPORT, s->viewport);
  gl.glGetIntegerv(GL_SCISSOR_BOX, s->scissor);
  gl.glGetBooleanv(GL_COLOR_WRITEMASK, s->colour_mask);
  for (int i = 0; kCapabilities[i]; ++i) {
    s->enabled[i] = gl.glIsEnabled(kCapabilities[i]);
    gl.glDisable(kCapabilities[i]);
  }
  for (int i = 0; i < 6; ++i) gl.glGetIntegerv(kUnpackParams[i], &s->unpack[i]);
  for (uint32_t u = 0; u < kTextureCount; ++u) {
    gl.glActiveTexture(GL_TEXTURE0 + u);
    gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &s->bindings[u]);
  }
  // With an unpack buffer bound, GL would take the mirror pointers given to the upload calls as
  // offsets into that buffer.
  gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  // Mirrors are tightly packed. A leftover row length, skip or byte swap would make GL read the
  // wrong words.
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Starts at 1 because index 0 is the alignment, for which zero is not a legal value.
  for (int i = 1; i < 6; ++i) gl.glPixelStorei(kUnpackParams[i], 0);
  gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void restore_state(const GlApi& gl, const GlState& s) {
  gl.glUseProgram(GLuint(s.program));
  gl.glBindVertexArray(GLuint(s.vertex_array));
  gl.glBindBuffer(GL_PIXEL_UNPACK_BUFFER, GLuint(s.unpack_buffer));
  for (int i = 0; i < 6; ++i) gl.glPixelStorei(kUnpackParams[i], s.unpack[i]);
  // glBindTexture acts on the active unit, so the saved active unit can only be put back after
  // this loop.
  for (uint32_t u = 0; u < kTextureCount; ++u) {
    gl.glActiveTexture(GL_TEXTURE0 + u);
    gl.glBindTexture(GL_TEXTURE_2D, GLuint(s.bindings[u]));
  }
  gl.glActiveTexture(GLenum(s.active_texture));
  gl.glViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
  gl.glScissor(s.scissor[0], s.scissor[1], s.scissor[2], s.scissor[3]);
  gl.glColorMask(s.colour_mask[0], s.colour_mask[1], s.colour_mask[2], s.colour_mask[3]);
  for (int i = 0; kCapabilities[i]; ++i) {
    if (s.enabled[i])
      gl.glEnable(kCapabilities[i]);
    else
      gl.glDisable(kCapabilities[i]);
  }
}

// Returns 0 on failure after printing the log and deleting the shader; otherwise the caller owns
// the shader.
GLuint compile_shader(const GlApi& gl, GLenum type, const char* source) {
  GLuint shader = gl.glCreateShader(type);
  if (!shader) return 0;
  gl.glShaderSource(shader, 1, &source, nullptr);
  gl.glCompileShader(shader);
  GLint ok = GL_FALSE;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  // One byte larger than the length given to GL and zero-filled, so the text is terminated even if
  // GL writes nothing.
  char log[2049] = {};
  gl.glGetShaderInfoLog(shader, 2048, nullptr, log);
  std::printf("[HD_GPU] shader failed: %s\n", log);
  gl.glDeleteShader(shader);
  return 0;
}

// Compiles both shaders before checking either, so that one run reports the errors of both.
// Returns 0 if any step fails.
GLuint build_program(const GlApi& gl) {
  GLuint vs = compile_shader(gl, GL_VERTEX_SHADER, kVertexShader);
  GLuint fs = compile_shader(gl, GL_FRAGMENT_SHADER, kFragmentShader);
  GLuint program = 0;
  if (vs && fs) {
    program = gl.glCreateProgram();
    if (program) {
      gl.glAttachShader(program, vs);
      gl.glAttachShader(program, fs);
      // Output bindings take effect only at link time, so this must come before glLinkProgram.
      gl.glBindFragDataLocation(program, 0, "result");
      gl.glLinkProgram(program);
      GLint ok = GL_FALSE;
      gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
      if (!ok) {
        char log[2049] = {};
        gl.glGetProgramInfoLog(program, 2048, nullptr, log);
        std::printf("[HD_GPU] link failed: %s\n", log);
        gl.glDeleteProgram(program);
        program = 0;
      }
    }
  }
  // A shader attached to a program is only marked for deletion and lives on with it, so this suits
  // both success and failure.
  if (vs) gl.glDeleteShader(vs);
  if (fs) gl.glDeleteShader(fs);
  return program;
}

// Releases plain memory only. GL objects and the SDL target must already be gone, since their
// names are lost with the record. It also works on a partly built record, because free accepts
// null.
void free_record(HdGpuRenderer* gpu) {
  for (DataTexture& t : gpu->textures) std::free(t.mirror);
  std::free(gpu->timings);
  std::free(gpu);
}

// ---- Texture uploads -------------------------------------------------------

GLenum internal_format(uint32_t channels) { return channels == 4 ? GL_RGBA32UI : GL_R32UI; }
// The shader reads through usampler2D, so the textures hold integers, and GL rejects uploads to
// them unless the pixel format is an _INTEGER one.
GLenum pixel_format(uint32_t channels) { return channels == 4 ? GL_RGBA_INTEGER : GL_RED_INTEGER; }

// Makes (or keeps) texture unit at least width x height texels of channels
// words; a new definition starts from a zeroed mirror.
bool ensure_texture(HdGpuRenderer* gpu, uint32_t unit, uint32_t width, uint32_t height,
                    uint32_t channels) {
  DataTexture& t = gpu->textures[unit];
  // The product is formed in 64 bits so that it can't wrap before the test. For a 1,024-wide
  // texture of four channels the word limit is reached at exactly 4,096 rows.
  if (width > uint32_t(gpu->max_texture_size) || height > uint32_t(gpu->max_texture_size) ||
      uint64_t(width) * height * channels > kMaxTextureWords)
    return false;
  // Width and channels must match exactly because they fix where a word lies in the mirror; spare
  // rows do no harm.
  if (t.mirror && t.width == width && t.channels == channels && t.height >= height) return true;
  // The new mirror is obtained before the old one is freed, so on failure the texture and its
  // mirror stay as they were.
  auto* mirror = static_cast<uint32_t*>(std::calloc(size_t(width) * height * channels, 4));
  if (!mirror) return false;
  std::free(t.mirror);
  t.mirror = mirror;
  t.width = width;
  t.height = height;
  t.channels = channels;
  const GlApi& gl = gpu->gl;
  gl.glActiveTexture(GL_TEXTURE0 + unit);
  gl.glBindTexture(GL_TEXTURE_2D, t.name);
  // Integer textures can't be filtered; with linear filtering the texture would be incomplete and
  // the shader would not read its data.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Only level 0 is ever defined, so GL must not expect a mipmap chain.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  // Uploads the zeroed mirror, so that texture and mirror agree from the start and later
  // comparisons can be relied on.
  gl.glTexImage2D(GL_TEXTURE_2D, 0, GLint(internal_format(channels)), GLsizei(width),
                  GLsizei(height), 0, pixel_format(channels), GL_UNSIGNED_INT, mirror);
  gpu->upload_bytes += uint64_t(width) * height * channels * 4;
  return true;
}

// Sends rows [first, end) of a texture from its mirror.
uint64_t send_rows(HdGpuRenderer* gpu, uint32_t unit, uint32_t first, uint32_t end) {
  const DataTexture& t = gpu->textures[unit];
  const GlApi& gl = gpu->gl;
  gl.glActiveTexture(GL_TEXTURE0 + unit);
  gl.glBindTexture(GL_TEXTURE_2D, t.name);
  const size_t row_words = size_t(t.width) * t.channels;
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, GLint(first), GLsizei(t.width), GLsizei(end - first),
                     pixel_format(t.channels), GL_UNSIGNED_INT, t.mirror + first * row_words);
  uint64_t bytes = uint64_t(end - first) * row_words * 4;
  gpu->upload_bytes += bytes;
  return bytes;
}

// Uploads n words of c channels into a 1,024-wide data texture, sending only
// the texture rows that differ from the mirror.
bool upload_data(HdGpuRenderer* gpu, uint32_t unit, const uint32_t* data, size_t n, uint32_t c) {
  // Rounds up, so a last texel that is only partly filled still gets room.
  const size_t texels = (n + c - 1) / c;
  uint32_t height = 1;
  if (texels > 1024) {
    // Heights grow by doubling, so a slowly growing input seldom redefines the texture. 5,000
    // texels step through 2 and 4 to 8 rows, since 4 * 1024 = 4,096 is too few.
    height = 2;
    while (size_t(height) * 1024 < texels) {
      if (height > uint32_t(gpu->max_texture_size)) return false;
      height *= 2;
    }
  }
  // The width of 1,024 is fixed by the shader, which finds element i at column i & 1023 of row i
  // >> 10. With n = 0 this still defines a one-row texture, so the sampler has something valid
  // bound to it.
  if (!ensure_texture(gpu, unit, 1024, height, c)) return false;
  DataTexture& t = gpu->textures[unit];
  const size_t row_words = size_t(1024) * c;
  // Only the rows that the data reaches, which can be fewer than the texture height; rows beyond
  // them keep their old contents.
  const uint32_t rows = uint32_t((n + row_words - 1) / row_words);
  uint32_t run_start = 0;
  bool in_run = false;
  // Runs one step past the last row. There changed stays false, which closes and sends a run that
  // reaches the end. If rows 1 and 2 of 3 differ, the run opens at 1 and the extra step sends [1,
  // 3).
  for (uint32_t row = 0; row <= rows; ++row) {
    bool changed = false;
    if (row < rows) {
      size_t offset = row * row_words;
      // The last row may be short; comparing just the remaining words avoids reading beyond the
      // caller's data.
      size_t words = std::min(row_words, n - offset);
      if (std::memcmp(t.mirror + offset, data + offset, words * 4) != 0) {
        std::memcpy(t.mirror + offset, data + offset, words * 4);
        changed = true;
      }
    }
    if (changed && !in_run) {
      run_start = row;
      in_run = true;
    } else if (!changed && in_run) {
      gpu->job_bytes += send_rows(gpu, unit, run_start, row);
      in_run = false;
    }
  }
  return true;
}

// Sends the runs of dirty rows of a cache texture.
void send_dirty(HdGpuRenderer* gpu, uint32_t unit, const uint8_t* dirty, uint32_t rows) {
  // Neighbouring dirty rows are sent in one call: flags 0,1,1,0,1 give the runs [1, 3) and [4, 5).
  uint32_t row = 0;
  while (row < rows) {
    if (!dirty[row]) {
      ++row;
      continue;
    }
    uint32_t end = row;
    while (end < rows && dirty[end]) ++end;
    gpu->source_bytes += send_rows(gpu, unit, row, end);
    row = end;
  }
}

// Merges the job's new patterns and palettes into the textures that persist between frames.
// Returning false makes hd_gpu_render_frame disable the renderer, which matters because the
// mirrors may by then hold changes that were never sent.
bool upload_cache(HdGpuRenderer* gpu, const HdFrameJob* job) {
  // Both sizes are constant, so these textures are defined once. A later redefinition would empty
  // them while the valid flags still claimed their contents.
  if (!ensure_texture(gpu, kPatterns, 1024, kPatternRows, 1) ||
      !ensure_texture(gpu, kPalettes, HD_PALETTE_COLOURS, HD_PALETTE_ENTRIES, 1))
    return false;
  uint8_t pattern_dirty[kPatternRows] = {};
  uint32_t* patterns = gpu->textures[kPatterns].mirror;
  for (uint32_t i = 0; i < job->new_pattern_count; ++i) {
    uint32_t index = job->new_patterns[i];
    if (index >= HD_PATTERN_ENTRIES) return false;
    uint32_t row = job->pattern_rows[index];
    // Also makes repeated indices harmless: the second one finds the value in place and is
    // skipped.
    if (gpu->pattern_valid[index] && patterns[index] == row) continue;
    patterns[index] = row;
    gpu->pattern_valid[index] = 1;
    // Turns an entry index into its texture row: index 1030 is texel 6 of row 1.
    pattern_dirty[index / 1024] = 1;
  }
  uint8_t palette_dirty[HD_PALETTE_ENTRIES] = {};
  uint32_t* palettes = gpu->textures[kPalettes].mirror;
  for (uint32_t i = 0; i < job->new_palette_count; ++i) {
    uint32_t index = job->new_palettes[i];
    if (index >= HD_PALETTE_ENTRIES) return false;
    uint32_t* row = palettes + size_t(index) * HD_PALETTE_COLOURS;
    // 1,024 bytes are 256 colour words, which is the amount both compared and copied for a
    // palette.
    if (gpu->palette_valid[index] && std::memcmp(row, job->palettes[index], 1024) == 0) continue;
    std::memcpy(row, job->palettes[index], 1024);
    gpu->palette_valid[index] = 1;
    palette_dirty[index] = 1;
  }
  // Sent only after both lists are merged, so several changes in one row cost one upload.
  send_dirty(gpu, kPatterns, pattern_dirty, kPatternRows);
  send_dirty(gpu, kPalettes, palette_dirty, HD_PALETTE_ENTRIES);
  return true;
}

bool upload_job(HdGpuRenderer* gpu, const HdFrameJob* job) {
  // A line record is 20 words, that is five four-channel texels, which is why the shader reads
  // texels y * 5 to y * 5 + 4. The records are read as one continuous array from the first.
  // Operators are single words, each covering eight pixels. The first failing step stops the
  // chain.
  return upload_data(gpu, kRows, job->line_records[0].words, size_t(job->lines) * 20, 4) &&
         upload_data(gpu, kSpans, reinterpret_cast<const uint32_t*>(job->spans),
                     size_t(job->span_count) * 4, 4) &&
         upload_data(gpu, kOperators, job->operators, size_t(job->lines) * HD_OPERATOR_WORDS, 1) &&
         upload_cache(gpu, job);
}

// ---- Timer queries ---------------------------------------------------------

void collect_set(HdGpuRenderer* gpu, uint32_t set) {
  // Reads a set's results if they are ready and never waits for them. If they are not, the set
  // stays pending and the caller must leave it alone.
  if (!gpu->query_pending[set]) return;
  const GlApi& gl = gpu->gl;
  const GLuint* q = &gpu->queries[set * 3];
  GLint available = 0;
  // Asking about the last timestamp is enough, because the three were issued in order. Fetching a
  // result that isn't ready would stall the CPU.
  gl.glGetQueryObjectiv(q[2], GL_QUERY_RESULT_AVAILABLE, &available);
  if (!available) return;
  GLuint64 t[3] = {};
  for (int i = 0; i < 3; ++i) gl.glGetQueryObjectui64v(q[i], GL_QUERY_RESULT, &t[i]);
  gpu->query_pending[set] = 0;
  // Timestamps out of order would make the unsigned differences wrap to huge values, so the sample
  // is dropped. The set has already been released for reuse.
  if (!(t[0] <= t[1] && t[1] <= t[2])) return;
  gpu->gpu_upload_ns += t[1] - t[0];
  gpu->gpu_draw_ns += t[2] - t[1];
  gpu->gpu_samples += 1;
  // Once the table is full, further frames still count in the totals but get no row of their own.
  if (gpu->timings && gpu->timing_count < kMaxTimings) {
    const QueryRecord& r = gpu->query_records[set];
    gpu->timings[gpu->timing_count++] = {r.sequence, t[1] - t[0], t[2] - t[1], r.upload_bytes,
                                         r.cpu_ticks,  r.scale,      r.width,      r.height};
  }
}

// ---- Target ----------------------------------------------------------------

bool ensure_target(HdGpuRenderer* gpu, uint32_t width, uint32_t height, uint32_t scale) {
  // The products stay small because job_acceptable has already bounded the width, the lines and
  // the scale.
  const uint32_t req_w = width * scale, req_h = height * scale;
  if (gpu->target && gpu->requested_width == req_w && gpu->requested_height == req_h) return true;
  const uint32_t max_side = uint32_t(gpu->max_texture_size);
  // Rounding up means that a side never reaches zero: 5 becomes 3, and 1 stays 1.
  auto halve = [](uint32_t v) { return (v + 1) / 2; };
  uint32_t w = req_w, h = req_h;
  // Halving both sides roughly keeps the aspect ratio. With a limit of 16,384, a 320x224 frame at
  // scale 64 asks for 20,480x14,336 and gets 10,240x7,168, about 294 million bytes.
  while (std::max(w, h) > max_side || uint64_t(w) * h * 4 > kMaxTargetBytes) {
    w = halve(w);
    h = halve(h);
  }
  SDL_Texture* texture = nullptr;
  // Allocation can fail even within the limits, so smaller sizes are tried down to 1x1 before
  // giving up.
  for (;;) {
    texture = SDL_CreateTexture(gpu->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET,
                                int(w), int(h));
    if (texture || (w == 1 && h == 1)) break;
    w = halve(w);
    h = halve(h);
  }
  if (!texture) return false;
  // The target is a finished picture, so copying it must not blend by its alpha channel.
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
  SDL_SetTextureScaleMode(texture, SDL_ScaleModeNearest);
  // The old target is destroyed only once the new one exists, so a failed call leaves it usable.
  if (gpu->target) SDL_DestroyTexture(gpu->target);
  gpu->target = texture;
  gpu->target_width = w;
  gpu->target_height = h;
  gpu->requested_width = req_w;
  gpu->requested_height = req_h;
  gpu->target_bytes = uint64_t(w) * h * 4;
  // The new texture holds no picture yet, so the next frame must be drawn even if its sequence is
  // unchanged.
  gpu->cached_valid = 0;
  std::printf("[HD_GPU] target requested=%ux%u allocated=%ux%u scale=%u bytes=%llu admitted=%s\n",
              req_w, req_h, w, h, scale, static_cast<unsigned long long>(gpu->target_bytes),
              (w == req_w && h == req_h) ? "full" : "reduced");
  return true;
}

// Guards the array sizes and arithmetic of everything that follows. Only a fully captured job
// passes, with lines equal to lines_done, and the record check comes last so that it runs only on
// counts already within their limits.
bool job_acceptable(const HdFrameJob* job, uint32_t scale) {
  return job && job->valid && scale >= 1 && scale <= 64 && job->width >= 1 &&
         job->width <= HD_MAX_WIDTH && job->lines >= 1 && job->lines <= HD_MAX_LINES &&
         job->lines == job->lines_done && job->span_count <= HD_MAX_SPANS &&
         job->new_pattern_count <= HD_PATTERN_ENTRIES &&
         job->new_palette_count <= HD_PALETTE_ENTRIES && hd_job_records_valid(job);
}

// Compares the target with the CPU composition and optionally saves it.
void verify_frame(HdGpuRenderer* gpu, const HdFrameJob* job) {
  unsigned long long at = 0;
  // Frames count from 1 here, because hd_gpu_render_frame increments the counter before this call.
  // "1" therefore checks the first drawn frame and "0" never matches; frames answered from the
  // cache are not counted.
  if (!parse_decimal(std::getenv("GENESIS_HD_VERIFY_AT"), &at) || at != gpu->frames) return;
  const uint32_t tw = gpu->target_width, th = gpu->target_height;
  std::vector<uint32_t> cpu(size_t(job->width) * job->lines);
  std::vector<uint32_t> gpu_pixels(size_t(tw) * th);
  if (!compose_captured_line(job, cpu.data(), job->width) ||
      !hd_gpu_read_target(gpu, gpu_pixels.data(), tw * 4)) {
    std::printf("[HD_VERIFY] failed to obtain qualification readback\n");
    return;
  }
  unsigned long long mismatches = 0;
  uint32_t first_u = 0, first_v = 0, expected = 0, actual = 0;
  for (uint32_t v = 0; v < th; ++v) {
    // Uses the same integer scaling as the shader, so an exact comparison is possible. With a
    // width of 320 and a target width of 960, output column 5 maps to 5 * 320 / 960 = 1.
    const uint32_t* cpu_row = &cpu[size_t(uint64_t(v) * job->lines / th) * job->width];
    for (uint32_t u = 0; u < tw; ++u) {
      uint32_t want = cpu_row[uint64_t(u) * job->width / tw];
      uint32_t got = gpu_pixels[size_t(v) * tw + u];
      if (want == got) continue;
      if (!mismatches) {
        first_u = u;
        first_v = v;
        expected = want;
        actual = got;
      }
      ++mismatches;
    }
  }
  std::printf(
      "[HD_VERIFY] frame=%llu serial=%llu output=%ux%u pixels=%llu mismatches=%llu first=%u,%u "
      "expected=%08x actual=%08x\n",
      static_cast<unsigned long long>(gpu->frames), static_cast<unsigned long long>(job->sequence),
      tw, th, static_cast<unsigned long long>(uint64_t(tw) * th), mismatches, first_u, first_v,
      expected, actual);
  // The capture is written for the verified frame whether or not mismatches were found.
  const char* path = std::getenv("GENESIS_HD_CAPTURE");
  std::string reason;
  if (path && *path && !png_write_rgb(path, gpu_pixels.data(), tw, th, &reason))
    say_output_refused("GENESIS_HD_CAPTURE", path, reason.c_str());
}

}  // namespace

// ---- Interface -------------------------------------------------------------

uint32_t hd_resolve_internal_scale(uint32_t requested) {
  // The argument is the starting point and GENESIS_INTERNAL_SCALE overrides it, but only with a
  // whole number from 1 to 64. A request of 100 with the variable unset gives 1; a request of 3
  // with the variable "80" stays 3.
  uint32_t scale = (requested >= 1 && requested <= 64) ? requested : 1;
  unsigned long long v = 0;
  if (parse_decimal(std::getenv("GENESIS_INTERNAL_SCALE"), &v) && v >= 1 && v <= 64)
    scale = uint32_t(v);
  return scale;
}

SDL_Renderer* hd_create_renderer(SDL_Window* window, uint32_t flags, uint32_t scale) {
  // The returned string belongs to SDL and may not survive the hint being changed below, so it is
  // copied first.
  const char* hint = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  char* kept = nullptr;
  if (hint) {
    kept = SDL_strdup(hint);
    // Without a copy the hint could not be put back, so it is left alone and the renderer is
    // created as usual.
    if (!kept) return SDL_CreateRenderer(window, -1, flags);
  }
  SDL_Renderer* renderer = nullptr;
  // OpenGL is asked for only when HD output is wanted and the user has not chosen a driver through
  // SDL_RENDER_DRIVER. If a higher-priority hint is in force, setting it fails and the ordinary
  // creation below is used.
  if ((scale > 1 || env_set("GENESIS_INTERNAL_SCALE")) && !env_set("SDL_RENDER_DRIVER") &&
      SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "opengl", SDL_HINT_DEFAULT)) {
    renderer = SDL_CreateRenderer(window, -1, flags);
    // Put back before the fallback below, so that a second attempt and later renderers follow the
    // original choice.
    if (kept)
      SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, kept, SDL_HINT_DEFAULT);
    else
      SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
  }
  SDL_free(kept);
  if (renderer) return renderer;
  return SDL_CreateRenderer(window, -1, flags);
}

// Returns null whenever the renderer or the driver can't support HD drawing. The GL state is
// restored before returning, so SDL can go on using the renderer either way.
HdGpuRenderer* hd_gpu_create(SDL_Renderer* renderer, SDL_Texture* texture) {
  if (!renderer || !texture) return nullptr;
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(renderer, &info) != 0 || !info.name ||
      std::strcmp(info.name, "opengl") != 0 || !(info.flags & SDL_RENDERER_TARGETTEXTURE))
    return nullptr;
  // Confirms that this renderer's textures can be reached through GL; the bind itself is undone at
  // once.
  if (SDL_GL_BindTexture(texture, nullptr, nullptr) != 0) return nullptr;
  SDL_GL_UnbindTexture(texture);

  auto* gpu = static_cast<HdGpuRenderer*>(std::calloc(1, sizeof(HdGpuRenderer)));
  if (!gpu) return nullptr;
  gpu->renderer = renderer;
  if (!load_entry_points(&gpu->gl)) {
    free_record(gpu);
    return nullptr;
  }
  gpu->context = SDL_GL_GetCurrentContext();
  const GlApi& gl = gpu->gl;

  const char* version = reinterpret_cast<const char*>(gl.glGetString(GL_VERSION));
  int major = 0, minor = 0;
  GLint max_size = 0, units = 0;
  gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  gl.glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
  // The version text must begin with "major.minor", so OpenGL ES strings, which start with words,
  // are refused. GL 3.0 brings GLSL 130 and integer textures, the data textures are 1,024 texels
  // wide, and five units are needed at the same time.
  if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2 || major < 3 ||
      max_size < 1024 || units < 5) {
    free_record(gpu);
    return nullptr;
  }
  gpu->max_texture_size = max_size;

  GlState state;
  save_state(gl, &state);
  gpu->program = build_program(gl);
  if (gpu->program) {
    GLuint names[kTextureCount];
    gl.glGenTextures(GLsizei(kTextureCount), names);
    for (uint32_t u = 0; u < kTextureCount; ++u) gpu->textures[u].name = names[u];
    gl.glGenVertexArrays(1, &gpu->vertex_array);
  }
  restore_state(gl, state);
  // Textures and the vertex array are generated only once the program exists, so there are no GL
  // names to delete here.
  if (!gpu->program) {
    free_record(gpu);
    return nullptr;
  }

  // Timestamp queries are core from GL 3.3 and an extension before that. The version is tested as
  // well as the pointers, because a lookup can return an address for a function the driver doesn't
  // support.
  const bool timer_ext = major > 3 || (major == 3 && minor >= 3) ||
                         SDL_GL_ExtensionSupported("GL_ARB_timer_query");
  if (timer_ext && gl.glGenQueries && gl.glDeleteQueries && gl.glQueryCounter &&
      gl.glGetQueryObjectiv && gl.glGetQueryObjectui64v) {
    gpu->timestamps = 1;
    gl.glGenQueries(GLsizei(kQuerySets * 3), gpu->queries);
  }
  if (const char* path = std::getenv("GENESIS_HD_TIMINGS"); path && *path) {
    // A file the timings could not be written to at the end is refused now,
    // and none are kept.
    char reason[kFileReasonBytes];
    describe_output_problem(path, "GENESIS_HD_TIMINGS", kHdTimingsKind, reason, sizeof(reason));
    if (reason[0])
      say_output_refused("GENESIS_HD_TIMINGS", path, reason);
    else
      gpu->timings = static_cast<HdTiming*>(std::calloc(kMaxTimings, sizeof(HdTiming)));
  }

  std::printf("[HD_GPU] backend=opengl version=%s max_texture=%u timestamps=%d\n", version,
              uint32_t(gpu->max_texture_size), int(gpu->timestamps));
  return gpu;
}

// Returns the target holding the composed frame, or null when the caller has to show the native
// picture instead. The target stays owned by the renderer record and is replaced when the
// requested size changes.
SDL_Texture* hd_gpu_render_frame(HdGpuRenderer* gpu, const HdFrameJob* job, uint32_t scale) {
  if (!gpu || gpu->disabled || !job_acceptable(job, scale)) return nullptr;
  if (SDL_GL_GetCurrentContext() != gpu->context) {
    gpu->disabled = 1;
    std::printf("[HD_GPU] context changed; native fallback\n");
    return nullptr;
  }
  // Must come before the cache test, because a new target clears cached_valid. A failure here does
  // not disable the renderer, so a later frame can try again.
  if (!ensure_target(gpu, job->width, job->lines, scale)) return nullptr;
  if (gpu->cached_valid && gpu->cached_sequence == job->sequence) return gpu->target;

  const uint64_t start_ticks = SDL_GetPerformanceCounter();
  SDL_Texture* previous = SDL_GetRenderTarget(gpu->renderer);
  if (SDL_SetRenderTarget(gpu->renderer, gpu->target) != 0) return nullptr;
  // SDL queues its commands. They have to reach GL before the direct calls below, or earlier
  // drawing could land after them or in the wrong target.
  if (SDL_RenderFlush(gpu->renderer) != 0) {
    SDL_SetRenderTarget(gpu->renderer, previous);
    return nullptr;
  }
  const GlApi& gl = gpu->gl;
  const uint64_t bytes_before = gpu->upload_bytes;

  uint32_t set = 0;
  bool timed = false;
  if (gpu->timestamps) {
    set = gpu->query_frame % kQuerySets;
    // Advances even when the frame goes untimed, so the next frame tries the next set.
    gpu->query_frame += 1;
    collect_set(gpu, set);
    // If the results from eight frames ago are still not ready, this frame is drawn without timing
    // rather than waiting for them.
    if (!gpu->query_pending[set]) {
      timed = true;
      gl.glQueryCounter(gpu->queries[set * 3], GL_TIMESTAMP);
    }
  }

  GlState state;
  save_state(gl, &state);
  // Clears errors left by earlier GL work, so that the check after the draw reports only what
  // happened here.
  while (gl.glGetError() != GL_NO_ERROR) {
  }
  bool ok = upload_job(gpu, job);
  if (ok) {
    gl.glUseProgram(gpu->program);
    gl.glBindVertexArray(gpu->vertex_array);
    // Upload steps bind a texture only when they send something, and restore_state put back other
    // bindings after the last frame, so all units are bound again here.
    for (uint32_t u = 0; u < kTextureCount; ++u) {
      gl.glActiveTexture(GL_TEXTURE0 + u);
      gl.glBindTexture(GL_TEXTURE_2D, gpu->textures[u].name);
      gl.glUniform1i(gl.glGetUniformLocation(gpu->program, kSamplerNames[u]), GLint(u));
    }
    // The shader maps an output pixel to its source with o.x * native_size.x / output_size.x, so a
    // reduced target needs no separate handling.
    gl.glUniform2i(gl.glGetUniformLocation(gpu->program, "native_size"), GLint(job->width),
                   GLint(job->lines));
    gl.glUniform2i(gl.glGetUniformLocation(gpu->program, "output_size"),
                   GLint(gpu->target_width), GLint(gpu->target_height));
    gl.glViewport(0, 0, GLsizei(gpu->target_width), GLsizei(gpu->target_height));
    if (timed) gl.glQueryCounter(gpu->queries[set * 3 + 1], GL_TIMESTAMP);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    if (timed) gl.glQueryCounter(gpu->queries[set * 3 + 2], GL_TIMESTAMP);
    // Nothing is checked between the uploads and the draw, so an error from either shows up here.
    GLenum error = gl.glGetError();
    if (error != GL_NO_ERROR) {
      std::printf("[HD_GPU] draw error=0x%x; native fallback\n", error);
      ok = false;
    }
  }
  // GL state goes back before SDL switches targets, so that SDL finds the context as it left it.
  restore_state(gl, state);
  const bool target_restored = SDL_SetRenderTarget(gpu->renderer, previous) == 0;
  const uint64_t ticks = SDL_GetPerformanceCounter() - start_ticks;
  gpu->cpu_ticks += ticks;
  // After a failure the mirrors may no longer match the textures, so the renderer is given up for
  // good rather than retried.
  if (!ok || !target_restored) {
    gpu->disabled = 1;
    return nullptr;
  }
  gpu->cached_valid = 1;
  gpu->cached_sequence = job->sequence;
  gpu->frames += 1;
  gpu->last_scale = scale;
  gpu->last_width = gpu->target_width;
  gpu->last_height = gpu->target_height;
  // Marked pending only after success. A frame that failed during upload never issued its other
  // two timestamps, and reading them would be meaningless.
  if (timed) {
    gpu->query_pending[set] = 1;
    gpu->query_records[set] = {job->sequence, gpu->upload_bytes - bytes_before, ticks, scale,
                               gpu->target_width, gpu->target_height};
  }
  verify_frame(gpu, job);
  return gpu->target;
}

int hd_gpu_read_target(HdGpuRenderer* gpu, uint32_t* pixels, uint32_t pitch) {
  // pitch is in bytes; it must hold a full row of the allocated width, and it must fit the signed
  // int that SDL takes.
  if (!gpu || !gpu->target || !pixels || pitch < gpu->target_width * 4 || pitch >= 0x80000000u)
    return 0;
  SDL_Texture* previous = SDL_GetRenderTarget(gpu->renderer);
  if (SDL_SetRenderTarget(gpu->renderer, gpu->target) != 0) return 0;
  const bool ok = SDL_RenderReadPixels(gpu->renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels,
                                       int(pitch)) == 0;
  // The previous target is put back whether or not the read succeeded.
  SDL_SetRenderTarget(gpu->renderer, previous);
  return ok ? 1 : 0;
}

// Call this while the SDL renderer still exists, because destroying a renderer also destroys its
// textures and the target is released here.
void hd_gpu_destroy(HdGpuRenderer* gpu) {
  if (!gpu) return;
  const GlApi& gl = gpu->gl;
  // In another context the same numbers could name someone else's objects, so without the right
  // context the GL objects are not deleted.
  if (SDL_GL_GetCurrentContext() == gpu->context) {
    if (gpu->timestamps) {
      // A last chance to pick up finished timings, so it has to come before the queries are
      // deleted. Sets that are still not ready are dropped without waiting.
      for (uint32_t s = 0; s < kQuerySets; ++s) collect_set(gpu, s);
      gl.glDeleteQueries(GLsizei(kQuerySets * 3), gpu->queries);
    }
    for (DataTexture& t : gpu->textures) gl.glDeleteTextures(1, &t.name);
    gl.glDeleteVertexArrays(1, &gpu->vertex_array);
    gl.glDeleteProgram(gpu->program);
  }
  const char* path = std::getenv("GENESIS_HD_TIMINGS");
  OutputLog timings;
  // The file is opened only now, at the end, and only if the check at creation led to a timings
  // table.
  if (path && *path && gpu->timings && output_log_open(&timings, path, "GENESIS_HD_TIMINGS", kHdTimingsKind)) {
    output_log_write(&timings, kHdTimingsHeader, std::strlen(kHdTimingsHeader));
    // Also stops as soon as the log has no open file.
    for (uint32_t i = 0; i < gpu->timing_count && timings.file; ++i) {
      const HdTiming& t = gpu->timings[i];
      // The casts match the %llu conversions, and the arguments follow the column order, which
      // differs from the order of the fields when collect_set fills an HdTiming.
      output_log_printf(&timings, kHdTimingsRow, static_cast<unsigned long long>(t.frame), t.scale, t.width,
                        t.height, static_cast<unsigned long long>(t.gpu_upload_ns),
                        static_cast<unsigned long long>(t.gpu_draw_ns),
                        static_cast<unsigned long long>(t.upload_bytes),
                        static_cast<unsigned long long>(t.cpu_prepare_ticks));
    }
    output_log_close(&timings);
  }
  std::printf(
      "[HD_GPU] frames=%llu upload_bytes=%llu source_bytes=%llu job_bytes=%llu gpu_samples=%llu "
      "gpu_upload_ns=%llu gpu_draw_ns=%llu cpu_ticks=%llu target=%ux%u bytes=%llu\n",
      static_cast<unsigned long long>(gpu->frames),
      static_cast<unsigned long long>(gpu->upload_bytes),
      static_cast<unsigned long long>(gpu->source_bytes),
      static_cast<unsigned long long>(gpu->job_bytes),
      static_cast<unsigned long long>(gpu->gpu_samples),
      static_cast<unsigned long long>(gpu->gpu_upload_ns),
      static_cast<unsigned long long>(gpu->gpu_draw_ns),
      static_cast<unsigned long long>(gpu->cpu_ticks), gpu->last_width, gpu->last_height,
      static_cast<unsigned long long>(gpu->target_bytes));
  if (gpu->target) SDL_DestroyTexture(gpu->target);
  free_record(gpu);
}
