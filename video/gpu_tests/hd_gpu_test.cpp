// The HD GPU renderer under a real OpenGL driver (Mesa's software renderer
// under Xvfb): the GPU picture equals the CPU composition at several scales,
// the verification mode reports it, and every failure gives the native
// picture. Skipped when no OpenGL renderer can be made.
#include <SDL2/SDL.h>
#include <SDL2/SDL_opengl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "video/hd_gpu.h"
#include "video/hd_gpu_png.h"
#include "video/tests/hd_scenes.h"

using namespace vdp_test;

// ---- GL entry point interposer ---------------------------------------------
// The renderer looks its entry points up through SDL_GL_GetProcAddress; this
// definition in the test program stands in front of SDL's to withhold one
// entry point or wrap a few.
namespace fake_gl {
std::string withheld;        // entry point reported missing
GLint max_texture_size = 0;  // reported instead of the driver's, when set
bool fail_next_draw = false; // the draw leaves an error behind
// Handed out once by `get_error` in place of the driver's own error, then cleared, as a GL error
// flag is.
GLenum pending_error = GL_NO_ERROR;

using GetIntegerv = void(APIENTRY*)(GLenum, GLint*);
using GetError = GLenum(APIENTRY*)(void);
using DrawArrays = void(APIENTRY*)(GLenum, GLint, GLsizei);
// Filled when the matching entry point is looked up, so a wrapper has its driver function before a
// caller can hold the wrapper.
GetIntegerv real_get_integerv;
GetError real_get_error;
DrawArrays real_draw_arrays;

void APIENTRY get_integerv(GLenum name, GLint* value) {
  real_get_integerv(name, value);
  // The driver has already answered, so other queries pass through unchanged, and a limit of 0
  // keeps the driver's value.
  if (name == GL_MAX_TEXTURE_SIZE && max_texture_size) *value = max_texture_size;
}
GLenum APIENTRY get_error() {
  // The planted error goes first; one the driver holds stays there for the next call.
  if (pending_error != GL_NO_ERROR) {
    GLenum e = pending_error;
    pending_error = GL_NO_ERROR;
    return e;
  }
  return real_get_error();
}
void APIENTRY draw_arrays(GLenum mode, GLint first, GLsizei count) {
  // The draw really takes place and only its error is made up. The flag clears itself, so a single
  // draw fails.
  real_draw_arrays(mode, first, count);
  if (fail_next_draw) {
    fail_next_draw = false;
    pending_error = GL_INVALID_OPERATION;
  }
}
}  // namespace fake_gl

// The dynamic linker finds the program's own definition before the one in SDL's shared library, so
// the name and C linkage must stay exactly SDL's.
extern "C" void* SDL_GL_GetProcAddress(const char* proc) {
  using Lookup = void* (*)(const char*);
  // `RTLD_NEXT` skips this definition and finds SDL's; calling the function by its name here would
  // recurse without end.
  static Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "SDL_GL_GetProcAddress"));
  if (!real || !proc || fake_gl::withheld == proc) return nullptr;
  void* p = real(proc);
  if (!p) return p;
  const std::string name = proc;
  // For the three wrapped names the driver's pointer is stored before the wrapper is returned. Any
  // other name gets the driver's pointer itself.
  if (name == "glGetIntegerv") {
    fake_gl::real_get_integerv = reinterpret_cast<fake_gl::GetIntegerv>(p);
    return reinterpret_cast<void*>(&fake_gl::get_integerv);
  }
  if (name == "glGetError") {
    fake_gl::real_get_error = reinterpret_cast<fake_gl::GetError>(p);
    return reinterpret_cast<void*>(&fake_gl::get_error);
  }
  if (name == "glDrawArrays") {
    fake_gl::real_draw_arrays = reinterpret_cast<fake_gl::DrawArrays>(p);
    return reinterpret_cast<void*>(&fake_gl::draw_arrays);
  }
  return p;
}

namespace {

// One hidden window with SDL's OpenGL renderer for the whole program.
struct Display {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* picture = nullptr;
  // The reason shown when the tests are skipped.
  std::string why;

