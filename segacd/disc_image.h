// SGCDIMG1 disc images: opening with full verification, the table of
// contents, and sector reads by LBA with a resident first data track and a
// two-buffer read-ahead on a worker supplied by the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cstdio>

#include "segacd/cdd_toc.h"

enum : uint32_t {
  SGCDIMG_HEADER_BYTES = 96,
  SGCDIMG_TRACK_BYTES = 32,
  SGCDIMG_SECTOR_BYTES = 2352,
  SGCDIMG_MAX_TRACKS = 99,
  SGCDIMG_MAX_LEADOUT = 449849,
  SGCDIMG_PREFETCH_SECTORS = 512,
  SGCDIMG_PREFETCH_REFILL_SECTORS = 128,
};
constexpr int32_t SGCDIMG_FIRST_LBA = -150;
// 99 tracks and leadout 449,849: (99 + 3) x 32 + (449,849 + 150) x 2,352.
constexpr uint64_t SGCDIMG_MAX_FILE_BYTES = 1058400912ull;
constexpr uint64_t SGCDIMG_MAX_RESIDENT_BYTES = 268435456ull;
constexpr int32_t DISC_LBA_NONE = INT32_MIN;

// The host's read-ahead worker. A job is handed one argument, the DiscImage.
// busy() must order memory: all the job wrote is visible once it reports 0.
typedef void (*PrefetchJobFn)(void* argument);
struct PrefetchOps {
  void* (*create)();
  int (*try_submit)(void* worker, PrefetchJobFn job, void* argument);
  int (*busy)(void* worker);
  void (*destroy)(void* worker);
};

struct DiscImage {
  FILE* file;  // the image file itself or the private snapshot
  DiscToc toc;
  uint64_t payload_offset;
  uint8_t payload_digest[32];
  uint8_t identity_digest[32];
  uint64_t snapshot_size;
  void* snapshot_memory;
  uint32_t identity_checked;
  uint8_t* resident;
  int32_t resident_first_lba;
  uint64_t resident_bytes;
  void* resident_mapping;
  uint64_t resident_mapping_size;
  int64_t next_offset;
  uint64_t raw_reads, resident_reads, host_seeks;
  PrefetchOps prefetch_ops;
  void* worker;
  uint8_t* window_buffer;
  uint8_t* spare_buffer;
  int32_t last_lba;
  int32_t window_start;
  int32_t job_start;
  uint32_t window_count;
  uint32_t job_count;
  uint32_t prefetch_setup_done;
  uint32_t job_in_flight;
  uint32_t job_cancelled;
  uint32_t job_succeeded;
  uint32_t prefetch_fd_open;
  int32_t prefetch_fd;
  uint64_t prefetch_jobs, prefetch_hits, prefetch_failures, prefetch_cancels;
  uint64_t sync_read_ns, max_sync_read_ns;
  uint32_t media_trace;
  // The stdio buffer of `file` (null for the in-memory snapshot's stream).
  char* stream_buffer;
  // SHA-256 of the header and the track table as they stand in the file
  // (the header holds the payload SHA-256).
  uint8_t table_digest[32];
};

struct DiscImageStats {
  uint64_t rawReads, residentReads, hostSeeks;
  uint64_t mappedBytes;
  uint64_t privateResidentBytes;
  uint64_t prefetchJobs, prefetchHits, prefetchFailures, prefetchCancels;
  uint64_t syncReadNs, maxSyncReadNs;
  uint64_t prefetchBytes;
  uint64_t privateSnapshotBytes;
  int32_t wholeIdentityChecked;
};

// Opens and verifies an image. expected_sha256 (32 bytes or null) is the
// digest of the complete file; when given, the file is first copied into a
// private read-only snapshot so that the bytes proven are the bytes served.
// On failure returns null with the reason in message; on success message is "".
DiscImage* disc_image_open(const char* path, const uint8_t* expected_sha256, char* message,
                           size_t message_size);
void disc_image_close(DiscImage* image);
const DiscToc* disc_image_toc(const DiscImage* image);
const uint8_t* disc_image_payload_digest(const DiscImage* image);
// The SHA-256 of the image's header and track table (its whole layout and,
// through the header, its payload digest); null for a null image.
const uint8_t* disc_image_table_digest(const DiscImage* image);
// Copies the 2,352-byte sector of lba to destination: 1, or 0 when it cannot.
int disc_image_read_sector(DiscImage* image, int32_t lba, uint8_t* destination);
// Stops any read-ahead, then installs ops when all four are present.
void disc_image_set_prefetch(DiscImage* image, const PrefetchOps* ops);
void disc_image_invalidate_prefetch(DiscImage* image);
int disc_image_stats(const DiscImage* image, DiscImageStats* out);

// ---- internal steps, exposed for tests ---------------------------------------

// 1 done, 0 read failure or resident mismatch, -1 digest engine failure.
int disc_image_verify(DiscImage* image, uint64_t payload_offset, uint64_t payload_length,
                      uint8_t payload_digest_out[32], const uint8_t* header_and_table,
                      uint8_t complete_digest_out[32], int use_engine);
void disc_image_schedule_prefetch(DiscImage* image, int32_t next_lba, int sequential);
void disc_image_prefetch_job(void* image);
void disc_image_stop_prefetch(DiscImage* image);
