/*
 * Checks two cooperating parts: a worker that runs one job at a time on its own thread, and a
 * buffered stream that hands full buffers to such a worker. The worker tests pass small jobs with
 * a pointer to their state, then wait for or destroy the worker before reading plain results. The
 * stream tests write through a FILE whose bytes land in a Sink, so the test can see what arrived
 * or make writes fail. Streams are closed before the FILE beneath them, which the tests close
 * themselves. The last two tests exit a child process with a stream still open.
 */
#include "host/engine_worker.h"
#include "host/host_stream.h"

#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void count_job(void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

// A job that blocks until released, so the slot stays full.
struct Gate {
  // Both semaphores start at zero, so each wait blocks until the other side posts: entered tells
  // the test the job is running, release lets the job end.
  SDL_sem* entered = SDL_CreateSemaphore(0);
  SDL_sem* release = SDL_CreateSemaphore(0);
  ~Gate() {
    SDL_DestroySemaphore(entered);
    SDL_DestroySemaphore(release);
  }
};
void gate_job(void* argument) {
  Gate* gate = static_cast<Gate*>(argument);
  SDL_SemPost(gate->entered);
  SDL_SemWait(gate->release);
}

// A return of 0 means the worker did not take the job. For submit the caller has then already run
// it, so the count is 1; try_submit leaves it unrun, so the count stays 1.
TEST(EngineWorker, NullWorkerRunsJobsOnTheCaller) {
  std::atomic<int> runs{0};
  EXPECT_EQ(engine_worker_submit(nullptr, count_job, &runs), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(engine_worker_try_submit(nullptr, count_job, &runs), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(engine_worker_busy(nullptr), 0);
  engine_worker_wait(nullptr);
  engine_worker_destroy(nullptr);
}

TEST(EngineWorker, NullJobRunsNothing) {
  EXPECT_EQ(engine_worker_submit(nullptr, nullptr, nullptr), 0);
  EngineWorker* worker = engine_worker_create();
  ASSERT_NE(worker, nullptr);  // this machine has several CPUs
  EXPECT_EQ(engine_worker_submit(worker, nullptr, nullptr), 0);
  EXPECT_EQ(engine_worker_try_submit(worker, nullptr, nullptr), 0);
  EXPECT_EQ(engine_worker_busy(worker), 0);
  engine_worker_destroy(worker);
}

TEST(EngineWorker, BusySlotRefusesTrySubmitUntilTheJobEnds) {
  EngineWorker* worker = engine_worker_create();
  ASSERT_NE(worker, nullptr);
  Gate gate;
  ASSERT_EQ(engine_worker_submit(worker, gate_job, &gate), 1);
  // Without this wait the checks below could run before the worker has picked up the job.
  SDL_SemWait(gate.entered);
  std::atomic<int> runs{0};
  EXPECT_EQ(engine_worker_busy(worker), 1);
  EXPECT_EQ(engine_worker_try_submit(worker, count_job, &runs), 0);
  SDL_SemPost(gate.release);
  engine_worker_wait(worker);
  EXPECT_EQ(engine_worker_busy(worker), 0);
  EXPECT_EQ(engine_worker_try_submit(worker, count_job, &runs), 1);
  engine_worker_wait(worker);
  // Counts only the accepted job. A 2 here would mean the refused one had been queued after all.
  EXPECT_EQ(runs, 1);
  engine_worker_destroy(worker);
}

TEST(EngineWorker, RunsEveryJobInOrderAndDestroyWaitsForTheLast) {
  EngineWorker* worker = engine_worker_create();
  ASSERT_NE(worker, nullptr);
  // Plain fields are enough: one worker thread runs the jobs one after another, and the test reads
  // them only after destroy has returned.
  struct Log {
    std::vector<int> order;
    int next = 0;
  } log;
  auto job = [](void* argument) {
    Log* l = static_cast<Log*>(argument);
    l->order.push_back(l->next++);
    // Makes jobs slower than the loop that submits them, so submit meets a full slot and the last
    // jobs are still pending when destroy is called.
    SDL_Delay(1);
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(engine_worker_submit(worker, job, &log), 1);
  engine_worker_destroy(worker);
  ASSERT_EQ(log.order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(log.order[i], i);
}

TEST(EngineWorker, SubmitterAndAnotherWaiterDoNotStarveTheWorker) {
  // One thread feeds jobs while another waits for the slot: every wake-up
  // must still reach the worker.
  EngineWorker* worker = engine_worker_create();
  ASSERT_NE(worker, nullptr);
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done) engine_worker_wait(worker);
  });
  for (int i = 0; i < 20000; ++i) engine_worker_submit(worker, count_job, &runs);
  engine_worker_wait(worker);
  // Set only after the last job has ended, so the waiter competes for wake-ups during the whole
  // run. It must be joined before destroy, since it still uses the worker.
  done = true;
  waiter.join();
  EXPECT_EQ(runs, 20000);
  engine_worker_destroy(worker);
}

TEST(EngineWorker, JobRunsOnTheNamedWorkerThread) {
  EngineWorker* worker = engine_worker_create();
  ASSERT_NE(worker, nullptr);
  std::string name;
  auto job = [](void* argument) {
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    *static_cast<std::string*>(argument) = buffer;
  };
  engine_worker_submit(worker, job, &name);
  // The job writes a plain string from the other thread; it may be read only after this wait.
  engine_worker_wait(worker);
  // Linux keeps 15 characters of a thread name.
  EXPECT_EQ(name, std::string("Genesis engine work").substr(0, 15));
  engine_worker_destroy(worker);
}

// ---------------------------------------------------------------------------

// A C stream whose writes are recorded or refused.
struct Sink {
  std::string data;
  bool fail = false;
  int writes = 0;
};
FILE* open_sink(Sink* sink) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char* buffer, size_t size) -> ssize_t {
    Sink* s = static_cast<Sink*>(cookie);
    ++s->writes;
    if (s->fail) return -1;
    s->data.append(buffer, size);
    return static_cast<ssize_t>(size);
  };
  FILE* file = fopencookie(sink, "w", io);
  // With stdio buffering off, written bytes reach the sink at once. Otherwise they could sit in
  // the FILE and the checks on sink.data would miss them.
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

