// Release by scope: std::unique_ptr for memory from os_malloc and for the
// platform library's handles, so that what a function owns is released on
// every way out of it and release() hands it on. Each library above spells
// the closers of its own handles the same way, in one header of its own
// (libconf/conf_ptr.h, libblock/bd_ptr.h).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "libpal/memory/mem.h"
#include "libpal/os/os_file.h"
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

// A descriptor of the operating system (-1: none), closed when its owner
// goes; the errno of the moment survives the close.
class os_fd
{
  public:
    os_fd() = default;
    explicit os_fd(int fd) : fd_(fd) {}
    ~os_fd() { reset(); }
    os_fd(os_fd &&o) noexcept : fd_(o.release()) {}
    os_fd &operator=(os_fd &&o) noexcept
    {
        if (this != &o) reset(o.release());
        return *this;
    }
    os_fd(const os_fd &) = delete;
    os_fd &operator=(const os_fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int e = errno;
            close(fd_);
            errno = e;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};
