// A real read-ahead worker for tests: one thread, one job slot, with a gate
// that lets a test hold a handed-over job before it runs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "segacd/disc_image.h"

class TestPrefetchWorker {
 public:
  TestPrefetchWorker() : thread_([this] { body(); }) {}
  ~TestPrefetchWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      held_ = false;
    }
    cv_.notify_all();
    thread_.join();
  }

  int try_submit(PrefetchJobFn job, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job_ || quit_) return 0;
    job_ = job;
    arg_ = arg;
    ++submitted_;
    cv_.notify_all();
    return 1;
  }
  int busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return job_ != nullptr;
  }
  // While held, a handed-over job waits before it runs.
  void hold(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = on;
    }
    cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return job_ == nullptr; });
  }
  int submitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
  }

  // PrefetchOps backed by instances of this class. `refuse_create` makes
  // create() return null, as the host's worker does on a single-CPU machine.
  static PrefetchOps ops() { return PrefetchOps{&create, &submit_op, &busy_op, &destroy_op}; }
  static inline bool refuse_create = false;
  static inline TestPrefetchWorker* last_created = nullptr;
  static inline bool initially_held = false;

 private:
  static void* create() {
    if (refuse_create) return nullptr;
    auto* w = new TestPrefetchWorker();
    w->hold(initially_held);
    last_created = w;
    return w;
  }
  static int submit_op(void* w, PrefetchJobFn job, void* arg) {
    return static_cast<TestPrefetchWorker*>(w)->try_submit(job, arg);
  }
  static int busy_op(void* w) { return static_cast<TestPrefetchWorker*>(w)->busy(); }
  static void destroy_op(void* w) {
    auto* worker = static_cast<TestPrefetchWorker*>(w);
    if (last_created == worker) last_created = nullptr;
    delete worker;
  }

  void body() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return quit_ || (job_ && !held_); });
      if (job_ && !held_) {
        PrefetchJobFn job = job_;
        void* arg = arg_;
        lock.unlock();
        job(arg);
        lock.lock();
        job_ = nullptr;
        cv_.notify_all();
        continue;
      }
      if (quit_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  PrefetchJobFn job_ = nullptr;
  void* arg_ = nullptr;
  bool held_ = false;
  bool quit_ = false;
  int submitted_ = 0;
  std::thread thread_;
};
