// The 256-entry tables behind the CRC functions of crc.h.
#pragma once

#include <cstdint>

extern const uint8_t hash_crc8_table[256];
extern const uint16_t hash_crc16_table[256];
extern const uint32_t hash_crc32_table[256];
extern const uint32_t hash_crc32c_table[256];
extern const uint64_t hash_crc64_table[256];
