// A temporary directory removed with everything in it when the test ends,
// and whole-file reads and writes for checking what the code under test
// wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "common/tmp_dir.h"

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
