// Helpers of the server tests: temporary folders, files and peer commands.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace yxd_test
{

struct tmp_dir {
    std::filesystem::path p;
    tmp_dir()
    {
        char tpl[] = "/tmp/yxd_srv_XXXXXX";
        p = mkdtemp(tpl);
    }
    ~tmp_dir() { std::filesystem::remove_all(p); }
    std::string str() const { return p.string(); }
    std::string file(const std::string &name) const { return (p / name).string(); }
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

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
