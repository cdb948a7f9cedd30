// A temporary directory removed with everything in it when the test ends,
// and whole-file reads and writes for checking what the code under test
// wrote.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/tmp_dir.h"

// Makes the folders above the file where they are missing.
inline void write_file(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