  Display() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      why = SDL_GetError();
      return;
    }
    window = SDL_CreateWindow("hd", 0, 0, 320, 224, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!window) {
      why = SDL_GetError();
      return;
    }
    renderer = hd_create_renderer(window, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE, 2);
    SDL_RendererInfo info{};
    // SDL may give a renderer of another kind, on which these tests mean nothing. `picture` then
    // stays null and the reason names the renderer found.
    if (!renderer || SDL_GetRendererInfo(renderer, &info) != 0 || std::strcmp(info.name, "opengl") != 0) {
      why = renderer ? std::string("renderer ") + info.name : SDL_GetError();
      return;
    }
    picture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 320, 224);
    if (!picture) why = SDL_GetError();
  }
  // The picture is the last thing the constructor makes, so having it means the window and an
  // OpenGL renderer exist too.
  bool ready() const { return picture != nullptr; }
};

Display& display() {
  static Display* d = new Display();  // lives until exit, like the SDL state
  return *d;
}

// A captured scene held for the test.
struct CapturedScene {
  HdScene scene;
  std::vector<uint32_t> native;
  const HdFrameJob* job = nullptr;
  explicit CapturedScene(HdScene s) : scene(std::move(s)) {
    // Capture goes on before the render, so the job acquired afterwards describes the same frame
    // as `native`. The job may be null, which tests check where they read it themselves.
    hd_capture_enable(1);
    native = render_scene(scene);
    job = hd_job_acquire();
  }
  ~CapturedScene() { hd_job_release(job); }
};

// Gives each test a renderer of its own on the shared display. The fakes and environment variables
// are global to the process, so they are put back after every test, and a test that destroys `gpu`
// itself must set it to null or make a new one, or `TearDown` destroys it a second time.
class Gpu : public ::testing::Test {
 protected:
  HdGpuRenderer* gpu = nullptr;

  void SetUp() override {
    // A skip here keeps the test body from running, but `TearDown` still runs, hence its check of
    // `gpu`.
    if (!display().ready()) GTEST_SKIP() << "no OpenGL renderer: " << display().why;
    hd_capture_enable(1);
  }
  void TearDown() override {
    if (gpu) hd_gpu_destroy(gpu);
    hd_capture_enable(0);
    fake_gl::withheld.clear();
    fake_gl::max_texture_size = 0;
    fake_gl::fail_next_draw = false;
    fake_gl::pending_error = GL_NO_ERROR;
    unsetenv("GENESIS_HD_VERIFY_AT");
    unsetenv("GENESIS_HD_CAPTURE");
    unsetenv("GENESIS_HD_TIMINGS");
  }
  // Keeps the renderer in `gpu`, so that `TearDown` frees it even when an ASSERT leaves the test
  // early. Tests that set environment variables, a texture limit or a withheld entry point do so
  // before this call.
  HdGpuRenderer* create() {
    gpu = hd_gpu_create(display().renderer, display().picture);
    return gpu;
  }
  // Counts target pixels that differ from the CPU composition.
  uint64_t mismatches(const HdFrameJob* job, SDL_Texture* texture) {
    // The texture gives only the size; the pixels come from the renderer's current target, so
    // `texture` must be the one it rendered last.
    int tw = 0, th = 0;
    SDL_QueryTexture(texture, nullptr, nullptr, &tw, &th);
    std::vector<uint32_t> gpu_pixels(size_t(tw) * size_t(th));
    std::vector<uint32_t> cpu(size_t(job->width) * job->lines);
    // EXPECT and not ASSERT, which returns without a value and so does not compile in a function
    // that returns a count.
    EXPECT_EQ(hd_gpu_read_target(gpu, gpu_pixels.data(), uint32_t(tw) * 4), 1);
    EXPECT_EQ(compose_captured_line(job, cpu.data(), job->width), 1);
    uint64_t bad = 0;
    for (int v = 0; v < th; ++v)
      for (int u = 0; u < tw; ++u) {
        // Nearest source pixel by integer division: for a job 320 wide and a target 640 wide,
        // column 5 reads 5 * 320 / 640 = 2. It works from the real target size, so it also holds
        // for a target smaller than the scale asked for.
        uint32_t want = cpu[size_t(uint64_t(v) * job->lines / uint32_t(th)) * job->width +
                            size_t(uint64_t(u) * job->width / uint32_t(tw))];
        bad += gpu_pixels[size_t(v) * size_t(tw) + size_t(u)] != want;
      }
    return bad;
  }
};

