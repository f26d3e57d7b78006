// The FM and PSG states pass through memory streams: their owners write them
// to a FILE.
#pragma once

#include <cstddef>
#include <cstdio>

struct StateBytes {
  char* data = nullptr;
  size_t size = 0;
};

typedef int (*StateWriter)(std::FILE* stream);

// Runs the writer on a growing memory stream: true with the bytes in *out
// (release them) when it reported success, the stream closed and it wrote
// something; false with nothing to release otherwise.
bool save_state_bytes(StateWriter writer, StateBytes* out);
void release_state_bytes(StateBytes* bytes);
