// Double-buffered asynchronous writer on an open C stream.
//
// Bytes are collected in one buffer while the other is written by the
// stream's own engine worker. A background write failure is sticky. Streams
// still open at process exit are flushed by an exit handler.
#pragma once

#include <cstdint>
#include <cstdio>

struct EngineWorker;

struct HostStream {
  FILE* file;            // never closed by the stream
  EngineWorker* worker;  // null: writes run on the caller
  HostStream* next;      // process-wide list of open streams, newest first
  uint64_t capacity;     // bytes per buffer
  uint64_t fill;         // bytes collected in the current buffer
  uint64_t in_flight_length;
  uint32_t current;      // buffer being filled, 0 or 1
  uint32_t job_ok;       // result of the background write
  uint32_t failed;       // sticky
  uint32_t write_failed; // sticky: a background write failed
  uint32_t in_flight;    // a background write was handed over, not yet collected
  uint8_t* buffer[2];
  uint8_t* in_flight_buffer;
};

HostStream* host_stream_open(FILE* file, uint64_t capacity);
int host_stream_write(HostStream* stream, const void* bytes, uint64_t length);
int host_stream_flush(HostStream* stream);
int host_stream_close(HostStream* stream);
void host_streams_at_exit();
void host_stream_write_job(void* stream);