// A file that cannot be opened gives an empty text, which the callers' checks of the content then
// report.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(Gpu, MatchesTheCpuCompositionAtScalesOneToThree) {
  ASSERT_NE(create(), nullptr);
  for (HdScene& s : hd_scenes()) {
    // Lives for one pass of the loop, so its job is released before the next scene is captured.
    CapturedScene c(std::move(s));
    ASSERT_NE(c.job, nullptr) << c.scene.name;
    for (uint32_t scale = 1; scale <= 3; ++scale) {
      SCOPED_TRACE(c.scene.name + " scale " + std::to_string(scale));
      SDL_Texture* t = hd_gpu_render_frame(gpu, c.job, scale);
      ASSERT_NE(t, nullptr);
      int tw = 0, th = 0;
      SDL_QueryTexture(t, nullptr, nullptr, &tw, &th);
      EXPECT_EQ(uint32_t(tw), c.job->width * scale);
      EXPECT_EQ(uint32_t(th), c.job->lines * scale);
      EXPECT_EQ(mismatches(c.job, t), 0u);
      if (scale == 3) {  // for a person to look at
        std::vector<uint32_t> pixels(size_t(tw) * size_t(th));
        ASSERT_EQ(hd_gpu_read_target(gpu, pixels.data(), uint32_t(tw) * 4), 1);
        std::string path = std::string(SARVO_BUILD_DIR) + "/video_hd_" + c.scene.name + "_scale3.png";
        EXPECT_TRUE(png_write_rgb(path, pixels.data(), uint32_t(tw), uint32_t(th))) << path;
      }
    }
    // At scale 1 the GPU picture is the native picture itself.
    ASSERT_NE(hd_gpu_render_frame(gpu, c.job, 1), nullptr);
    // Rows are packed at the job's width in both buffers, so the vectors compare whole. This ties
    // the GPU picture to the line renderer's own output, where `mismatches` ties it to the CPU
    // composition.
    std::vector<uint32_t> pixels(c.native.size());
    ASSERT_EQ(hd_gpu_read_target(gpu, pixels.data(), c.job->width * 4), 1);
    EXPECT_EQ(pixels, c.native) << c.scene.name;
  }
}

// The verification mode compares the frame it is asked for and saves it.
TEST_F(Gpu, VerificationModeReportsNoMismatchAndSavesThePicture) {
  TestTempDir dir("hd-verify");
  const std::string png = dir.file("verified.png");
  // Frames count from 1: with 2, the first render must print no report and the second must print
  // one.
  setenv("GENESIS_HD_VERIFY_AT", "2", 1);
  setenv("GENESIS_HD_CAPTURE", png.c_str(), 1);
  ASSERT_NE(create(), nullptr);
  CapturedScene first(mixed_hd_scene());
  testing::internal::CaptureStdout();
  EXPECT_NE(hd_gpu_render_frame(gpu, first.job, 3), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("[HD_VERIFY]"), std::string::npos) << "frame 1 is not the one asked for";
  // `first` still holds its job here, so two jobs are held at once.
  CapturedScene second(reference_hd_scene());
  testing::internal::CaptureStdout();
  EXPECT_NE(hd_gpu_render_frame(gpu, second.job, 3), nullptr);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[HD_VERIFY] frame=2 serial="), std::string::npos) << out;
  // 320 x 224 at scale 3 is 960 x 672, which makes 645120 pixels. The zeros after the count are
  // what a report without a mismatch carries.
  EXPECT_NE(out.find(" output=960x672 pixels=645120 mismatches=0 first=0,0 expected=00000000 actual=00000000"),
            std::string::npos)
      << out;
  std::string bytes = read_file(png);
  // The bare RGB data takes 1935360 bytes, so this holds only while the writer does not shrink the
  // pixels.
  ASSERT_GT(bytes.size(), 960u * 672u * 3u);
  EXPECT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
}