TEST(HostStream, RefusesBadArguments) {
  Sink sink;
  FILE* file = open_sink(&sink);
  EXPECT_EQ(host_stream_open(nullptr, 16), nullptr);
  EXPECT_EQ(host_stream_open(file, 0), nullptr);
  EXPECT_EQ(host_stream_open(file, (UINT64_C(1) << 63) - 48), nullptr);
  // On a null stream a write fails, while flush and close succeed because there is nothing to
  // lose.
  EXPECT_EQ(host_stream_write(nullptr, "x", 1), 0);
  EXPECT_EQ(host_stream_flush(nullptr), 1);
  EXPECT_EQ(host_stream_close(nullptr), 1);
  HostStream* stream = host_stream_open(file, 8);
  ASSERT_NE(stream, nullptr);
  // Null data is refused only when the length is not zero.
  EXPECT_EQ(host_stream_write(stream, nullptr, 3), 0);
  EXPECT_EQ(host_stream_write(stream, nullptr, 0), 1);
  EXPECT_EQ(host_stream_close(stream), 1);
  fclose(file);
}

TEST(HostStream, KeepsTheTailUntilTheFlush) {
  Sink sink;
  FILE* file = open_sink(&sink);
  HostStream* stream = host_stream_open(file, 4);
  ASSERT_NE(stream, nullptr);
  // With a buffer of 4, ten bytes make two full buffers, "0123" and "4567", and leave "89" behind,
  // hence a fill of 2.
  ASSERT_EQ(host_stream_write(stream, "0123456789", 10), 1);
  // The sink's string is filled on the worker thread, so the job must end before it is read.
  engine_worker_wait(stream->worker);
  EXPECT_EQ(sink.data, "01234567");  // two full buffers handed over
  EXPECT_EQ(stream->fill, 2u);
  EXPECT_EQ(host_stream_flush(stream), 1);
  EXPECT_EQ(sink.data, "0123456789");
  EXPECT_EQ(host_stream_close(stream), 1);
  fclose(file);
}

