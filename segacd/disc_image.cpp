/*
 * Opens a disc image, checks its header, track table and digests, and then serves 2,352-byte
 * sectors by LBA. Opening takes an optional private snapshot, checks the layout, places the first
 * data track in memory and hashes the payload; an image that fails a step is closed and null is
 * returned. A read tries the resident track, then the read-ahead window, then the stdio stream,
 * and may schedule the next job afterwards. The reader and the worker share the DiscImage: while a
 * job runs, the spare buffer and the job's range belong to it, and busy() reporting 0 hands them
 * back.
 */
#include "segacd/disc_image.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/bytes.h"
#include "segacd/sha256.h"

namespace {

constexpr size_t kStreamBufferBytes = 1u << 20;
// Not a multiple of the sector size (32,768 / 2,352 is about 13.9), so a piece may begin or end
// inside a sector and may straddle a track border.
constexpr size_t kPieceBytes = 32768;
// 512 sectors of 2,352 bytes are 1,204,224 bytes; an image with read-ahead holds two such buffers.
constexpr size_t kPrefetchBufferBytes = size_t(SGCDIMG_PREFETCH_SECTORS) * SGCDIMG_SECTOR_BYTES;
constexpr uint64_t kSnapshotMemoryHeadroom = 64ull << 20;

// Building the value byte by byte works for unaligned pointers and on hosts of either byte order.
// The widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
int32_t le32s(const uint8_t* p) { return static_cast<int32_t>(le32(p)); }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

void set_message(char* message, size_t size, const char* text) {
  if (message && size) snprintf(message, size, "%s", text);
}

// A refusal's text: the reason, then what in the file breaks it.
struct Reason {
  char text[320];
  // The hidden this pointer counts as argument 1 for the format attribute, hence 3 and 4. The
  // reason must be shorter than the array, because its length n is the offset at which the detail
  // is written; a long detail is cut to fit and still ends in a NUL.
  Reason(const char* reason, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    int n = snprintf(text, sizeof text, "%s: ", reason);
    va_list args;
    va_start(args, format);
    vsnprintf(text + n, sizeof text - size_t(n), format, args);
    va_end(args);
  }
};

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Unset, empty and exactly "0" mean off; every other value, "00" and "no" included, means on.
bool media_trace_on() {
  const char* v = getenv("GENESIS_CD_MEDIA_TRACE");
  if (!v || !v[0]) return false;
  return !(v[0] == '0' && v[1] == '\0');
}

// An open stdio stream together with the buffer it was given.
struct Stream {
  FILE* file = nullptr;
  char* buffer = nullptr;

