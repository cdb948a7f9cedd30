// Where the outputs above the platform library attach to the log: the log
// file, syslog and the UDP record sender live in liblog, which needs the
// configuration and record libraries, so the log call reaches them through
// this table. liblog fills it once at start-up (log_outputs.cpp), before
// main, in every program that links it; a program without liblog logs to
// stderr, the hooks and the ring only.
#pragma once

#include <cstdint>

#include "libpal/log/log_ctx.h"

struct log2_sink_ops {
    // One record that passed the context's filter, after the user hooks and
    // stderr and before the ring, under the context's mutex: writes it to
    // the log file (when ctx->file_on) and to syslog (when ctx->syslog_on).
    // module is cut to LOG_MODULE_MAX. Failures are the outputs' own
    // business: nothing is returned.
    void (*write)(log2_ctx *ctx, const char *module, const log_line_rec &rec);
    // The output controls of log2_ioctl (codes 20-24, 30, 31), called
    // without the mutex: 0, or -1 with the cause logged.
    int32_t (*ioctl)(log2_ctx *ctx, int32_t code, const void *arg);
    // Closes every output of the context; called under its mutex.
    void (*close)(log2_ctx *ctx);
    // Applies a configuration source to ctx (kind "ini_file" or "ini_str";
    // see log2_init_imp). What cannot be read is reported by
    // log_debug_print only.
    void (*configure)(log2_ctx *ctx, const char *kind, const char *source, const char *name);
    // The UDP record sender's target, "" for none; called under the mutex.
    const char *(*udp_target)(log2_ctx *ctx);
    // True on a thread that is handing a record to a record carrier: the
    // log drops what is logged there instead of recursing.
    bool (*in_record)();
    // The global shutdown, once the default context's outputs are closed:
    // detaches the in-process record readers (no record reaches them from
    // here on). Nothing is returned.
    void (*shutdown)();
};

// Installs the table (NULL removes it); every slot must be set. The table
// must outlive every log call.
void log2_set_sink(const log2_sink_ops *ops);
// The installed table, or NULL.
const log2_sink_ops *log2_get_sink();
