// In-memory RAID members with fault injection and a transfer log, and the
// layout generator (raid_gen.py) that the tests compare against.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libraid/raid.h"

struct mem_member {
    std::vector<uint8_t> data; // bytes past its end read as zeros up to size
    uint64_t size = 0;
    uint32_t sector_size = 512;
    int32_t fail_after = -1; // transfers that succeed before every later one fails
    int32_t fail_code = RAID_VERR_NO_DEVICE;
    bool fail_writes_only = false;
    int32_t last_code = 0;
    struct xfer {
        bool write;
        uint64_t off;
        uint32_t len;
    };
    std::vector<xfer> log;
    // Called on the reading thread before each read, when set.
    std::function<void()> on_read;
};

// The members by name; raid_test_ops opens them from here.
std::map<std::string, mem_member> &mem_members();
extern const raid_io_ops raid_test_ops;

struct raid_cfg {
    int32_t level;
    int32_t layout;
    int32_t n;
    uint32_t chunk; // sectors
};

std::string raid_cfg_name(const raid_cfg &c);
// Member sizes in sectors the tests use for a configuration.
std::vector<uint64_t> raid_cfg_sizes(const raid_cfg &c);
// Bytes of data a set of that configuration holds.
uint64_t raid_cfg_capacity(const raid_cfg &c);
// Runs the generator over src into prefix0 .. prefix<n-1>; true on success.
bool raid_gen(const raid_cfg &c, const std::string &src, const std::string &prefix);
std::string raid_read_file(const std::string &path);
void raid_write_file(const std::string &path, const std::string &data);