  void close() {
    // The stream may use its buffer until fclose returns, so the buffer is freed second.
    if (file) fclose(file);
    free(buffer);
    file = nullptr;
    buffer = nullptr;
  }
};

// Gives the stream a fully buffered 1 MiB buffer (stdio's own when none can be had).
void buffer_stream(Stream* s) {
  s->buffer = static_cast<char*>(malloc(kStreamBufferBytes));
  // setvbuf has to come before any other operation on the stream, which is why callers do this
  // right after opening it.
  if (s->buffer && setvbuf(s->file, s->buffer, _IOFBF, kStreamBufferBytes) != 0) {
    free(s->buffer);
    s->buffer = nullptr;
  }
}

// Position at end of stream, rewound afterwards; -1 on failure.
int64_t stream_length(FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  off_t n = ftello(f);
  if (n < 0) return -1;
  if (fseeko(f, 0, SEEK_SET) != 0) return -1;
  return n;
}

// The end-of-file flag is set only by a read that runs past the end, so one more byte is asked
// for. This catches a file that grew after its length was taken.
bool at_clean_end(FILE* f) { return fgetc(f) == EOF && feof(f) && !ferror(f); }

// Replaces *image_stream by a private copy of the whole file: read-only anonymous
// memory when there is room, else a temporary file. Returns false on failure
// (the caller closes whatever *image_stream still holds).
bool make_snapshot(Stream* image_stream, uint64_t* size_out, void** memory_out) {
  FILE* src = image_stream->file;
  int64_t len = stream_length(src);
  // Bounding the length first keeps the allocation and the copy within the largest size the format
  // allows.
  if (len < int64_t(SGCDIMG_HEADER_BYTES) || uint64_t(len) > SGCDIMG_MAX_FILE_BYTES) return false;
  const uint64_t n = uint64_t(len);

  long pages = sysconf(_SC_AVPHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // Memory is used only when 64 MiB would remain free besides the copy. The largest image,
  // 1,058,400,912 bytes, needs 1,125,509,776 free bytes, or 274,783 pages of 4,096.
  if (pages > 0 && page_size > 0 && uint64_t(pages) * uint64_t(page_size) >= n + kSnapshotMemoryHeadroom) {
    void* mem = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem != MAP_FAILED) {
      // A short read or extra bytes mean that the file no longer has the length measured above.
      // That is a failure, not a reason to try the temporary file.
      if (fread(mem, 1, n, src) != n || !at_clean_end(src)) {
        munmap(mem, n);
        return false;
      }
      FILE* mf = nullptr;
      if (mprotect(mem, n, PROT_READ) == 0) mf = fmemopen(mem, n, "rb");
      if (mf) {
        // The original is closed only once the memory stream exists, so the fallback below can
        // still read from it. close() also frees the 1 MiB buffer, and the memory stream gets
        // none.
        image_stream->close();
        image_stream->file = mf;
        *size_out = n;
        *memory_out = mem;
        return true;
      }
      munmap(mem, n);
      // The clean-end check left the source at its end with the flag set; both are reset so that
      // the temporary file is filled from the first byte.
      clearerr(src);
      if (fseeko(src, 0, SEEK_SET) != 0) return false;
    }
  }

  Stream tmp;
  tmp.file = tmpfile();
  if (!tmp.file) return false;
  buffer_stream(&tmp);
  uint8_t piece[kPieceBytes];
  for (uint64_t left = n; left;) {
    size_t want = left < kPieceBytes ? size_t(left) : kPieceBytes;
    if (fread(piece, 1, want, src) != want || fwrite(piece, 1, want, tmp.file) != want) {
      tmp.close();
      return false;
    }
    left -= want;
  }
  // Flushing brings out write errors that buffering held back, and a stream must be flushed or
  // repositioned between writing and reading.
  if (!at_clean_end(src) || fflush(tmp.file) != 0 || fseeko(tmp.file, 0, SEEK_SET) != 0) {
    tmp.close();
    return false;
  }
  image_stream->close();
  *image_stream = tmp;
  *size_out = n;
  *memory_out = nullptr;
  return true;
}

// Resident data track: mapping from the stream's descriptor, a pointer into the
// in-memory snapshot, or a heap buffer that verification fills.
void place_resident_track(DiscImage* img) {
  const DiscToc& toc = img->toc;
  const DiscTocEntry* data = nullptr;
  // Only the first track of type 1 becomes resident; later data tracks are read like audio.
  for (uint32_t i = 0; i < toc.track_count; ++i)
    if (toc.entries[i].type == 1) {
      data = &toc.entries[i];
      break;
    }
  if (!data) return;
  const uint64_t bytes = uint64_t(int64_t(data->end) - data->start) * SGCDIMG_SECTOR_BYTES;
  // A larger track is left out, and its sectors come from the read-ahead window or the file.
  if (bytes > SGCDIMG_MAX_RESIDENT_BYTES) return;
  // The payload begins at LBA -150, so 150 is added to turn an LBA into a sector index. With one
  // track the payload starts at byte 128, and LBA 0 lies at 128 + 150 x 2,352 = 352,928.
  const uint64_t offset = img->payload_offset + uint64_t(int64_t(data->start) + 150) * SGCDIMG_SECTOR_BYTES;

  if (img->snapshot_memory) {
    img->resident = static_cast<uint8_t*>(img->snapshot_memory) + offset;
  } else {
    long page = sysconf(_SC_PAGESIZE);
    int fd = fileno(img->file);
    if (page > 0 && fd >= 0) {
      // mmap takes only page-aligned file offsets, so the mapping starts at the page border below
      // the track and is longer by the difference. For offset 128 and 4,096-byte pages, aligned is
      // 0, the length is bytes + 128 and the track begins 128 bytes into the map.
      const uint64_t aligned = offset - offset % uint64_t(page);
      const uint64_t length = bytes + (offset - aligned);
      void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, off_t(aligned));
      if (map != MAP_FAILED) {
        img->resident_mapping = map;
        img->resident_mapping_size = length;
        img->resident = static_cast<uint8_t*>(map) + (offset - aligned);
      }
    }
    // This memory holds nothing useful until disc_image_verify has copied the track into it.
    if (!img->resident) img->resident = static_cast<uint8_t*>(malloc(bytes));
  }
  if (img->resident) {
    img->resident_first_lba = data->start;
    img->resident_bytes = bytes;
  }
}

// The one case in which resident was allocated by itself and must be freed. Otherwise it points
// into a mapping or the snapshot, and those are released through their own pointers.
bool resident_is_heap_copy(const DiscImage* img) {
  return img->resident && !img->resident_mapping && !img->snapshot_memory;
}

