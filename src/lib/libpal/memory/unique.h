// Release by scope: std::unique_ptr for memory from os_malloc and for the
// platform library's handles, so that what a function owns is released on
// every way out of it and release() hands it on. Each library above spells
// the closers of its own handles the same way, in one header of its own
// (libconf/conf_ptr.h, libblock/bd_ptr.h).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "libpal/memory/mem.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/os/os_file.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/string/str_glob.h"
#include "libpal/vfile/yxfopen.h"

struct os_free_deleter {
    void operator()(void *p) const { os_free(p); }
};

// Memory from os_malloc and its family.
template <class T>
using os_unique = std::unique_ptr<T, os_free_deleter>;
using os_unique_str = os_unique<char>;

// The deleter that calls close(h) on a handle that is not NULL (what close
// returns is dropped: a failure to release has nowhere to go at that point).
template <auto close>
struct pl_closer {
    template <class T>
    void operator()(T *h) const
    {
        if (h) close(h);
    }
};

using os_file_ptr = std::unique_ptr<os_file, pl_closer<os_file_close>>;
using yxfile_ptr = std::unique_ptr<yxfile, pl_closer<yxfclose>>;
// A loaded library (os_dlopen2).
using os_dl_ptr = std::unique_ptr<void, pl_closer<os_dlclose>>;
// A stdio stream (fopen, fdopen, setmntent).
using os_unique_stdio = std::unique_ptr<FILE, pl_closer<fclose>>;
// A compiled regular expression (pl_regex_new).
using pl_regex_ptr = std::unique_ptr<pl_regex, pl_closer<pl_regex_free>>;
// A compiled glob pattern list and a match run over it.
using pl_glob_ptr = std::unique_ptr<pl_glob, pl_closer<pl_glob_free>>;
using pl_glob_run_ptr = std::unique_ptr<pl_glob_run, pl_closer<pl_glob_run_free>>;

// A file descriptor of the operating system owned by scope: closed when the
// owner goes unless release() handed it on; moved, never copied. -1 is none.
class os_unique_fd
{
  public:
    os_unique_fd() = default;
    explicit os_unique_fd(int fd) : fd_(fd) {}
    os_unique_fd(os_unique_fd &&o) noexcept : fd_(o.release()) {}
    os_unique_fd &operator=(os_unique_fd &&o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }
    os_unique_fd(const os_unique_fd &) = delete;
    os_unique_fd &operator=(const os_unique_fd &) = delete;
    ~os_unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor on; the owner then holds none.
    int release() { return std::exchange(fd_, -1); }
    // Closes what is held (its close result has nowhere to go) and takes fd.
    void reset(int fd = -1)
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }

  private:
    int fd_ = -1;
};

// Both ends of a new pipe (pipe2 with flags) into their owners: 0, or -1
// with errno and the owners as they were.
inline int os_unique_pipe(os_unique_fd &read_end, os_unique_fd &write_end, int flags)
{
    int p[2];
    if (pipe2(p, flags) != 0) return -1;
    read_end.reset(p[0]);
    write_end.reset(p[1]);
    return 0;
}
