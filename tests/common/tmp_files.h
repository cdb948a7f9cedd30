// A temporary directory removed with everything in it when the test ends,
// and whole-file reads and writes for checking what the code under test
// wrote.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct tmp_dir {
    std::filesystem::path p;
    tmp_dir()
    {
        char tpl[] = "/tmp/yxd_test_XXXXXX";
        p = mkdtemp(tpl);
    }
    ~tmp_dir() { std::filesystem::remove_all(p); }
    tmp_dir(const tmp_dir &) = delete;
    tmp_dir &operator=(const tmp_dir &) = delete;
    std::string str() const { return p.string(); }
    std::string file(const std::string &name) const { return (p / name).string(); }
};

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