// The payload and complete-file digests of one verification pass.
struct DigestPair {
  Sha256Stream payload{};
  Sha256Stream whole{};
  bool whole_on = false;
  ~DigestPair() {
    sha256_stream_release(&payload);
    sha256_stream_release(&whole);
  }
};

// The part of a payload piece (at payload position pos) that falls inside the
// resident track fills a heap copy, or must equal the resident bytes.
bool take_resident_piece(DiscImage* img, uint64_t pos, const uint8_t* piece, size_t n) {
  if (!img->resident) return true;
  const uint64_t rstart = uint64_t(int64_t(img->resident_first_lba) + 150) * SGCDIMG_SECTOR_BYTES;
  const uint64_t rend = rstart + img->resident_bytes;
  // Intersects the piece with the track, both as half-open ranges of payload positions. If the
  // track starts at LBA 1, rstart is 355,152; the piece at 327,680 then gives lo 355,152 and hi
  // 360,448, so its last 5,296 bytes, from piece + 27,472, belong at the start of resident.
  const uint64_t lo = pos > rstart ? pos : rstart;
  const uint64_t hi = pos + n < rend ? pos + n : rend;
  if (lo >= hi) return true;
  uint8_t* dst = img->resident + (lo - rstart);
  const uint8_t* src = piece + (lo - pos);
  if (resident_is_heap_copy(img)) {
    memcpy(dst, src, hi - lo);
    return true;
  }
  // Mapped bytes reach readers by another path than the stdio stream being hashed, so equality
  // here ties them to the digest.
  return memcmp(dst, src, hi - lo) == 0;
}

bool in_resident(const DiscImage* img, int32_t lba) {
  return img->resident && lba >= img->resident_first_lba &&
         int64_t(lba) - img->resident_first_lba < int64_t(img->resident_bytes / SGCDIMG_SECTOR_BYTES);
}

// The range is half-open, and a count of 0 means there is no window, whatever window_start says.
// The difference is taken in 64 bits so that LBAs far apart cannot overflow.
bool in_window(const DiscImage* img, int32_t lba) {
  return img->window_count && lba >= img->window_start &&
         int64_t(lba) - img->window_start < int64_t(img->window_count);
}

void copy_sector(uint8_t* dst, const uint8_t* base, int64_t index) {
  memcpy(dst, base + index * SGCDIMG_SECTOR_BYTES, SGCDIMG_SECTOR_BYTES);
}

// Destroys the worker (waiting for a running job), frees the buffers, closes the
// job's descriptor and clears the read-ahead state, keeping the installed
// operations and the attempted mark when asked. Statistics survive.
void release_prefetch(DiscImage* img, bool keep_ops) {
  // Must come first: a running job still writes to the spare buffer and reads from the descriptor
  // released below.
  if (img->worker && img->prefetch_ops.destroy) img->prefetch_ops.destroy(img->worker);
  img->worker = nullptr;
  free(img->window_buffer);
  free(img->spare_buffer);
  img->window_buffer = img->spare_buffer = nullptr;
  if (img->prefetch_fd_open) close(img->prefetch_fd);
  img->prefetch_fd_open = 0;
  img->prefetch_fd = -1;
  img->window_start = img->window_count = 0;
  img->job_start = 0;
  img->job_count = 0;
  img->job_in_flight = img->job_cancelled = img->job_succeeded = 0;
  // With keep_ops the setup mark stays set as well, so a failed setup is not tried again on each
  // later read.
  if (!keep_ops) {
    img->prefetch_ops = PrefetchOps{};
    img->prefetch_setup_done = 0;
  }
}

// Creates the descriptor, buffers and worker once per installation.
void set_up_prefetch(DiscImage* img) {
  // Marked before anything can fail, which limits setup to one attempt per installed set of
  // operations.
  img->prefetch_setup_done = 1;
  if (!img->prefetch_ops.create) return;
  // A stream made by fmemopen has no descriptor, so an in-memory snapshot gets no read-ahead.
  int fd = fileno(img->file);
  if (fd < 0) return;
  // A duplicate shares its file offset with the original. The job therefore uses pread, which
  // leaves the offset alone and does not disturb the stdio stream.
  img->prefetch_fd = dup(fd);
  if (img->prefetch_fd < 0) {
    img->prefetch_fd = -1;
    return;
  }
  img->prefetch_fd_open = 1;
  img->window_buffer = static_cast<uint8_t*>(malloc(kPrefetchBufferBytes));
  img->spare_buffer = static_cast<uint8_t*>(malloc(kPrefetchBufferBytes));
  if (img->window_buffer && img->spare_buffer) img->worker = img->prefetch_ops.create();
  if (!img->worker) release_prefetch(img, true);
}

}  // namespace

