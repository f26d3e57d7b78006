// Build constants: the identity of the qualified firmware and disc. They come
// from a header generated for each program (by the media build from the
// user's files, or at configure time), compiled once per program, so a test
// build can carry its own values and run exactly the same code.
#pragma once

#include <cstdint>

// CRC-32 (zlib) of the qualified 131,072-byte firmware image.
extern const uint32_t kQualifiedFirmwareCrc32;
// Payload SHA-256 of the qualified disc image; valid only when known.
extern const uint8_t kQualifiedDiscPayloadSha256[32];
extern const int kQualifiedDiscPayloadKnown;
// SHA-256 of the qualified disc image's header and track table, recorded
// with its payload digest; valid only when known (a build that does not know
// it checks the payload alone).
extern const uint8_t kQualifiedDiscTableSha256[32];
extern const int kQualifiedDiscTableKnown;
// The firmware table service's two digests: the SHA-256 of the qualified
// firmware image and of its 156-byte table routine at 0x50D8; valid only when
// known (otherwise the service never runs natively).
extern const uint8_t kQualifiedFirmwareSha256[32];
extern const uint8_t kFirmwareTableRoutineSha256[32];
extern const int kTableServiceDigestsKnown;
