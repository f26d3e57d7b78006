// Double-buffered asynchronous writer on an open C stream.
#include "host/host_stream.h"

#include "host/engine_worker.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Collects written bytes in one buffer while a worker writes the other to the file. When a buffer
// fills, the stream waits for the previous write, swaps buffers and submits the full one, so at
// most one write per stream is in flight. Failures are sticky and show up when a write is
// collected, which may be a later call. Open streams sit in a list guarded by list_mutex, which
// the exit handler drains.
std::mutex list_mutex;
HostStream* open_streams = nullptr;
bool exit_handler_registered = false;

void unlink_stream(HostStream* stream) {
  std::lock_guard<std::mutex> lock(list_mutex);
  // Walking the links rather than the nodes lets the head be removed like any other entry.
  for (HostStream** link = &open_streams; *link; link = &(*link)->next) {
    if (*link == stream) {
      *link = stream->next;
      break;
    }
  }
  stream->next = nullptr;
}

// Waits for the background write and takes its result; 0 when it failed.
int collect(HostStream* stream) {
  // job_ok belongs to the worker until this wait returns, so it must not be read earlier.
  engine_worker_wait(stream->worker);
  stream->in_flight = 0;
  stream->in_flight_length = 0;
  if (!stream->job_ok) {
    stream->failed = 1;
    stream->write_failed = 1;
    return 0;
  }
  return 1;
}

// Needs the previous write to be collected first. The fields the job reads are set before the
// submit, and the buffer handed over must stay untouched until collect.
void hand_over(HostStream* stream) {
  stream->in_flight_length = stream->fill;
  stream->in_flight_buffer = stream->buffer[stream->current];
  stream->fill = 0;
  stream->current = 1 - stream->current;
  stream->job_ok = 0;
  stream->in_flight = 1;
  engine_worker_submit(stream->worker, host_stream_write_job, stream);
}

}  // namespace

void host_stream_write_job(void* argument) {
  HostStream* stream = static_cast<HostStream*>(argument);
  size_t n = std::fwrite(stream->in_flight_buffer, 1, stream->in_flight_length, stream->file);
  stream->job_ok = (n == stream->in_flight_length && !std::ferror(stream->file)) ? 1 : 0;
}

HostStream* host_stream_open(FILE* file, uint64_t capacity) {
  if (!file || capacity == 0) return nullptr;
  // Keeps 2 * capacity from wrapping: at the limit it is 2^64 - 98, which leaves 97 bytes for
  // HostStream in the sum below.
  const uint64_t limit = (UINT64_C(1) << 63) - 49;
  if (capacity > limit) return nullptr;
  uint64_t total = sizeof(HostStream) + 2 * capacity;
  if (total > SIZE_MAX) return nullptr;
  {
    std::lock_guard<std::mutex> lock(list_mutex);
    if (!exit_handler_registered) {
      if (std::atexit(host_streams_at_exit) != 0) return nullptr;
      exit_handler_registered = true;
    }
  }
  // One block holds the struct and both buffers, so a single free releases them.
  HostStream* stream = static_cast<HostStream*>(std::calloc(1, static_cast<size_t>(total)));
  if (!stream) return nullptr;
  uint8_t* storage = reinterpret_cast<uint8_t*>(stream + 1);
  stream->file = file;
  stream->capacity = capacity;
  stream->buffer[0] = storage;
  stream->buffer[1] = storage + capacity;
  stream->worker = engine_worker_create();
  std::lock_guard<std::mutex> lock(list_mutex);
  stream->next = open_streams;
  open_streams = stream;
  return stream;
}

// With capacity 4 and an empty stream, 10 bytes cause two hand-overs and leave 2 buffered.
// Returning 1 means accepted, not yet written.
int host_stream_write(HostStream* stream, const void* bytes, uint64_t length) {
  if (!stream) return 0;
  if (!bytes && length) return 0;
  if (stream->failed) return 0;
  const uint8_t* source = static_cast<const uint8_t*>(bytes);
  while (length) {
    uint64_t room = stream->capacity - stream->fill;
    uint64_t take = length < room ? length : room;
    std::memcpy(stream->buffer[stream->current] + stream->fill, source, static_cast<size_t>(take));
    stream->fill += take;
    source += take;
    length -= take;
    // A full buffer is handed over at once, so room is above zero on each pass.
    if (stream->fill == stream->capacity) {
      if (stream->in_flight && !collect(stream)) return 0;
      hand_over(stream);
    }
  }
  return 1;
}

int host_stream_flush(HostStream* stream) {
  if (!stream) return 1;
  int result = 1;
  if (stream->in_flight && !collect(stream)) result = 0;
  if (result) {
    // After an earlier failed write the remaining bytes are not sent, as they would follow a gap
    // in the file.
    if (stream->write_failed) {
      result = 0;
    } else if (stream->fill > 0) {
      hand_over(stream);
      if (!collect(stream)) result = 0;
    }
  }
  // No write is in flight by now, so the worker is not using the file.
  if (std::fflush(stream->file) != 0 || std::ferror(stream->file)) {
    stream->failed = 1;
    return 0;
  }
  return stream->failed ? 0 : result;
}

// Flushes before destroying the worker, which the flush still needs. The C file stays open and
// remains the caller's to close.
int host_stream_close(HostStream* stream) {
  if (!stream) return 1;
  int result = host_stream_flush(stream);
  engine_worker_destroy(stream->worker);
  unlink_stream(stream);
  std::free(stream);
  return result;
}

void host_streams_at_exit() {
  for (;;) {
    HostStream* stream;
    {
      std::lock_guard<std::mutex> lock(list_mutex);
      // The lock covers just this read, because unlink_stream takes the same non-recursive mutex.
      // Each pass unlinks the head, so the loop ends.
      stream = open_streams;
    }
    if (!stream) break;
    int ok = host_stream_flush(stream);
    engine_worker_destroy(stream->worker);
    unlink_stream(stream);
    std::free(stream);
    if (!ok) std::fputs("[host-stream] file write failed at exit\n", stderr);
  }
}
