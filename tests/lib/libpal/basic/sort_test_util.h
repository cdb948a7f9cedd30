// Helpers of the container tests: a per-test temp dir, running a peer
// command over a text, and random data patterns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "common/tmp_files.h"

namespace cont_test
{

// The shared temporary directory and whole-file helpers (one entity each,
// so that test files compiled together see no two of them).
using temp_dir = ::tmp_dir;
using ::read_file;
using ::write_file;

// Runs `sh -c cmd` with the text on its standard input; its standard output.
inline std::string run_peer(const temp_dir &d, const std::string &cmd, const std::string &input)
{
    std::string in = d.path() + "/in", out = d.path() + "/out";
    write_file(in, input);
    std::string full = "(" + cmd + ") < '" + in + "' > '" + out + "'";
    int rc = system(full.c_str());
    EXPECT_EQ(rc, 0) << full;
    return read_file(out);
}

inline std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t e = s.find('\n', pos);
        if (e == std::string::npos) e = s.size();
        v.push_back(s.substr(pos, e - pos));
        pos = e + 1;
    }
    return v;
}

inline std::string join_lines(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &l : v)
        s += l + "\n";
    return s;
}

// Random line of 1..maxlen bytes without NUL or newline.
inline std::string random_line(std::mt19937_64 &rng, size_t maxlen, bool ascii)
{
    size_t len = 1 + rng() % maxlen;
    std::string s;
    for (size_t i = 0; i < len; i++) {
        unsigned c;
        do
            c = ascii ? 0x20 + rng() % 0x5f : 1 + rng() % 255;
        while (c == '\n');
        s.push_back(static_cast<char>(c));
    }
    return s;
}

enum class pattern { random, sorted, reversed, equal, organ_pipe, few_keys };

inline const char *pattern_name(pattern p)
{
    switch (p) {
    case pattern::random:
        return "random";
    case pattern::sorted:
        return "sorted";
    case pattern::reversed:
        return "reversed";
    case pattern::equal:
        return "equal";
    case pattern::organ_pipe:
        return "organ_pipe";
    case pattern::few_keys:
        return "few_keys";
    }
    return "?";
}

inline std::vector<uint64_t> make_keys(pattern p, size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> k(n);
    for (size_t i = 0; i < n; i++) {
        switch (p) {
        case pattern::random:
            k[i] = rng() % (n + 1);
            break;
        case pattern::sorted:
            k[i] = i;
            break;
        case pattern::reversed:
            k[i] = n - i;
            break;
        case pattern::equal:
            k[i] = 42;
            break;
        case pattern::organ_pipe:
            k[i] = i < n / 2 ? i : n - i;
            break;
        case pattern::few_keys:
            k[i] = rng() % 16;
            break;
        }
    }
    return k;
}

} // namespace cont_test
