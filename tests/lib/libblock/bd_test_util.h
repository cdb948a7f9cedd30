// Shared pieces of the block-layer tests: a private client configuration
// directory for the process, files and peers; temporary directories are the
// shared ones of tests/common.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"

namespace bdt
{

using bytes = std::vector<uint8_t>;

using tmp_dir = ::tmp_dir;

constexpr size_t MIB = size_t(1) << 20;

bytes random_bytes(size_t n, uint32_t seed);
// Byte i of the known pattern: the low byte of (i * 7 + i / 512).
bytes pattern_bytes(size_t n, uint64_t first = 0);
void write_file(const std::string &path, const bytes &b);
bytes read_file(const std::string &path);
uint64_t file_size(const std::string &path);
std::string run(const std::string &cmd);
std::string hex(const uint8_t *p, size_t n);

// Opens and fails the test when the open fails; err gets the record's text.
bd_dev *open_ok(const std::string &path, uint32_t flags = 0x4);
// Expects the open to fail; returns "<code> <text>".
std::string open_fail(const std::string &path, uint32_t flags = 0x4);

// A partition range handed out by the test seam for every "vol_idx" open.
void set_volume(uint64_t start, uint64_t length);
void clear_volume();

} // namespace bdt
