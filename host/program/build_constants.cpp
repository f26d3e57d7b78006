// The build constants of one program, from its generated configuration header.
#include "host/build_constants.h"

#include "sarvo_build_config.h"

// Defines the firmware and disc constants from macros of the generated header; each digest macro
// must expand to a comma-separated list of at most 32 bytes, and a shorter list would leave zeros
// at the end.
const uint32_t kQualifiedFirmwareCrc32 = SARVO_QUALIFIED_FIRMWARE_CRC32;
const uint8_t kQualifiedDiscPayloadSha256[32] = {SARVO_QUALIFIED_DISC_PAYLOAD_BYTES};
const int kQualifiedDiscPayloadKnown = SARVO_QUALIFIED_DISC_PAYLOAD_KNOWN;
const uint8_t kQualifiedDiscTableSha256[32] = {SARVO_QUALIFIED_DISC_TABLE_BYTES};
const int kQualifiedDiscTableKnown = SARVO_QUALIFIED_DISC_TABLE_KNOWN;
const uint8_t kQualifiedFirmwareSha256[32] = {SARVO_QUALIFIED_FIRMWARE_SHA256_BYTES};
const uint8_t kFirmwareTableRoutineSha256[32] = {SARVO_FIRMWARE_TABLE_ROUTINE_SHA256_BYTES};
const int kTableServiceDigestsKnown = SARVO_TABLE_SERVICE_DIGESTS_KNOWN;
