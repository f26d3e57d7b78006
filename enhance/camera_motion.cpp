// Camera smoothing with the gentle start and the party-follow offset, and
// the true motion of plane scroll jumps.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/field_frame.h"
#include "enhance/video_check.h"

namespace {

bool holds_motion(const CameraSmoother& s) {
  for (int i = 0; i < s.history_count; ++i)
    if (s.history[i] != 0) return true;
  return false;
}

void append_history(CameraSmoother& s, int32_t value) {
  if (s.history_count == 32) {
    std::memmove(s.history, s.history + 1, 31 * sizeof(int32_t));
    s.history[31] = value;
  } else {
    s.history[s.history_count++] = value;
  }
}

// Triangular-window average of the history.
double history_average(const CameraSmoother& s) {
  const int n = s.history_count;
  double sum = 0, weights = 0;
  for (int i = 0; i < n; ++i) {
    const double w = std::min(i + 1, n - i);
    sum += w * s.history[i];
    weights += w;
  }
  return sum / weights;
}

// ---- true motion ----

constexpr int kSampleRows = 112;  // rows 0, 2, .., 222
constexpr int kSearch = 8;

// The current picture's samples (even rows, even columns) and the previous
// picture's rows split into even and odd columns, so that every candidate
// compares contiguous bytes.
struct MotionSamples {
  uint8_t current[kSampleRows][160];
  uint8_t previous[2][224][160];  // [column parity][row][column / 2]
  int columns;                    // samples per row
};
MotionSamples samples;

void take_samples(const uint8_t (*current)[320], const uint8_t (*previous)[320], int width) {
  samples.columns = width / 2;
  for (int r = 0; r < kSampleRows; ++r)
    for (int i = 0; i < samples.columns; ++i) samples.current[r][i] = current[2 * r][2 * i];
  for (int y = 0; y < 224; ++y) {
    for (int i = 0; i < samples.columns; ++i) {
      samples.previous[0][y][i] = previous[y][2 * i];
      samples.previous[1][y][i] = previous[y][2 * i + 1];
    }
  }
}

// Samples of one row that differ, over sample columns [first, last) with the
// previous row's column index i + offset: current byte c and previous byte p differ when c is opaque
// and not equal to p, or c is transparent and p opaque.
int row_differences(const uint8_t* c, const uint8_t* p, int offset, int first, int last) {
  int n = 0;
  for (int i = first; i < last; ++i) {
    const uint8_t cv = c[i], pv = p[i + offset];
    const uint8_t opaque = cv & 0x40;
    n += opaque ? cv != pv : (pv & 0x40) != 0;
  }
  return n;
}

// D(u, v), abandoned (any value above limit) once the count exceeds limit.
long differences(int u, int v, long limit, int width) {
  // Sample column i is picture column 2i; its source 2i + u lies inside when
  // 0 <= 2i + u < width.
  const int parity = u & 1;
  const int offset = (u - parity) / 2;  // previous column index = i + offset
  int first = 0, last = samples.columns;
  while (first < last && 2 * first + u < 0) ++first;
  while (last > first && 2 * (last - 1) + u >= width) --last;
  long count = 0;
  for (int r = 0; r < kSampleRows; ++r) {
    const int y = 2 * r + v;
    if (y < 0 || y > 223) continue;
    count += row_differences(samples.current[r], samples.previous[parity][y], offset, first, last);
    if (count > limit) return count;
  }
  return count;
}

}  // namespace