// More overlapping sprite spans than the look-back of 15 that an earlier
// design had: the pixel comes from the first span of 20.
TEST_F(Gpu, SpriteLookBackHasNoLimit) {
  // Made by hand, since the test needs an exact stack of spans: 20 on the same eight pixels, with
  // only the first one visible.
  auto job = std::make_unique<HdFrameJob>();
  job->valid = 1;
  job->width = 64;
  job->lines = job->lines_done = 2;
  job->pattern_rows[0] = 0;
  // Eight pixels of four bits, each of value 7; row 0 above is all zeros, which is transparent.
  job->pattern_rows[1] = 0x77777777u;
  job->new_patterns[0] = 0;
  job->new_patterns[1] = 1;
  job->new_pattern_count = 2;
  // Entry c is the grey with c in every channel, so a composed pixel tells which palette entry it
  // came from.
  for (uint32_t c = 0; c < 256; ++c) job->palettes[0][c] = 0xFF000000u | c * 0x010101u;
  job->new_palette_count = 1;
  for (uint32_t y = 0; y < 2; ++y) {
    uint32_t* w = job->line_records[y].words;
    // Both lines use the same 20 spans, numbers 0 to 19.
    w[HD_LINE_WIDTH] = w[HD_LINE_ACTIVE_WIDTH] = 64;
    w[HD_LINE_BACKDROP] = w[HD_LINE_OUTSIDE] = 2;
    w[HD_LINE_DISPLAY] = 1;
    w[HD_LINE_FIRST_SPRITE] = 0;
    w[HD_LINE_COUNT_SPRITE] = 20;
    w[HD_LINE_OPERATORS] = y * 64;
  }
  for (uint32_t i = 0; i < 20; ++i) {
    HdSpan& s = job->spans[i];
    // With a count of 8, each span covers x 10 to 17.
    s.x = 10;
    s.pattern = i == 0 ? 1 : 0;  // only the first span has visible pixels
    s.count = 8;
    s.colour_base = 16;
    s.mask = 0xFF;
  }
  job->span_count = 20;
  job->sequence = 1;
  ASSERT_NE(create(), nullptr);
  SDL_Texture* t = hd_gpu_render_frame(gpu, job.get(), 2);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(mismatches(job.get(), t), 0u);
  std::vector<uint32_t> cpu(128);
  ASSERT_EQ(compose_captured_line(job.get(), cpu.data(), 64), 1);
  // x 12 lies within the spans; pixel value 7 plus colour base 16 gives entry 23. The check is
  // needed because `mismatches` would also be 0 if the CPU and the GPU were wrong in the same way.
  EXPECT_EQ(cpu[12], 0xFF000000u | 23u * 0x010101u);
}

TEST_F(Gpu, SameJobIsDrawnOnce) {
  ASSERT_NE(create(), nullptr);
  CapturedScene c(reference_hd_scene());
  SDL_Texture* a = hd_gpu_render_frame(gpu, c.job, 2);
  SDL_Texture* b = hd_gpu_render_frame(gpu, c.job, 2);
  ASSERT_NE(a, nullptr);
  // Equal textures alone do not prove a single draw, as a second one could reuse the target; the
  // frame count printed on destruction does.
  EXPECT_EQ(a, b);
  testing::internal::CaptureStdout();
  hd_gpu_destroy(gpu);
  // Keeps `TearDown` from destroying it again.
  gpu = nullptr;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[HD_GPU] frames=1 "), std::string::npos) << out;
  // 640 x 448 pixels of 4 bytes are 1146880 bytes.
  EXPECT_NE(out.find(" target=640x448 bytes=1146880"), std::string::npos) << out;
}

