/*
 * Builds SGCDIMG1 disc images on disk: a header and track table, then raw 2,352-byte sectors, then
 * optional trailing bytes. sgcdimg_disc turns a track list into a description, which a test may
 * alter before write_sgcdimg serialises it. The writer emits the header twice, because the payload
 * digest inside it is known only after the last sector was hashed. Sector content follows from the
 * LBA and the description alone, so a test can recompute what it expects to read back.
 */
#include "segacd/tests/disc_image_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "segacd/cdc.h"
#include "segacd/sha256.h"

namespace {

// Stores v lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

void sgcdimg_test_sector(int32_t lba, uint8_t* out) {
  // Seeds a xorshift generator from the LBA. The multiplier is odd, so no two LBAs share a seed.
  uint32_t x = uint32_t(lba) * 2654435761u + 0x9E3779B9u;
  put32(out, uint32_t(lba));
  for (int i = 4; i < 2352; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    put32(out + i, x);
  }
}

void sgcdimg_data_sector(int32_t lba, const uint8_t* user, uint8_t* out) {
  auto bcd = [](uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); };
  memset(out, 0, 2352);
  memset(out + 1, 0xFF, 10);
  // Header addresses count from LBA -150 at 75 frames a second: LBA 16 gives 166, stored as BCD 00
  // 02 16.
  const uint32_t a = uint32_t(lba + 150);
  out[12] = bcd(a / 4500);
  out[13] = bcd(a / 75 % 60);
  out[14] = bcd(a % 75);
  out[15] = 1;
  memcpy(out + 16, user, 2048);
  // The EDC covers sync, header and user data (12 + 4 + 2048 = 2064 bytes), so it has to come
  // after all of them are filled in.
  put32(out + 2064, cd_edc(out, 2064));
}

SgcdimgSpec sgcdimg_disc(const std::vector<std::pair<uint32_t, int32_t>>& tracks) {
  SgcdimgSpec s;
  int32_t at = -150;
  for (size_t i = 0; i < tracks.size(); ++i) {
    // A track's length includes its pregap: lengths 300 and 50 give start -150, index1 0, end 150,
    // then start 150, index1 152, end 200.
    const int32_t pregap = i == 0 ? 150 : 2;
    SgcdimgTrackSpec t{uint32_t(i + 1), tracks[i].first, at, at + pregap, at + tracks[i].second, {}};
    s.tracks.push_back(t);
    at = t.end;
  }
  s.leadout = uint32_t(at);
  return s;
}

Digest write_sgcdimg(const std::string& path, const SgcdimgSpec& s) {
  // An overridden track_count changes stored fields only, not the table that is written. One track
  // with track_count 5 stores a table end of 256, while the default payload offset stays 128.
  const uint32_t count = s.track_count >= 0 ? uint32_t(s.track_count) : uint32_t(s.tracks.size());
  const uint32_t natural_end = uint32_t((s.tracks.size() + 3) * 32);
  std::vector<uint8_t> head(96 + 32 * s.tracks.size(), 0);
  memcpy(head.data(), s.magic.data(), 8);
  put32(&head[8], s.version);
  put32(&head[12], s.table_end ? s.table_end : (count + 3) * 32);
  put32(&head[16], s.sector_size);
  put32(&head[20], count);
  put32(&head[24], uint32_t(s.first_lba));
  put32(&head[28], s.leadout);
  put64(&head[32], s.payload_offset >= 0 ? uint64_t(s.payload_offset) : natural_end);
  put64(&head[40], s.payload_length >= 0 ? uint64_t(s.payload_length) : (uint64_t(s.leadout) + 150) * 2352);
  memcpy(&head[80], s.reserved.data(), 16);
  for (size_t i = 0; i < s.tracks.size(); ++i) {
    uint8_t* t = &head[96 + 32 * i];
    put32(t, s.tracks[i].number);
    put32(t + 4, s.tracks[i].type);
    put32(t + 8, uint32_t(s.tracks[i].start));
    put32(t + 12, uint32_t(s.tracks[i].index1));
    put32(t + 16, uint32_t(s.tracks[i].end));
    memcpy(t + 20, s.tracks[i].reserved.data(), 12);
  }

  const int64_t sectors = s.payload_sectors >= 0 ? s.payload_sectors : int64_t(s.leadout) + 150;
  FILE* f = fopen(path.c_str(), "w+b");
  if (!f) throw std::runtime_error("cannot create " + path);
  // The payload digest is written into the header after the payload was hashed.
  if (fwrite(head.data(), 1, head.size(), f) != head.size()) throw std::runtime_error("write");
  Sha256Stream payload;
  sha256_stream_start(&payload, 1);
  std::vector<uint8_t> sector(2352, 0);
  std::vector<uint8_t> user(2048, 0);
  for (int64_t i = 0; i < sectors; ++i) {
    const int32_t lba = int32_t(i - 150);
    if (!s.data_track.empty() && !s.tracks.empty() && lba >= 0 && lba < s.tracks[0].end) {
      // With 3,000 bytes, LBA 0 carries 2,048, LBA 1 the other 952 and then zeros, and later
      // sectors only zeros.
      const size_t at = size_t(lba) * 2048;
      std::fill(user.begin(), user.end(), 0);
      if (at < s.data_track.size())
        memcpy(user.data(), s.data_track.data() + at, std::min<size_t>(2048, s.data_track.size() - at));
      sgcdimg_data_sector(lba, user.data(), sector.data());
      if (fwrite(sector.data(), 1, 2352, f) != 2352) throw std::runtime_error("write");
    } else if (!s.zero_payload) {
      sgcdimg_test_sector(lba, sector.data());
      if (fwrite(sector.data(), 1, 2352, f) != 2352) throw std::runtime_error("write");
    }
    sha256_stream_update(&payload, sector.data(), 2352);
  }
  uint8_t digest[32];
  sha256_stream_finish(&payload, digest);
  sha256_stream_release(&payload);
  // Flips one bit of the stored digest; the payload stays as it was hashed.
  if (s.corrupt_digest) digest[7] ^= 0x40;
  memcpy(&head[48], digest, 32);
  if (s.zero_payload) {
    // Buffered header bytes must reach the file before ftruncate extends it; the seek then puts
    // trailing bytes after the hole.
    fflush(f);
    if (ftruncate(fileno(f), off_t(head.size() + uint64_t(sectors) * 2352)) != 0) throw std::runtime_error("truncate");
    fseeko(f, 0, SEEK_END);
  }
  if (!s.trailing.empty() && fwrite(s.trailing.data(), 1, s.trailing.size(), f) != s.trailing.size())
    throw std::runtime_error("write");
  if (fseeko(f, 0, SEEK_SET) != 0 || fwrite(head.data(), 1, head.size(), f) != head.size())
    throw std::runtime_error("write");
  fflush(f);

  Digest out{};
  if (!s.whole_digest) {
    fclose(f);
    return out;
  }
  // Digest of the whole file as it now lies on disk.
  fseeko(f, 0, SEEK_SET);
  Sha256Stream whole;
  sha256_stream_start(&whole, 1);
  std::vector<uint8_t> buf(1 << 20);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) sha256_stream_update(&whole, buf.data(), n);
  sha256_stream_finish(&whole, out.data());
  sha256_stream_release(&whole);
  fclose(f);
  return out;
}

TempPath::TempPath(const char* name) {
  if (dir_.path().empty()) throw std::runtime_error("mkdtemp");
  path_ = dir_.file(name);
}