int disc_image_verify(DiscImage* img, uint64_t payload_offset, uint64_t payload_length,
                      uint8_t payload_digest_out[32], const uint8_t* header_and_table,
                      uint8_t complete_digest_out[32], int use_engine) {
  // Hashing moves the stream, so the remembered position is dropped and the next direct read has
  // to seek.
  img->next_offset = -1;
  DigestPair d;
  d.whole_on = header_and_table != nullptr;
  if (!sha256_stream_start(&d.payload, use_engine)) return -1;
  // The header and table go in first and the payload pieces follow, in file order, so this digest
  // covers the complete file. The caller has already checked that nothing follows the payload.
  if (d.whole_on && (!sha256_stream_start(&d.whole, use_engine) ||
                     !sha256_stream_update(&d.whole, header_and_table, size_t(payload_offset))))
    return -1;
  if (fseeko(img->file, off_t(payload_offset), SEEK_SET) != 0) return 0;
  uint8_t piece[kPieceBytes];
  for (uint64_t pos = 0; pos < payload_length;) {
    const size_t n = payload_length - pos < kPieceBytes ? size_t(payload_length - pos) : kPieceBytes;
    if (fread(piece, 1, n, img->file) != n) return 0;
    if (!take_resident_piece(img, pos, piece, n)) return 0;
    if (!sha256_stream_update(&d.payload, piece, n)) return -1;
    if (d.whole_on && !sha256_stream_update(&d.whole, piece, n)) return -1;
    pos += n;
  }
  if (!sha256_stream_finish(&d.payload, payload_digest_out)) return -1;
  if (d.whole_on && !sha256_stream_finish(&d.whole, complete_digest_out)) return -1;
  return 1;
}

