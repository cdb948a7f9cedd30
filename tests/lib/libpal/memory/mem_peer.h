// Per-test temporary directory and a runner for peer programs (python3,
// hexdump) used to check the memory tools against them.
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

namespace mem_peer {

// The shared temporary directory.
using temp_dir = ::tmp_dir;

inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs "cmd < input" in a shell; its standard output, and a test failure
// when the command fails.
inline std::string run(const std::string &cmd, const std::string &input = "")
{
    temp_dir d;
    write_file(d.file("in"), input);
    const std::string full = "(" + cmd + ") < '" + d.file("in") + "'";
    int rc = -1;
    const std::string out = shell_out(full, &rc);
    EXPECT_EQ(rc, 0) << full;
    return out;
}

// The distribution's interpreter, which sees the Debian python3-* modules
// (crcmod) even when another python3 comes first on PATH.
inline std::string python(const std::string &script, const std::string &input = "")
{
    temp_dir d;
    write_file(d.file("s.py"), script);
    const char *py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    return run(std::string(py) + " '" + d.file("s.py") + "'", input);
}

inline std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);)
        out.push_back(l);
    return out;
}

} // namespace mem_peer
