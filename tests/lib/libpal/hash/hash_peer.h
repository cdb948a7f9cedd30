// Helpers of the hashing tests: a per-test temp dir, files of random bytes
// and the output of the peer tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/shell_out.h"
#include "common/tmp_dir.h"

namespace hash_test {

// The shared temporary directory.
using temp_dir = ::tmp_dir;

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
}

// Standard output of a shell command; "" when it fails.
inline std::string run(const std::string &cmd)
{
    return shell_out_ok(cmd);
}


// The first whitespace-separated word of a tool's output.
inline std::string first_word(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_first_of(" \t\r\n", b);
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// The last whitespace-separated word ("SM3(file)= <hex>" from openssl).
inline std::string last_word(const std::string &s)
{
    size_t e = s.find_last_not_of(" \t\r\n");
    if (e == std::string::npos)
        return "";
    size_t b = s.find_last_of(" \t\r\n", e);
    return s.substr(b == std::string::npos ? 0 : b + 1, e - (b == std::string::npos ? 0 : b + 1) + 1);
}

inline std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t> &v) { return hex(v.data(), v.size()); }

// Cuts [0, n) into uneven pieces (lengths 0 to max_piece), the same for a seed.
inline std::vector<size_t> uneven_pieces(size_t n, uint32_t seed, size_t max_piece)
{
    std::mt19937 rng(seed);
    std::vector<size_t> cuts;
    size_t pos = 0;
    while (pos < n) {
        size_t len = std::min<size_t>(n - pos, rng() % (max_piece + 1));
        cuts.push_back(len);
        pos += len;
    }
    return cuts;
}

constexpr const char *PYTHON = "/usr/bin/python3";

} // namespace hash_test
