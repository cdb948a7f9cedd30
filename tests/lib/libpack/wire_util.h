// Helpers of the message and codec tests: hand-made attributes, hex, guarded
// buffers, temp dirs and the python3 peer.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shell_out.h"
#include "common/tmp_dir.h"

namespace wire_test
{

using bytes = std::vector<uint8_t>;

inline std::string hex(const void *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}
inline std::string hex(const bytes &b)
{
    return hex(b.data(), b.size());
}

inline void put32(bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An attribute: id_len (raw_len overrides the length), payload, padding.
inline bytes attr(uint32_t type, const bytes &payload, bool ext, int64_t raw_len = -1)
{
    bytes b;
    uint32_t len =
        raw_len < 0 ? static_cast<uint32_t>(4 + payload.size()) : static_cast<uint32_t>(raw_len);
    put32(b, (ext ? 0x80000000u : 0) | (type << 24) | (len & 0xffffff));
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

inline bytes name_hdr(const std::string &name)
{
    bytes b{static_cast<uint8_t>(name.size() >> 8), static_cast<uint8_t>(name.size())};
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    while (b.size() < ((name.size() + 6) & ~size_t(3)))
        b.push_back(0);
    return b;
}

inline bytes field(uint32_t type, const std::string &name, const bytes &value)
{
    bytes p = name_hdr(name);
    p.insert(p.end(), value.begin(), value.end());
    return attr(type, p, true);
}

inline bytes str_val(const std::string &s)
{
    bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A copy of data that ends exactly where a PROT_NONE page begins.
class guarded
{
  public:
    explicit guarded(const bytes &data)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t n = (data.size() + page - 1) / page * page;
        total_ = n + page;
        base_ = static_cast<uint8_t *>(
            mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base_ + n, page, PROT_NONE);
        p_ = base_ + n - data.size();
        if (!data.empty()) memcpy(p_, data.data(), data.size());
    }
    ~guarded() { munmap(base_, total_); }
    const uint8_t *data() const { return p_; }

  private:
    uint8_t *base_;
    uint8_t *p_;
    size_t total_;
};

// The shared temporary directory.
using temp_dir = ::tmp_dir;

inline void write_file(const std::string &path, const void *p, size_t n)
{
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char *>(p), static_cast<std::streamsize>(n));
}

inline bytes read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The python3 that carries the lz4 module (Debian's).
inline const char *python()
{
    return "/usr/bin/python3";
}

// Runs a python3 script with the wire module importable; its output.
inline std::string run_py(const std::string &script, const temp_dir &dir)
{
    std::string path = dir.file("t.py");
    std::ofstream(path) << "import sys\nsys.path.insert(0, '" << YXD_TEST_SRCDIR
                        << "/tests/lib/libyxd')\n"
                        << script;
    return shell_out(std::string(python()) + " " + path);
}

inline std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

} // namespace wire_test
