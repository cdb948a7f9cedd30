// Release by scope: std::unique_ptr for memory from os_malloc and for the
// platform library's handles, so that what a function owns is released on
// every way out of it and release() hands it on. Each library above spells
// the closers of its own handles the same way, in one header of its own
// (libconf/conf_ptr.h, libblock/bd_ptr.h).
#pragma once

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