DiscImage* disc_image_open(const char* path, const uint8_t* expected_sha256, char* message,
                           size_t message_size) {
  // Later failures overwrite this general text, and success empties it.
  set_message(message, message_size, "invalid SGCDIMG1 image");
  if (!path || !path[0]) {
    set_message(message, message_size, "missing image path");
    return nullptr;
  }
  Stream stream;
  // Opened without waiting, as a FIFO without a writer would have it: only a
  // regular file is an image.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // The checks use the open descriptor, not the path, so they concern the very file that will be
  // read. fdopen comes last: until it succeeds the descriptor is still ours to close, and
  // afterwards the stream owns it.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || !(stream.file = fdopen(fd, "rb"))) {
    if (fd >= 0) close(fd);
    set_message(message, message_size, "cannot open image");
    return nullptr;
  }
  buffer_stream(&stream);

  uint64_t snapshot_size = 0;
  void* snapshot_memory = nullptr;
  // Closes the stream before unmapping, since a memory stream reads from that mapping. The text
  // may lie in a temporary Reason, which lives until the end of the caller's return statement, so
  // it is copied here and no pointer to it is kept.
  auto fail_early = [&](const char* text) -> DiscImage* {
    stream.close();
    if (snapshot_memory) munmap(snapshot_memory, snapshot_size);
    set_message(message, message_size, text);
    return nullptr;
  };
  if (expected_sha256 && !make_snapshot(&stream, &snapshot_size, &snapshot_memory))
    return fail_early("cannot own immutable image snapshot");

  const int64_t file_length = stream_length(stream.file);
  if (file_length < 0) return fail_early("cannot size image");

  // Header and track table, kept whole for the complete-file digest.
  uint8_t kept[(SGCDIMG_MAX_TRACKS + 3) * SGCDIMG_TRACK_BYTES];
  const uint8_t* h = kept;
  if (fread(kept, 1, SGCDIMG_HEADER_BYTES, stream.file) != SGCDIMG_HEADER_BYTES)
    return fail_early(Reason("truncated image header", "the file has %lld bytes, the header alone is %u",
                             static_cast<long long>(file_length), unsigned(SGCDIMG_HEADER_BYTES))
                          .text);
  const char* kHeader = "unsupported or invalid image header";
  // Read ahead of the checks, but it sizes nothing until the range test below has passed; kept has
  // room for 99 entries.
  const uint32_t track_count = le32(h + 20);
  if (memcmp(h, "SGCDIMG\0", 8) != 0)
    return fail_early(Reason(kHeader, "it does not begin with \"SGCDIMG\" and a NUL byte").text);
  if (le32(h + 8) != 1) return fail_early(Reason(kHeader, "version %u, not 1", le32(h + 8)).text);
  if (le32(h + 16) != SGCDIMG_SECTOR_BYTES)
    return fail_early(Reason(kHeader, "sector size %u, not %u", le32(h + 16), unsigned(SGCDIMG_SECTOR_BYTES)).text);
  if (track_count < 1 || track_count > SGCDIMG_MAX_TRACKS)
    return fail_early(Reason(kHeader, "track count %u, not 1 to %u", track_count, unsigned(SGCDIMG_MAX_TRACKS)).text);
  if (le32s(h + 24) != SGCDIMG_FIRST_LBA)
    return fail_early(Reason(kHeader, "first LBA %d, not %d", le32s(h + 24), SGCDIMG_FIRST_LBA).text);

  const char* kBounds = "invalid image bounds or file length";
  const uint32_t leadout = le32(h + 28);
  // The 96-byte header takes the room of three 32-byte entries, hence the 3: two tracks end the
  // table at byte 160.
  const uint64_t table_end = uint64_t(track_count + 3) * SGCDIMG_TRACK_BYTES;
  const uint64_t payload_offset = le64(h + 32);
  const uint64_t payload_length = le64(h + 40);
  // Adds the 150 sectors before LBA 0. A leadout of 1 gives 151 sectors, or 355,152 bytes. The sum
  // is made in 64 bits, so even a leadout that is refused below cannot wrap it.
  const uint64_t sectors_length = uint64_t(leadout) * SGCDIMG_SECTOR_BYTES + 150ull * SGCDIMG_SECTOR_BYTES;
  if (leadout < 1 || leadout > SGCDIMG_MAX_LEADOUT)
    return fail_early(Reason(kBounds, "leadout %u, not 1 to %u", leadout, unsigned(SGCDIMG_MAX_LEADOUT)).text);
  if (le32(h + 12) != table_end)
    return fail_early(Reason(kBounds, "table end %u, not %llu for %u tracks", le32(h + 12),
                             static_cast<unsigned long long>(table_end), track_count)
                          .text);
  if (payload_offset != table_end)
    return fail_early(Reason(kBounds, "payload offset %llu, not %llu for %u tracks",
                             static_cast<unsigned long long>(payload_offset),
                             static_cast<unsigned long long>(table_end), track_count)
                          .text);
  if (payload_length != sectors_length)
    return fail_early(Reason(kBounds, "payload length %llu, not %llu for leadout %u",
                             static_cast<unsigned long long>(payload_length),
                             static_cast<unsigned long long>(sectors_length), leadout)
                          .text);
  for (uint32_t i = 80; i < SGCDIMG_HEADER_BYTES; ++i)
    if (h[i])
      return fail_early(
          Reason(kBounds, "the reserved header bytes 80-95 are not zero (byte %u is 0x%02X)", i, unsigned(h[i])).text);
  const uint64_t expected_length = payload_offset + payload_length;
  // The length must match exactly: missing bytes could not be served, and extra ones would be
  // covered by neither digest.
  if (uint64_t(file_length) != expected_length) {
    const bool short_file = uint64_t(file_length) < expected_length;
    const uint64_t off = short_file ? expected_length - uint64_t(file_length) : uint64_t(file_length) - expected_length;
    return fail_early(Reason(kBounds, "the file has %llu bytes, its header says %llu: %s %llu byte%s",
                             static_cast<unsigned long long>(file_length),
                             static_cast<unsigned long long>(expected_length),
                             short_file ? "it lacks the last" : "the payload is followed by",
                             static_cast<unsigned long long>(off), off == 1 ? "" : "s")
                          .text);
  }

  DiscImage* img = static_cast<DiscImage*>(calloc(1, sizeof(DiscImage)));
  if (!img) return fail_early("out of memory");
  img->file = stream.file;
  img->stream_buffer = stream.buffer;
  // From here the image owns the stream, its buffer and the snapshot. The locals are emptied, and
  // failures go through fail, which closes the whole image, instead of fail_early.
  stream = Stream{};
  img->snapshot_size = snapshot_size;
  img->snapshot_memory = snapshot_memory;
  snapshot_memory = nullptr;
  img->last_lba = DISC_LBA_NONE;
  img->next_offset = -1;
  img->prefetch_fd = -1;
  img->media_trace = media_trace_on() ? 1 : 0;
  img->toc.track_count = track_count;
  img->toc.leadout = int32_t(leadout);
  img->payload_offset = payload_offset;
  memcpy(img->payload_digest, h + 48, 32);

  auto fail = [&](const char* text) -> DiscImage* {
    disc_image_close(img);
    set_message(message, message_size, text);
    return nullptr;
  };

  const int32_t lo = int32_t(leadout);
  const char* kTable = "invalid track table";
  for (uint32_t i = 0; i < track_count; ++i) {
    // Each entry lands directly behind the one before, so kept holds header and table exactly as
    // in the file, ready for both digests.
    uint8_t* t = kept + SGCDIMG_HEADER_BYTES + i * SGCDIMG_TRACK_BYTES;
    if (fread(t, 1, SGCDIMG_TRACK_BYTES, img->file) != SGCDIMG_TRACK_BYTES)
      return fail(Reason("truncated track table", "entry %u of %u cannot be read", i + 1, track_count).text);
    const uint32_t number = le32(t), type = le32(t + 4);
    const int32_t start = le32s(t + 8), index1 = le32s(t + 12), end = le32s(t + 16);
    const uint32_t n = i + 1;
    // The entry checks make the tracks tile the disc: the first starts at -150, each later one
    // starts where its predecessor ends, and the last ends at the leadout. With start <= index1 <
    // end no track is empty. A track 2 from 1000 with index 1 at 1150 passes when track 1 ends at
    // 1000.
    if (number != n) return fail(Reason(kTable, "entry %u has the number %u", n, number).text);
    if (type > 1) return fail(Reason(kTable, "track %u has the type %u, not 0 (audio) or 1 (data)", n, type).text);
    if (!bytes_all_zero(t + 20, 12)) return fail(Reason(kTable, "the reserved bytes of track %u are not zero", n).text);
    if (start < SGCDIMG_FIRST_LBA) return fail(Reason(kTable, "track %u starts at LBA %d, before -150", n, start).text);
    if (index1 < 0) return fail(Reason(kTable, "index 1 of track %u is at LBA %d, before 0", n, index1).text);
    if (index1 >= end)
      return fail(Reason(kTable, "index 1 of track %u is at LBA %d, not before its end %d", n, index1, end).text);
    if (end > lo) return fail(Reason(kTable, "track %u ends at LBA %d, after the leadout %d", n, end, lo).text);
    if (i == 0 && start != SGCDIMG_FIRST_LBA)
      return fail(Reason(kTable, "track 1 starts at LBA %d, not -150", start).text);
    if (i == 0 && index1 != 0) return fail(Reason(kTable, "index 1 of track 1 is at LBA %d, not 0", index1).text);
    if (i > 0 && start != img->toc.entries[i - 1].end)
      return fail(Reason(kTable, "track %u starts at LBA %d, not where track %u ends (%d)", n, start, i,
                         img->toc.entries[i - 1].end)
                      .text);
    if (i > 0 && index1 < start)
      return fail(Reason(kTable, "index 1 of track %u is at LBA %d, before its start %d", n, index1, start).text);
    // Field by field: a copied entry would bring its spare bytes along,
    // and the record's bytes end up in the machine's digests.
    DiscTocEntry& entry = img->toc.entries[i];
    entry.start = start;
    entry.index1 = index1;
    entry.end = end;
    entry.type = uint8_t(type);
  }
  if (img->toc.entries[track_count - 1].end != lo)
    return fail(Reason("track table does not reach leadout", "the last track ends at LBA %d, the leadout is %d",
                       img->toc.entries[track_count - 1].end, lo)
                    .text);
  // The header and the table as they stand in the file: with the payload
  // digest in the header, one digest of the disc's whole layout.
  sha256_builtin(kept, size_t(payload_offset), img->table_digest);

  // Placed before verification, because that pass fills a heap copy or compares the mapped bytes.
  place_resident_track(img);

  uint8_t digest[32];
  const uint8_t* keep = expected_sha256 ? kept : nullptr;
  int r = disc_image_verify(img, payload_offset, payload_length, digest, keep, img->identity_digest, 1);
  // Only a digest failure (-1) is repeated, this time without the engine. The second pass starts
  // over from the first payload byte and fills a heap copy again; a read failure or a mismatch in
  // the resident track (0) is final.
  if (r < 0) r = disc_image_verify(img, payload_offset, payload_length, digest, keep, img->identity_digest, 0);
  if (r != 1) return fail("cannot read image payload");
  if (memcmp(digest, img->payload_digest, 32) != 0) {
    return fail(Reason("payload SHA-256 mismatch", "the header records %s, the payload's %llu bytes give %s",
                       sha256_hex(img->payload_digest).text, static_cast<unsigned long long>(payload_length),
                       sha256_hex(digest).text)
                    .text);
  }
  if (expected_sha256 && memcmp(img->identity_digest, expected_sha256, 32) != 0)
    return fail("complete image SHA-256 mismatch");

  img->identity_checked = expected_sha256 ? 1 : 0;
  set_message(message, message_size, "");
  return img;
}