void smooth_camera_axis(CameraSmoother& s, int delta) {
  const double pending = s.trail + delta;
  if (delta != 0) {
    if (!holds_motion(s) && s.still_frames >= 8 && gentle_start) s.gentle_step = 1;
    s.still_frames = 0;
    bool opposite = false;
    for (int i = 0; i < s.history_count; ++i)
      if ((s.history[i] > 0 && delta < 0) || (s.history[i] < 0 && delta > 0)) opposite = true;
    if (opposite) {
      s.history_count = 1;
      s.history[0] = delta;
    } else {
      append_history(s, delta);
    }
  } else {
    s.still_frames += 1;
    if (s.still_frames > 7) {
      s.history_count = 0;
      s.gentle_step = 0;
    } else if (s.history_count > 0) {
      append_history(s, 0);
    }
  }

  const bool follow_rule = holds_motion(s);
  double move;
  if (follow_rule) {
    const double avg = history_average(s);
    const double sign = avg > 0 ? 1.0 : -1.0;
    double u = sign * (avg + 0.05 * (pending - avg - 5 * avg));
    if (s.gentle_step != 0) {
      const int k = s.gentle_step;
      u = std::min(u, sign * (k * avg / 9));
      s.gentle_step = k < 9 ? k + 1 : 0;
    }
    const double m = std::max(0.0, std::min(sign * pending, u));
    move = sign * m;
    if (s.still_frames >= 2 && std::fabs(move) > std::fabs(pending) / 2) move = pending / 2;
  } else {
    move = (pending > -0.6 && pending < 0.6) ? pending : pending / 2;
  }

  double trail = pending - move;
  if (trail > 12) {
    move += trail - 12;
    trail = 12;
  } else if (trail < -12) {
    move += trail + 12;
    trail = -12;
  }
  s.trail_start = s.trail;
  s.trail_change = delta - move;
  s.trail = trail;

  double follow;
  if (!follow_rule && s.still_frames >= 2) {
    follow = trail;
  } else {
    const bool first_still = delta == 0 && s.still_frames == 1 && follow_rule;
    const double base = first_still ? s.follow : s.follow + s.trail_change;
    follow = base + 0.15 * (trail - base);
  }
  s.follow_start = s.follow;
  s.follow_change = follow - s.follow;
  s.follow = follow;
}

void correct_scroll_jump(const uint8_t (*current)[320], const uint8_t (*previous)[320], int width,
                         int32_t* dx, int32_t* dy) {
  decide_switch(&true_motion_switch, "SARVO_TRUE_MOTION", nullptr, nullptr, nullptr);
  if (!true_motion_switch) return;
  if (*dx >= -3 && *dx <= 3 && *dy >= -3 && *dy <= 3) return;
  if (width < 2 || width > 320) return;
  take_samples(current, previous, width);

  // The best displacement is the least of (count, |u| + |v|, place in the
  // order of trying), the scroll step itself first. Trying the nearest
  // candidates first finds a good match early, so that the others stop
  // counting soon; the order of trying does not change which one wins.
  struct Candidate {
    int u, v, distance, place;
  };
  Candidate candidates[289];
  int count = 0;
  auto add = [&](int u, int v) {
    if (u == *dx && v == *dy) return;
    candidates[count] = {u, v, std::abs(u) + std::abs(v), count};
    ++count;
  };
  if (std::abs(*dx) > 3) {
    for (int v = -kSearch; v <= kSearch; ++v)
      for (int u = -kSearch; u <= kSearch; ++u) add(u, v);
  } else {
    for (int v = -kSearch; v <= kSearch; ++v) add(*dx, v);
  }
  std::stable_sort(candidates, candidates + count,
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });

  const long base = differences(*dx, *dy, 0x7FFFFFFF, width);
  int best_u = *dx, best_v = *dy, best_place = -1;
  long best = base;
  for (int i = 0; i < count; ++i) {
    const Candidate& c = candidates[i];
    const long n = differences(c.u, c.v, best, width);
    const int best_distance = std::abs(best_u) + std::abs(best_v);
    if (n < best || (n == best && (c.distance < best_distance ||
                                   (c.distance == best_distance && c.place < best_place)))) {
      best = n;
      best_u = c.u;
      best_v = c.v;
      best_place = c.place;
    }
  }
  if ((best_u == *dx && best_v == *dy) || 4 * best >= base) return;
  if (scroll_jump_corrections < 5) {
    std::fprintf(stderr, "[SARVO-VIDEO] plane scroll jump %d,%d shown as %d,%d (picture match %ld vs %ld)\n",
                 *dx, *dy, best_u, best_v, best, base);
  }
  scroll_jump_corrections += 1;
  *dx = best_u;
  *dy = best_v;
}
