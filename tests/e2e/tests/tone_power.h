// Power of one frequency over a stretch of sound samples (Goertzel), for the
// tests that look for a tone in a program's WAV capture.
#pragma once

#include <cmath>
#include <vector>

inline double tone_power(const std::vector<double>& x, double rate, double hz) {
  const double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}