// The worker goes first, as its job uses the image and its descriptor. The file is closed before
// its buffer is freed and before the snapshot is unmapped, because the stream may rest on either.
// Partly built images from a failed open pass through here too.
void disc_image_close(DiscImage* img) {
  if (!img) return;
  disc_image_stop_prefetch(img);
  if (img->resident_mapping) munmap(img->resident_mapping, img->resident_mapping_size);
  else if (resident_is_heap_copy(img)) free(img->resident);
  if (img->file) fclose(img->file);
  free(img->stream_buffer);
  if (img->snapshot_memory) munmap(img->snapshot_memory, img->snapshot_size);
  free(img);
}

const DiscToc* disc_image_toc(const DiscImage* img) { return img ? &img->toc : nullptr; }

const uint8_t* disc_image_payload_digest(const DiscImage* img) { return img ? img->payload_digest : nullptr; }

const uint8_t* disc_image_table_digest(const DiscImage* img) { return img ? img->table_digest : nullptr; }

// Does not wait for a running job: it only marks the result as unwanted, and a later read discards
// it once busy() reports 0. Clearing last_lba makes the next read count as a jump, so it takes two
// reads in a row to start read-ahead again.
void disc_image_invalidate_prefetch(DiscImage* img) {
  if (!img) return;
  if (img->job_in_flight || img->window_count) {
    img->prefetch_cancels++;
    img->window_count = 0;
    if (img->job_in_flight) img->job_cancelled = 1;
  }
  img->last_lba = DISC_LBA_NONE;
}

