// Helpers of the server tests: temporary folders, files and peer commands.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/tmp_files.h"

namespace yxd_test
{

using ::read_file;
using ::tmp_dir;
using ::write_file;

// Output of a shell command, trailing line ends removed.
inline std::string run(const std::string &cmd)
{
    std::string full = "(" + cmd + ") 2>/dev/null";
    FILE *f = popen(full.c_str(), "r");
    std::string out;
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

inline std::string sq(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace yxd_test
