// Helpers of the file-layer tests: a per-test scratch directory, shell
// peers (python3, coreutils, attr) and file-system capability probes.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/falloc.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/shell_out.h"
#include "common/tmp_dir.h"
#include "common/tmp_files.h"

namespace vfile_test
{

// The shared temporary directory and whole-file helpers (one entity each,
// so that test files compiled together see no two of them).
using temp_dir = ::tmp_dir;
using ::read_file;
using ::write_file;

// Quotes a text for the shell.
inline std::string q(const std::string &s)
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

// Standard output of a shell command (whatever its exit status).
inline std::string run(const std::string &cmd, int *status = nullptr)
{
    return shell_out(cmd, status);
}

inline std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// True when the file system of dir keeps user extended attributes.
inline bool has_user_xattr(const std::string &dir)
{
    std::string probe = dir + "/.xattr_probe";
    write_file(probe, "");
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
}

// True when the file system of dir punches holes in regular files.
inline bool punches_holes(const std::string &dir)
{
    std::string probe = dir + "/.punch_probe";
    int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::string block(65536, 'x');
    bool ok = write(fd, block.data(), block.size()) == ssize_t(block.size()) &&
              fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 65536) == 0;
    close(fd);
    unlink(probe.c_str());
    return ok;
}

} // namespace vfile_test