void disc_image_stop_prefetch(DiscImage* img) {
  if (!img) return;
  disc_image_invalidate_prefetch(img);
  release_prefetch(img, false);
}

void disc_image_set_prefetch(DiscImage* img, const PrefetchOps* ops) {
  if (!img) return;
  // The old worker has to be destroyed through the operations that created it, before they are
  // replaced. An incomplete set leaves them empty, which turns read-ahead off.
  disc_image_stop_prefetch(img);
  if (ops && ops->create && ops->try_submit && ops->busy && ops->destroy) img->prefetch_ops = *ops;
}

// Runs on the worker. It fills only the spare buffer and reports through job_succeeded, leaving
// the window to the reader.
void disc_image_prefetch_job(void* arg) {
  DiscImage* img = static_cast<DiscImage*>(arg);
  img->job_succeeded = 0;
  const size_t total = size_t(img->job_count) * SGCDIMG_SECTOR_BYTES;
  const off_t base = off_t(img->payload_offset + uint64_t(int64_t(img->job_start) + 150) * SGCDIMG_SECTOR_BYTES);
  size_t done = 0;
  while (done < total) {
    // pread may return fewer bytes than asked for, so the loop goes on from done. An interrupted
    // call is repeated; an error or an early end of file leaves job_succeeded at 0.
    ssize_t n = pread(img->prefetch_fd, img->spare_buffer + done, total - done, base + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
  img->job_succeeded = 1;
}

void disc_image_schedule_prefetch(DiscImage* img, int32_t next_lba, int sequential) {
  if (!sequential || img->job_in_flight || next_lba >= img->toc.leadout) return;
  int32_t start = next_lba;
  if (in_window(img, next_lba)) {
    const int64_t end = int64_t(img->window_start) + img->window_count;
    // Inside a window a new job waits until at most 128 sectors remain, and then continues at the
    // window's end. For a window of 1000 to 1511, next_lba 1383 does nothing and 1384 asks for
    // sectors from 1512.
    if (end - next_lba > SGCDIMG_PREFETCH_REFILL_SECTORS || end >= img->toc.leadout) return;
    start = int32_t(end);
  }
  if (in_resident(img, start)) return;
  if (!img->prefetch_setup_done) set_up_prefetch(img);
  if (!img->worker) return;
  // The worker may start at once, so the job's range is complete before it is submitted. No job is
  // in flight at this point, so nothing else is using these fields.
  img->job_start = start;
  img->job_cancelled = img->job_succeeded = 0;
  const int64_t left = int64_t(img->toc.leadout) - start;
  // The last job stops at the leadout: from 1512 with a leadout of 1600 it covers 88 sectors.
  img->job_count = uint32_t(left < int64_t(SGCDIMG_PREFETCH_SECTORS) ? left : int64_t(SGCDIMG_PREFETCH_SECTORS));
  // When the worker refuses, nothing is marked in flight, and the next sequential read can try
  // again.
  if (img->prefetch_ops.try_submit(img->worker, disc_image_prefetch_job, img)) {
    img->prefetch_jobs++;
    img->job_in_flight = 1;
  }
}

int disc_image_read_sector(DiscImage* img, int32_t lba, uint8_t* dst) {
  if (!img || !dst || lba < SGCDIMG_FIRST_LBA || lba >= img->toc.leadout) return 0;
  const bool sequential = img->last_lba != DISC_LBA_NONE && int64_t(lba) == int64_t(img->last_lba) + 1;
  if (!sequential) disc_image_invalidate_prefetch(img);

  bool delivered = false;
  // A finished job is dealt with only here, on the reader's side. Its result fields may be trusted
  // after busy() has reported 0, and not before.
  if (img->job_in_flight && !img->prefetch_ops.busy(img->worker)) {
    if (img->job_cancelled) {
      img->job_in_flight = 0;
      img->job_cancelled = 0;
    } else if (!img->job_succeeded) {
      img->prefetch_failures++;
      img->job_in_flight = 0;
      img->job_cancelled = 0;
    } else if (in_window(img, lba)) {
      // Still inside the current window: the finished job waits until we leave it.
      if (in_resident(img, lba)) {
        copy_sector(dst, img->resident, lba - img->resident_first_lba);
        img->resident_reads++;
      } else {
        copy_sector(dst, img->window_buffer, lba - img->window_start);
        img->prefetch_hits++;
      }
      delivered = true;
    } else {
      // Exchanges pointers instead of copying 1.2 MB; the old window becomes the next job's
      // target. The tests below still check whether the new window holds this LBA.
      uint8_t* t = img->window_buffer;
      img->window_buffer = img->spare_buffer;
      img->spare_buffer = t;
      img->window_start = img->job_start;
      img->window_count = img->job_count;
      img->job_in_flight = 0;
      img->job_cancelled = 0;
    }
  }

  if (!delivered && in_resident(img, lba)) {
    copy_sector(dst, img->resident, lba - img->resident_first_lba);
    img->resident_reads++;
    delivered = true;
  }
  if (!delivered && in_window(img, lba)) {
    copy_sector(dst, img->window_buffer, lba - img->window_start);
    img->prefetch_hits++;
    delivered = true;
  }
  if (!delivered) {
    img->raw_reads++;
    const int64_t offset = int64_t(img->payload_offset) + (int64_t(lba) + 150) * SGCDIMG_SECTOR_BYTES;
    const uint64_t t0 = img->media_trace ? monotonic_ns() : 0;
    bool ok = true;
    // A stream that already stands at the offset is read on without a seek, which keeps its
    // buffered data in use.
    if (offset != img->next_offset) {
      img->host_seeks++;
      ok = fseeko(img->file, off_t(offset), SEEK_SET) == 0;
    }
    // Read into a local sector first, so a failed read leaves the caller's memory unchanged.
    uint8_t sector[SGCDIMG_SECTOR_BYTES];
    ok = ok && fread(sector, 1, sizeof sector, img->file) == sizeof sector;
    if (img->media_trace) {
      const uint64_t ns = monotonic_ns() - t0;
      img->sync_read_ns += ns;
      if (ns > img->max_sync_read_ns) img->max_sync_read_ns = ns;
    }
    if (!ok) {
      // Clears the stream's error state so that later reads can succeed, and forgets the position,
      // which is unknown after a failure.
      clearerr(img->file);
      img->next_offset = -1;
      disc_image_invalidate_prefetch(img);
      return 0;
    }
    memcpy(dst, sector, sizeof sector);
    img->next_offset = offset + SGCDIMG_SECTOR_BYTES;
  }

  img->last_lba = lba;
  // Read-ahead is considered after every delivered sector, resident ones included, so a sequential
  // run can start a job as it leaves the resident track.
  disc_image_schedule_prefetch(img, lba + 1, sequential ? 1 : 0);
  return 1;
}

int disc_image_stats(const DiscImage* img, DiscImageStats* out) {
  if (!img || !out) return 0;
  *out = DiscImageStats{};
  out->rawReads = img->raw_reads;
  out->residentReads = img->resident_reads;
  out->hostSeeks = img->host_seeks;
  out->mappedBytes = img->resident_mapping_size;
  // Counts only a separately allocated copy; a track inside the snapshot is already part of
  // privateSnapshotBytes, which also covers a snapshot in a temporary file.
  out->privateResidentBytes = resident_is_heap_copy(img) ? img->resident_bytes : 0;
  out->prefetchJobs = img->prefetch_jobs;
  out->prefetchHits = img->prefetch_hits;
  out->prefetchFailures = img->prefetch_failures;
  out->prefetchCancels = img->prefetch_cancels;
  out->syncReadNs = img->sync_read_ns;
  out->maxSyncReadNs = img->max_sync_read_ns;
  out->prefetchBytes = img->worker ? 2 * kPrefetchBufferBytes : 0;
  out->privateSnapshotBytes = img->snapshot_size;
  out->wholeIdentityChecked = int32_t(img->identity_checked);
  return 1;
}
