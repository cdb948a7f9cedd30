// Whole-file reading for the digest helpers of the form *_file(path, ...).
#pragma once

#include <cstdint>
#include <type_traits>

// Reads the file at path (PL_OF_RO | PL_OF_POPEN | PL_OF_SEQUENTIAL) from
// start to end in 2 MiB pieces and hands each to piece(arg, data, n). Only an
// empty read ends it: pipes, network and FUSE files give short reads before
// their end. 0, or -1 when it cannot be opened, read or the buffer allocated.
int32_t digest_read_file(const char *path, void (*piece)(void *arg, const uint8_t *p, uint32_t n),
                         void *arg);

// The same with any callable f(data, n).
template <class F>
int32_t digest_read_file(const char *path, F &&f)
{
    using fn = std::remove_reference_t<F>;
    return digest_read_file(
        path, [](void *arg, const uint8_t *p, uint32_t n) { (*static_cast<fn *>(arg))(p, n); },
        static_cast<void *>(&f));
}
