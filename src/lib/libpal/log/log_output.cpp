// Where an accepted line goes: the user hooks, stderr, the outputs of the
// sink (log file, syslog) and the ring of last lines.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libpal/log/log_ctx.h"
#include "libpal/log/log_sink.h"

namespace {

constexpr const char *colour_reset = "\x1b[0m";

// Indexed by level - crit; info is written plainly.
constexpr const char *level_colours[] = {
    "\x1b[01;07;31m", // crit: bold reverse red
    "\x1b[01;31m",    // err: bold red
    "\x1b[01;33m",    // warn: bold yellow
    "\x1b[07;37m",    // noti: reverse white
    "",               // info
    "\x1b[36m",       // dbg: cyan
    "\x1b[32m",       // verb: green
};

} // namespace

const char *log_level_colour(int32_t level)
{
    if (level < LOG_LV_CRIT || level > LOG_LV_VERB)
        return "";
    return level_colours[level - LOG_LV_CRIT];
}

void log_output_stderr(log2_ctx *ctx, const log_line_rec &rec)
{
    // Colours only for a terminal: a file or a pipe gets the lines plain.
    // Asked at each line, since stderr may be pointed elsewhere meanwhile.
    const char *seq = "";
    if ((ctx->flags.load(std::memory_order_relaxed) & LOG_FLAG_COLOUR) && isatty(STDERR_FILENO))
        seq = log_level_colour(rec.level_word & 0xff);
    size_t seq_len = strlen(seq);
    if (seq_len == 0) {
        fwrite(rec.line, 1, rec.line_len, stderr);
    } else {
        // One write for sequence, line and reset, in the room kept around
        // the line; the byte after the line is put back afterwards.
        size_t reset_len = strlen(colour_reset);
        char *start = rec.line - seq_len;
        memcpy(start, seq, seq_len);
        memcpy(rec.line + rec.line_len, colour_reset, reset_len);
        fwrite(start, 1, seq_len + rec.line_len + reset_len, stderr);
        rec.line[rec.line_len] = '\0';
    }
    fflush(stderr);
}

void log_output(log2_ctx *ctx, const log_line_rec &rec)
{
    int32_t level = rec.level_word & 0xff;
    if (level > ctx->level.load(std::memory_order_relaxed))
        return;

    char module_buf[LOG_MODULE_MAX + 1];
    const char *module = rec.module;
    if (strnlen(module, LOG_MODULE_MAX + 1) > LOG_MODULE_MAX) {
        memcpy(module_buf, module, LOG_MODULE_MAX);
        module_buf[LOG_MODULE_MAX] = '\0';
        module = module_buf;
    }

    // The hooks work as a pair: both must be set for either to be called.
    log2_hook_fn hi = ctx->hook_hi.load(std::memory_order_acquire);
    log2_hook_fn lo = ctx->hook_lo.load(std::memory_order_acquire);
    if (hi && lo)
        (level <= LOG_LV_WARN ? lo : hi)(level, module, rec.line, rec.line_len);

    if (ctx->stderr_on.load(std::memory_order_relaxed) &&
        level <= ctx->stderr_level.load(std::memory_order_relaxed))
        log_output_stderr(ctx, rec);

    if (ctx->file_on.load(std::memory_order_relaxed) ||
        ctx->syslog_on.load(std::memory_order_relaxed))
        if (const log2_sink_ops *ops = log2_get_sink())
            ops->write(ctx, module, rec);

    ctx->ring.add(rec.line, rec.line_len);
}
