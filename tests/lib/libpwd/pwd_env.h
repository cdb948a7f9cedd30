// Helpers of the account tests: temporary folders, files and peer commands.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/shell_out.h"
#include "common/tmp_files.h"

namespace pwd_test
{

using ::read_file;
using ::tmp_dir;
using ::write_file;

// Output of a shell command whose input is the file holding `input`.
inline std::string run(const std::string &cmd, const std::string &input = "")
{
    tmp_dir d;
    std::string in = d.file("in");
    write_file(in, input);
    std::string out = shell_out("(" + cmd + ") < '" + in + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace pwd_test
