// A small file logger independent of log contexts (the login-failure log):
// lines appended to one file, optionally behind a date-time prefix, with a
// size cap that keeps the newest half.
#pragma once

#include <cstdint>

#include "libpal/memory/unique.h"

struct logfile_simple;

enum : uint32_t {
    LOGFILE_SIMPLE_TIME = 0x1, // a "%04d-%02d-%02d %02d:%02d:%02d " prefix
};

struct logfile_simple_opts {
    uint64_t cap;   // bytes, 0 for no cap
    uint32_t flags; // LOGFILE_SIMPLE_*
};

// NULL when the file cannot be opened for appending.
logfile_simple *logfile_simple_open(const char *path, const logfile_simple_opts *opts);
// One text of at most 4095 bytes (longer text is cut): 0, or -1 when it
// could not be written.
int32_t logfile_simple_printf(logfile_simple *lf, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int32_t logfile_simple_close(logfile_simple *lf);
// Release by scope (see libpal/memory/unique.h).
using logfile_simple_ptr = std::unique_ptr<logfile_simple, pl_closer<logfile_simple_close>>;