TEST(HostStream, WithoutAWorkerFullBuffersAreWrittenOnTheCaller) {
  // As on a single CPU, where no worker can be created.
  Sink sink;
  FILE* file = open_sink(&sink);
  HostStream* stream = host_stream_open(file, 4);
  ASSERT_NE(stream, nullptr);
  engine_worker_destroy(stream->worker);
  // Clearing the pointer keeps the stream from using the destroyed worker. The check after the
  // write needs no wait, since the bytes are written before the call returns.
  stream->worker = nullptr;
  ASSERT_EQ(host_stream_write(stream, "0123456789", 10), 1);
  EXPECT_EQ(sink.data, "01234567");
  EXPECT_EQ(host_stream_close(stream), 1);
  EXPECT_EQ(sink.data, "0123456789");
  fclose(file);
}

// Lines are 7 to 10 bytes long, so many straddle a buffer boundary. They add up to 48890 bytes: 48
// full buffers and a tail of 890 that only close writes.
TEST(HostStream, LargeWritesArriveInOrder) {
  Sink sink;
  FILE* file = open_sink(&sink);
  HostStream* stream = host_stream_open(file, 1000);
  ASSERT_NE(stream, nullptr);
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    char chunk[32];
    int n = std::snprintf(chunk, sizeof chunk, "line %d\n", i);
    expected.append(chunk, n);
    ASSERT_EQ(host_stream_write(stream, chunk, n), 1);
  }
  EXPECT_EQ(host_stream_close(stream), 1);
  EXPECT_EQ(sink.data, expected);
  fclose(file);
}

TEST(HostStream, BackgroundFailureIsSticky) {
  Sink sink;
  sink.fail = true;
  FILE* file = open_sink(&sink);
  HostStream* stream = host_stream_open(file, 4);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(host_stream_write(stream, "abcd", 4), 1);  // handed over, fails in the background
  EXPECT_EQ(host_stream_write(stream, "efgh", 4), 0);  // needs the buffer back: failure seen
  EXPECT_EQ(stream->write_failed, 1u);
  // The sink works again, yet every later call must still fail, even an empty write, and nothing
  // may reach the sink after the gap.
  sink.fail = false;
  EXPECT_EQ(host_stream_write(stream, "x", 1), 0);
  EXPECT_EQ(host_stream_write(stream, "", 0), 0);
  EXPECT_EQ(host_stream_flush(stream), 0);
  EXPECT_EQ(host_stream_close(stream), 0);
  EXPECT_EQ(sink.data, "");
  fclose(file);
}

TEST(HostStream, FlushReportsAFailedFinalWrite) {
  Sink sink;
  FILE* file = open_sink(&sink);
  HostStream* stream = host_stream_open(file, 64);
  ASSERT_NE(stream, nullptr);
  // Four bytes fit in the buffer of 64, so nothing is written yet and the failure switched on next
  // can only show at close.
  EXPECT_EQ(host_stream_write(stream, "tail", 4), 1);
  sink.fail = true;
  EXPECT_EQ(host_stream_close(stream), 0);
  fclose(file);
}

TEST(HostStream, ExitHandlerFlushesOpenStreams) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: the stream is never closed; exit() must flush it.
  // The death-test child runs this body again, so the path must not be random.
  const std::string path = std::string(SARVO_BUILD_DIR) + "/host-stream-at-exit.txt";
  // A file left by an earlier run would let the check pass even if the exit handler wrote nothing.
  std::remove(path.c_str());
  EXPECT_EXIT(
      {
        FILE* file = std::fopen(path.c_str(), "wb");
        HostStream* stream = host_stream_open(file, 1024);
        host_stream_write(stream, "written at exit", 15);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  char buffer[64] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer, file);
  std::fclose(file);
  std::remove(path.c_str());
  EXPECT_EQ(std::string(buffer, n), "written at exit");
}

TEST(HostStream, ExitHandlerReportsAFailedStream) {
  // This style starts the test program afresh for the child instead of continuing in a bare fork,
  // which would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The four bytes stay buffered until exit, where the write fails. The exit code remains 0, so
  // the line on stderr is what reports the loss.
  EXPECT_EXIT(
      {
        static Sink sink;
        sink.fail = true;
        HostStream* stream = host_stream_open(open_sink(&sink), 1024);
        host_stream_write(stream, "lost", 4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[host-stream\\] file write failed at exit");
}

}  // namespace
