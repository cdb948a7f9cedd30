// Runs a real peer program (python3, coreutils, dpkg) on an input text and
// returns what it printed; used to check the text tools against it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/shell_out.h"
#include "common/tmp_dir.h"
#include "common/tmp_files.h"

namespace text_peer
{

// The shared temporary directory and whole-file helpers (one entity each,
// so that test files compiled together see no two of them).
using temp_dir = ::tmp_dir;
using ::read_file;
using ::write_file;

// Runs "cmd < input" in a shell; its standard output, and a test failure
// when the command fails.
inline std::string run(const std::string &cmd, const std::string &input = "")
{
    temp_dir d;
    write_file(d.file("in"), input);
    std::string full = "(" + cmd + ") < '" + d.file("in") + "'";
    int rc = -1;
    std::string out = shell_out(full, &rc);
    EXPECT_EQ(rc, 0) << full;
    return out;
}

// Runs a python3 script given as text.
inline std::string python(const std::string &script, const std::string &input = "")
{
    temp_dir d;
    write_file(d.file("s.py"), script);
    return run("python3 '" + d.file("s.py") + "'", input);
}

inline std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);)
        out.push_back(l);
    return out;
}

inline std::string to_hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string from_hex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace text_peer
