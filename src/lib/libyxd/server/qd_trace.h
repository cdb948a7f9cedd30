// Helpers of the request trace lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct qd_ctx;

// Whether file-access tracing is on: the server's setting or the user's.
bool qd_trace_on(const qd_ctx *ctx);
// The elapsed-time text: "N ms" / "N.NNN s" when timing, else "N/A".
const char *qd_trace_time(bool timing, uint64_t elapsed_ms, char *buf, size_t size);
// A name as trace lines show it: URL passwords and secret values masked.
std::string qd_trace_name(const char *name);
// The level of a request's trace line: err for a failure, else with
// tracing warn at 3000 ms or more and debug below, verbose without
// tracing. *start (the start time when tracing) becomes the elapsed time.
int32_t qd_trace_level(bool tracing, int32_t eno, uint64_t *start);
// The same, with the routine misses -114, -104, -103 and -102 at err only
// when tracing and at verbose otherwise.
int32_t qd_trace_level_quiet(bool tracing, int32_t eno, uint64_t *start);