TEST_F(Gpu, BadJobsGiveNullAndLeaveTheRendererOn) {
  ASSERT_NE(create(), nullptr);
  CapturedScene c(reference_hd_scene());
  // A copy to damage, restored from the captured job before each new fault so that every refusal
  // has a single cause.
  auto bad = std::make_unique<HdFrameJob>(*c.job);
  bad->spans[3].count = 0;
  EXPECT_EQ(hd_gpu_render_frame(gpu, bad.get(), 2), nullptr);
  *bad = *c.job;
  // One line's width disagrees with the job's 320.
  bad->line_records[7].words[HD_LINE_WIDTH] = 256;
  EXPECT_EQ(hd_gpu_render_frame(gpu, bad.get(), 2), nullptr);
  *bad = *c.job;
  // A capture whose last line is not done.
  bad->lines_done = bad->lines - 1;
  EXPECT_EQ(hd_gpu_render_frame(gpu, bad.get(), 2), nullptr);
  EXPECT_EQ(hd_gpu_render_frame(gpu, c.job, 0), nullptr);
  EXPECT_EQ(hd_gpu_render_frame(gpu, c.job, 65), nullptr);
  EXPECT_EQ(hd_gpu_render_frame(gpu, nullptr, 2), nullptr);
  EXPECT_EQ(hd_gpu_render_frame(nullptr, c.job, 2), nullptr);
  // Unlike a draw error, a refused job leaves no lasting state: the good job is still drawn.
  EXPECT_NE(hd_gpu_render_frame(gpu, c.job, 2), nullptr);
}

TEST_F(Gpu, LargeTargetsAreReducedToTheTextureLimit) {
  // Scale 4 asks for 1280 x 896, wider than 1024, and gets 640 x 448. The size is halved, not cut
  // to the largest whole scale that fits, which would be 960 x 672; the report still names scale
  // 4.
  fake_gl::max_texture_size = 1024;
  ASSERT_NE(create(), nullptr);
  CapturedScene c(reference_hd_scene());
  testing::internal::CaptureStdout();
  SDL_Texture* t = hd_gpu_render_frame(gpu, c.job, 4);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(t, nullptr);
  EXPECT_NE(out.find("[HD_GPU] target requested=1280x896 allocated=640x448 scale=4 bytes=1146880 "
                     "admitted=reduced"),
            std::string::npos)
      << out;
  EXPECT_EQ(mismatches(c.job, t), 0u);
}

