// CD-DA output: two sector buffers played at 44,100 Hz on the Subclock time
// line through the fader.
#pragma once

#include <cstdint>

#include "segacd/cd_span_types.h"

// Two 16-bit samples make 4 bytes, so 588 of these frames fill one 2,352-byte audio sector
// exactly.
struct CddaFrame {
  int16_t left;
  int16_t right;
};

struct CddaFader {
  uint16_t current;
  uint16_t target;
  uint16_t bits;
};

struct CddaOutput {
  CddaFrame buffers[2][588];
  uint32_t buffer_lba[2];
  uint64_t render_time;
  uint64_t phase;
  uint64_t samples;
  uint64_t sink_samples;
  uint64_t underruns;
  uint64_t silent_samples;
  uint64_t sectors_pushed;
  uint16_t fader_register;
  uint16_t errors;
  uint8_t read_index;
  uint8_t buffered;
  uint8_t mode;
  uint8_t started;
  uint8_t deemphasis;
  uint8_t fader_bit1;
  uint16_t position;
  CddaFader fader;
};

// As an unscoped enum these values convert to the int return types below without a cast. Zero
// means success here, the reverse of disc_image_read_sector, which returns 1 for a delivered
// sector.
enum CddaResult : int {
  CDDA_OK = 0,
  CDDA_BAD_TIME = 1,
  CDDA_NOT_PLAYING = 2,
  CDDA_BUFFERS_FULL = 3,
  CDDA_UNDERRUN = 4,
  CDDA_FADER_BITS = 5,
};

// At 588 frames to a buffer this rate uses up 75 buffers a second; both buffers together hold
// 1,176 frames, about 26.7 ms of sound.
constexpr uint32_t kCddaRate = 44100;

void cdda_reset(CddaOutput* cdda, uint64_t time, uint16_t fader_value);
int cdda_write_fader(CddaOutput* cdda, uint16_t value);
int cdda_check_fader_bits(CddaOutput* cdda, uint16_t value);
void cdda_start(CddaOutput* cdda);
void cdda_stop(CddaOutput* cdda);
void cdda_data_sector(CddaOutput* cdda);
int cdda_push_sector(CddaOutput* cdda, uint64_t time, int32_t lba, const uint8_t* frame);
int cdda_render(CddaOutput* cdda, uint64_t until, CdSampleSink sink, void* user, uint64_t* count);
int cdda_render_spans(CddaOutput* cdda, uint64_t until, CdSampleSink sink, void* user, uint64_t* count,
                      const SpanRendererSettings* settings);
void fader_apply(CddaFader* fader, int16_t* left, int16_t* right);
