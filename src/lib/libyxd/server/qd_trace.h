// The trace line of a request: the handler fills the session's record of
// it, the dispatcher times the request and writes the line, once, before
// the reply goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct qd_ctx;

// How the level of a trace line is chosen. Every kind logs a failure at err.
enum class qd_trace_kind : uint8_t {
    // A success: with tracing warn at 3000 ms or more and debug below,
    // verbose without tracing.
    normal,
    // normal, with the routine misses -114, -104, -103 and -102 at err only
    // when tracing and at verbose otherwise.
    quiet,
    // normal, with -37 (not supported) at err only when tracing and at
    // verbose otherwise.
    quiet_unsupported,
    // normal, with -37 (not supported) and -304 (no such attribute) at err
    // only when tracing and at verbose otherwise: the attribute queries.
    quiet_xattr,
    // A routine step: a success is verbose even when tracing (warn at 3000
    // ms or more when tracing).
    verbose,
    // A success is debug even without tracing (warn at 3000 ms or more when
    // tracing).
    debug,
    // Timed whether tracing or not: warn at 3000 ms or more, else debug.
    always,
};

constexpr size_t QD_TRACE_HEAD_SIZE = 4096 * 2 + 256; // two paths and the numbers
constexpr size_t QD_TRACE_TAIL_SIZE = 4096 + 128;     // an error text and the numbers

// The record of the request being served (qd_ctx::trace). The line reads
// head, "time=[" the elapsed-time text "]", tail.
struct qd_trace_rec {
    bool tracing;   // file-access tracing was on when the request came
    bool pending;   // a line waits to be written
    bool started;   // between qd_trace_start and qd_trace_finish
    uint64_t start; // monotonic ms when the request came
    const char *func;
    const char *file;
    int32_t line;
    qd_trace_kind kind;
    int32_t eno; // the result the level goes by; 0 for a success
    char head[QD_TRACE_HEAD_SIZE];
    char tail[QD_TRACE_TAIL_SIZE];
};

// Whether file-access tracing is on: the server's setting or the user's.
bool qd_trace_on(const qd_ctx *ctx);
// The elapsed-time text: "N ms" / "N.NNN s" when timing, else "N/A".
const char *qd_trace_time(bool timing, uint64_t elapsed_ms, char *buf, size_t size);
// A name as trace lines show it: URL passwords and secret values masked.
std::string qd_trace_name(const char *name);

// The dispatcher, around a handler: the request starts (tracing looked up,
// its start_ms, a pl_clock_ms reading), and ends with its line written when
// one waits. A handler called on its own starts its request when it names
// its line.
void qd_trace_start(qd_ctx *ctx, uint64_t start_ms);
void qd_trace_finish(qd_ctx *ctx);
// Writes the waiting line, if any, and forgets it. The reply senders call
// it, so that the line precedes the reply.
void qd_trace_write(qd_ctx *ctx);

// The handler: names the line of its request (the function name it goes
// under, its level kind, its result) and tells whether the line can reach
// the log; only then does it fill the texts before and after the time.
bool qd_trace_begin_at(qd_ctx *ctx, const char *func, qd_trace_kind kind, int32_t eno,
                       const char *file, int32_t line);
#define qd_trace_begin(ctx, func, kind, eno)                                                       \
    qd_trace_begin_at((ctx), (func), (kind), (eno), __FILE__, __LINE__)
void qd_trace_head(qd_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void qd_trace_tail(qd_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The usual tail: " eno=%d [%s]\n".
void qd_trace_result(qd_ctx *ctx, int32_t eno, const char *text);