TEST_F(Gpu, MissingEntryPointGivesNoRenderer) {
  // The lookup answers null for this one name, as a driver without it would. `gpu` stays null, so
  // nothing is left to destroy.
  fake_gl::withheld = "glBindFragDataLocation";
  testing::internal::CaptureStdout();
  EXPECT_EQ(create(), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[HD_GPU] missing GL entry point glBindFragDataLocation"), std::string::npos) << out;
}

TEST_F(Gpu, DrawErrorSwitchesTheRendererOff) {
  ASSERT_NE(create(), nullptr);
  CapturedScene c(reference_hd_scene());
  fake_gl::fail_next_draw = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(hd_gpu_render_frame(gpu, c.job, 2), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  // 0x502 is `GL_INVALID_OPERATION`, the error `draw_arrays` plants.
  EXPECT_NE(out.find("[HD_GPU] draw error=0x502; native fallback"), std::string::npos) << out;
  // The fake has already cleared itself, so this null comes from the renderer remembering the
  // failure and not from a second failing draw.
  EXPECT_EQ(hd_gpu_render_frame(gpu, c.job, 2), nullptr) << "stays off";
  // A renderer made again works.
  hd_gpu_destroy(gpu);
  ASSERT_NE(create(), nullptr);
  EXPECT_NE(hd_gpu_render_frame(gpu, c.job, 2), nullptr);
}

TEST_F(Gpu, ChangedContextSwitchesTheRendererOff) {
  ASSERT_NE(create(), nullptr);
  CapturedScene c(reference_hd_scene());
  SDL_GLContext mine = SDL_GL_GetCurrentContext();
  // SDL makes a new context current as it creates it, so the renderer now meets a context other
  // than the one it was made in.
  SDL_GLContext other = SDL_GL_CreateContext(display().window);
  ASSERT_NE(other, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hd_gpu_render_frame(gpu, c.job, 2), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[HD_GPU] context changed; native fallback"), std::string::npos) << out;
  // The renderer's context is made current before the other is deleted, so the deletion does not
  // take away the current one. The render after that shows that the right context alone does not
  // revive the renderer.
  SDL_GL_MakeCurrent(display().window, mine);
  SDL_GL_DeleteContext(other);
  SDL_GL_MakeCurrent(display().window, mine);
  EXPECT_EQ(hd_gpu_render_frame(gpu, c.job, 2), nullptr) << "stays off";
}

TEST_F(Gpu, TimingsFileAndReport) {
  const std::string csv = std::string(SARVO_BUILD_DIR) + "/video_hd_timings.csv";
  // Removes the file of an earlier run, so the header found below was written by this one.
  std::remove(csv.c_str());
  setenv("GENESIS_HD_TIMINGS", csv.c_str(), 1);
  ASSERT_NE(create(), nullptr);
  for (int f = 0; f < 3; ++f) {
    CapturedScene c(reference_hd_scene());
    ASSERT_NE(hd_gpu_render_frame(gpu, c.job, 1), nullptr);
  }
  // The renderer goes first, so the file is read once its writer has finished with it.
  hd_gpu_destroy(gpu);
  gpu = nullptr;
  std::string text = read_file(csv);
  // `rfind` from position 0 can match only at the start, so this tests for a prefix. The rows are
  // not checked, as timer results may not be ready.
  EXPECT_EQ(text.rfind("frame,scale,width,height,gpu_upload_ns,gpu_draw_ns,upload_bytes,cpu_prepare_ticks\n", 0), 0u)
      << text;
}

// The timings file replaces only an earlier timings file (also one cut
// short) or an empty file; any other file is named at the start, kept, and
// the run goes on without timings.
TEST_F(Gpu, TheTimingsFileReplacesOnlyAnEarlierTimingsFile) {
  TestTempDir dir("hd-timings");
  const std::string csv = dir.file("timings.csv");
  setenv("GENESIS_HD_TIMINGS", csv.c_str(), 1);
  // One whole life of a renderer, with standard error captured from before its creation, since a
  // refused file is named at the start.
  auto run = [&](std::string* err) {
    ::testing::internal::CaptureStderr();
    const bool created = create() != nullptr;
    // Several frames, to give timer results a chance to arrive; none when creation failed.
    for (int f = 0; created && f < 10; ++f) {
      CapturedScene c(reference_hd_scene());
      hd_gpu_render_frame(gpu, c.job, 1);
    }
    if (gpu) hd_gpu_destroy(gpu);
    gpu = nullptr;
    *err = ::testing::internal::GetCapturedStderr();
    return created;
  };
  std::string err;
  ASSERT_TRUE(run(&err));
  // The folder is new, so this first run met no file at its path and its output is wholly the
  // writer's.
  const std::string own = read_file(csv);
  const std::string header = "frame,scale,width,height,gpu_upload_ns,gpu_draw_ns,upload_bytes,cpu_prepare_ticks\n";
  ASSERT_EQ(own.rfind(header, 0), 0u) << own;
  // The timer queries' results may not all be ready: a row as the writer
  // writes it, too.
  const std::string sample = header + "12,2,640,448,30,4360107,2294784,3463690\n";
  const std::string plumber = "I will call the plumber on Monday.\n";
  const std::string refused =
      "GENESIS_HD_TIMINGS " + csv + ": it is not an HD timing file; the run goes on without it\n";
  struct Case {
    std::string bytes;
    bool replaced;
  };
  // The header alone does not make a file the writer's own: a row with a negative time or a line
  // of other text after it keeps the file from being replaced. The cut sample loses its newline
  // and the last digit.
  const Case cases[] = {
      {own, true},
      {sample, true},
      {sample.substr(0, sample.size() - 2), true},  // cut short
      {"", true},
      {plumber, false},
      {"frame,scale,width\n1,2,320\n", false},
      {header + "1,2,320,224,-5,0,0,0\n", false},
      {own + plumber, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the renderer looks at it.
    std::ofstream(csv, std::ios::binary) << c.bytes;
    // A refused timings file must not stop the renderer from being made.
    ASSERT_TRUE(run(&err));
    EXPECT_EQ(err.find(refused) != std::string::npos, !c.replaced) << err;
    const std::string after = read_file(csv);
    if (c.replaced) {
      EXPECT_EQ(after.rfind(header, 0), 0u) << after;
    } else {
      EXPECT_EQ(after, c.bytes) << "the user's file was changed";
    }
  }
}

TEST_F(Gpu, ReadTargetRefusals) {
  ASSERT_NE(create(), nullptr);
  uint32_t pixels[4];
  // The buffer is far smaller than a frame, which does not matter as nothing may be written before
  // a first render.
  EXPECT_EQ(hd_gpu_read_target(gpu, pixels, 16), 0) << "no target yet";
  CapturedScene c(reference_hd_scene());
  ASSERT_NE(hd_gpu_render_frame(gpu, c.job, 1), nullptr);
  std::vector<uint32_t> buffer(320 * 224);
  EXPECT_EQ(hd_gpu_read_target(gpu, nullptr, 1280), 0);
  // A row of 320 pixels takes 1280 bytes; 1276 is one pixel short.
  EXPECT_EQ(hd_gpu_read_target(gpu, buffer.data(), 1276), 0);
  // One more than the largest signed 32-bit value.
  EXPECT_EQ(hd_gpu_read_target(gpu, buffer.data(), 0x80000000u), 0);
  EXPECT_EQ(hd_gpu_read_target(gpu, buffer.data(), 1280), 1);
}

TEST_F(Gpu, RendererCreationPrefersOpenGlWithoutOverridingAChoice) {
  // `SetUp` has already made the shared renderer, so a hint left behind by `hd_create_renderer`
  // would show here.
  EXPECT_EQ(SDL_GetHint(SDL_HINT_RENDER_DRIVER), nullptr) << "the hint is put back";
  SDL_Window* w = SDL_CreateWindow("sw", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_NE(w, nullptr);
  // Stands for a choice already made by the user, which must win over the preference for OpenGL
  // and still be set afterwards.
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  SDL_Renderer* r = hd_create_renderer(w, 0, 2);
  ASSERT_NE(r, nullptr);
  SDL_RendererInfo info{};
  ASSERT_EQ(SDL_GetRendererInfo(r, &info), 0);
  EXPECT_STREQ(info.name, "software");
  EXPECT_STREQ(SDL_GetHint(SDL_HINT_RENDER_DRIVER), "software");
  // The hint is global, and would steer renderers made later.
  SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
  SDL_DestroyRenderer(r);
  SDL_DestroyWindow(w);
}

TEST_F(Gpu, OnlyTheOpenGlRendererQualifies) {
  SDL_Window* w = SDL_CreateWindow("sw", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_NE(w, nullptr);
  SDL_Renderer* sw = SDL_CreateRenderer(w, -1, SDL_RENDERER_SOFTWARE);
  ASSERT_NE(sw, nullptr);
  SDL_Texture* t = SDL_CreateTexture(sw, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 8, 8);
  // The texture belongs to this very renderer, so the renderer's kind is the reason left for the
  // refusal.
  EXPECT_EQ(hd_gpu_create(sw, t), nullptr);
  EXPECT_EQ(hd_gpu_create(display().renderer, nullptr), nullptr);
  EXPECT_EQ(hd_gpu_create(nullptr, display().picture), nullptr);
  // The texture goes before its renderer, because destroying a renderer frees its textures as
  // well.
  SDL_DestroyTexture(t);
  SDL_DestroyRenderer(sw);
  SDL_DestroyWindow(w);
}

}  // namespace
