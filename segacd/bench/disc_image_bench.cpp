// Sequential sector reads outside the resident track over a 60 MB synthetic
// image, with and without read-ahead, starting from a cold page cache.
// Counters: sectors per second, the longest single read (the stall the
// emulation would see; on a loaded machine it includes preemption, so the
// 99.9th percentile and the count of reads over 1 ms are given too, and of
// those after the read-ahead's first delivery), the plain (disk) reads after
// that first delivery, and the share of sectors served from the read-ahead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "segacd/disc_image.h"
#include "segacd/tests/disc_image_writer.h"
#include "segacd/tests/disc_test_worker.h"

namespace {

constexpr int32_t kDataSectors = 1000;    // resident
constexpr int32_t kAudioSectors = 25000;  // 58.8 MB read by the benchmark

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct Image {
  TempPath path{"bench.sgcdimg"};
  Image() { write_sgcdimg(path.path(), sgcdimg_disc({{1, kDataSectors}, {0, kAudioSectors}})); }
  void drop_page_cache() const {
    int fd = open(path.path().c_str(), O_RDONLY);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
};

Image& image() {
  static Image img;
  return img;
}

// Arguments: read-ahead on (1) or off (0); emulated work per sector in microseconds.
void BM_SequentialReads(benchmark::State& state) {
  const bool prefetch = state.range(0) != 0;
  const uint64_t work_ns = uint64_t(state.range(1)) * 1000;
  char msg[128];
  DiscImage* img = disc_image_open(image().path.path().c_str(), nullptr, msg, sizeof msg);
  if (!img) {
    state.SkipWithError(msg);
    return;
  }
  if (prefetch) {
    const PrefetchOps ops = TestPrefetchWorker::ops();
    disc_image_set_prefetch(img, &ops);
  }
  const int32_t first = kDataSectors - 150;
  const int32_t last = img->toc.leadout;
  uint8_t sector[2352];
  uint64_t sectors = 0, busy_ns = 0, steady_over_1ms = 0, steady_plain = 0;
  std::vector<uint64_t> reads;
  reads.reserve(size_t(last - first) * 16);
  for (auto _ : state) {
    state.PauseTiming();
    disc_image_invalidate_prefetch(img);
    image().drop_page_cache();
    state.ResumeTiming();
    const uint64_t hits_before = img->prefetch_hits;
    for (int32_t lba = first; lba < last; ++lba) {
      const uint64_t raw_before = img->raw_reads;
      const uint64_t t0 = now_ns();
      if (!disc_image_read_sector(img, lba, sector)) {
        state.SkipWithError("read failed");
        break;
      }
      const uint64_t dt = now_ns() - t0;
      reads.push_back(dt);
      // Once the read-ahead has delivered, a slow read is a stall it failed to hide.
      if (img->prefetch_hits > hits_before) {
        if (dt > 1000000) ++steady_over_1ms;
        if (img->raw_reads != raw_before) ++steady_plain;
      }
      busy_ns += dt;
      if (work_ns)
        for (const uint64_t until = now_ns() + work_ns; now_ns() < until;) {
        }
    }
    sectors += uint64_t(last - first);
  }
  DiscImageStats s;
  disc_image_stats(img, &s);
  state.counters["sectors_per_s"] = benchmark::Counter(double(sectors), benchmark::Counter::kIsRate);
  std::sort(reads.begin(), reads.end());
  auto quantile = [&](double q) { return reads.empty() ? 0.0 : double(reads[size_t(q * double(reads.size() - 1))]) / 1000.0; };
  state.counters["max_stall_us"] = quantile(1.0);
  state.counters["p999_us"] = quantile(0.999);
  state.counters["steady_over_1ms"] = double(steady_over_1ms);
  state.counters["steady_plain_reads"] = double(steady_plain);
  state.counters["over_1ms"] = double(reads.end() - std::upper_bound(reads.begin(), reads.end(), 1000000ull));
  state.counters["mean_read_us"] = sectors ? double(busy_ns) / double(sectors) / 1000.0 : 0.0;
  state.counters["readahead_share"] = sectors ? double(s.prefetchHits) / double(sectors) : 0.0;
  disc_image_close(img);
}

BENCHMARK(BM_SequentialReads)
    ->ArgNames({"readahead", "work_us"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 20})
    ->Args({1, 20})
    ->Args({1, 200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
