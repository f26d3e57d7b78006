// The test fixture of the presentation enhancements: start values for all
// their process-wide state, no SARVO_ variables, a frame capture, and a
// temporary folder of the test run's, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "enhance/tests/vdp_fixture.h"
#include "runtime/machine.h"
#include "tests/support/temp_dir.h"

namespace enhance_test {

inline const char* const kVideoVariables[] = {
    "SARVO_VIDEO_CHECK",  "SARVO_VIDEO_DUMP",   "SARVO_SPRITE_LOG",    "SARVO_TRUE_MOTION",
    "SARVO_PARTY_FOLLOW", "SARVO_STEADY_CAMERA", "SARVO_SOFTEN",        "SARVO_SHADOW_BLEND",
    "SARVO_DITHER_BLEND", "SARVO_SPRITE_GLIDE",
};

// Sets a variable, or unsets it for a null value.
inline void set_variable(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

class EnhanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVideoVariables) unsetenv(v);
    close_files();
    reset_enhancement_state();
    capture_ = static_cast<FrameCapture*>(std::calloc(1, sizeof(FrameCapture)));
    frame_capture = capture_;
    temp_ = std::make_unique<TestTempDir>("enhance");
    dir_ = temp_->path();
  }
  void TearDown() override {
    close_files();
    std::free(frame_capture);
    frame_capture = nullptr;
    for (const char* v : kVideoVariables) unsetenv(v);
    temp_.reset();
  }
  static void close_files() {
    if (video_check_file) std::fclose(video_check_file);
    video_check_file = nullptr;
    output_log_close(&sprite_log);
    sprite_log_tried = 0;
  }

  // One frame of a state that did not change while it was drawn, through
  // the builder; the self-check row's suffix.
  std::string build(const Vdp& state, uint64_t frame = 1) {
    capture_state(*capture_, state);
    char suffix[256];
    build_field_frame(*capture_, suffix, frame);
    return suffix;
  }
  // The suffix's columns: field, layers_ok, cut, cam_dx, cam_dy, zero_diff_px,
  // prev_cmp_px, prev_bad_px, build_ms, bad_x0..bad_y1, shown_dx, shown_dy,
  // lag_x, lag_y, glide_ok, sprites_moving.
  static std::vector<std::string> columns(const std::string& suffix) {
    std::vector<std::string> c = split(suffix.substr(1), ',');
    return c;
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  FrameCapture* capture_ = nullptr;
  std::unique_ptr<TestTempDir> temp_;  // removed with everything in it
  std::string dir_;
};

// A Machine record for the calls that only read it (capture, frame end).
inline Machine& scratch_machine() {
  static Machine* m = new Machine();
  return *m;
}

}  // namespace enhance_test
