// Build constants: the identity of the qualified firmware and disc. They come
// from a header generated at configure time, compiled once per program, so a
// test build can carry its own values and run exactly the same code.
#pragma once

#include <cstdint>

// CRC-32 (zlib) of the qualified 131,072-byte firmware image.
extern const uint32_t kQualifiedFirmwareCrc32;
// Payload SHA-256 of the qualified disc image; valid only when known.
extern const uint8_t kQualifiedDiscPayloadSha256[32];
extern const int kQualifiedDiscPayloadKnown;
