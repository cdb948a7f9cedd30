// Helpers of the server tests: temporary folders, files and peer commands.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/shell_out.h"
#include "common/tmp_files.h"

namespace yxd_test
{

using ::read_file;
using ::tmp_dir;
using ::write_file;

// Output of a shell command, trailing line ends removed.
inline std::string run(const std::string &cmd)
{
    std::string out = shell_out("(" + cmd + ") 2>/dev/null");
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
