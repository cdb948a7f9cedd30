// A temporary directory removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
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
    std::string path() const { return str(); }
    std::string operator/(const std::string &name) const { return file(name); }
};
