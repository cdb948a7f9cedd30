// The outputs' side of the log: the sink table that attaches the log file,
// syslog, the UDP record sender and the binary record layer to the log call
// of the platform library, and its installation before main in every
// program that links this library.
#include <cstdint>
#include <string>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_pipe.h"
#include "liblog/log_conf.h"
#include "liblog/log_ctx.h"

namespace {

const char *text_arg(const void *arg)
{
    return arg ? static_cast<const char *>(arg) : "";
}

// Codes 20-24, 30 and 31: the outputs change under the context's mutex;
// what they log is logged once the mutex is free again.
int32_t output_ioctl(log2_ctx *ctx, int32_t code, const void *arg)
{
    auto num = reinterpret_cast<intptr_t>(arg);
    int32_t r = 0;
    int32_t count_rc = 0;
    bool no_hook = false, warn_key = false, warn_builtin = false;
    std::string pattern;
    {
        log_ctx_lock g(ctx);
        switch (code) {
        case 20:
            r = log_file_open(ctx, static_cast<const char *>(arg));
            break;
        case 21:
            r = log_file_set_dir(ctx, static_cast<const char *>(arg));
            break;
        case 22:
            r = log_file_set_cap(&ctx->file, num < 0 ? 0 : static_cast<uint64_t>(num));
            break;
        case 23:
            count_rc = log_file_set_count(&ctx->file, static_cast<int32_t>(num));
            pattern = ctx->file.pattern;
            break;
        case 24:
            r = log_file_set_key(&ctx->file, static_cast<const char *>(arg), &no_hook);
            if (no_hook && !ctx->file.key_warned) {
                ctx->file.key_warned = true;
                warn_key = true;
            }
            break;
        case 30:
            r = log_bsv_udp_open(ctx, static_cast<const char *>(arg));
            warn_builtin = r == 0 && bsv_net_get_encrypt() && bsv_net_key_is_default();
            break;
        case 31:
            log_debug_print("log_net_open [%s]\n", text_arg(arg));
            r = log_net_open(ctx, static_cast<const char *>(arg));
            break;
        }
    }
    if (count_rc == -2)
        log2_printf(ctx, LOG_LV_WARN, "tag", __FILE__, __LINE__, __func__,
                    "max_num_file=%d: the log file name [%s] has no fixed part besides its "
                    "variables and extension, old log files are not removed\n",
                    static_cast<int>(num), pattern.c_str());
    if (warn_key)
        log2_printf(ctx, LOG_LV_WARN, "tag", __FILE__, __LINE__, __func__,
                    "log.key is set but no file cipher is installed: the log file [%s] is "
                    "written in clear\n",
                    ctx->file.path);
    if (warn_builtin)
        log2_printf(ctx, LOG_LV_WARN, "tag", __FILE__, __LINE__, __func__,
                    "bsvlog [%s] enciphers with the built-in key, which every collector "
                    "knows: set log.bsvlog_key\n",
                    text_arg(arg));
    if (r == -2) {
        if (code == 30)
            log2_printf(ctx, LOG_LV_DBG, "bsv", __FILE__, __LINE__, __func__,
                        "url_parser%s failed\n", text_arg(arg));
        else
            log2_printf(ctx, LOG_LV_DBG, "tag", __FILE__, __LINE__, __func__,
                        "url_parser %s failed\n", text_arg(arg));
        r = -1;
    }
    return r;
}


void sink_write(log2_ctx *ctx, const char *module, const log_line_rec &rec)
{
    int32_t level = rec.level_word & 0xff;
    if (ctx->file_on.load(std::memory_order_relaxed)) {
        if (rec.text_len)
            log_file_write(ctx, level, module, rec.text, rec.text_len);
        else
            log_file_write(ctx, level, module, rec.line, rec.line_len);
    }
    if (ctx->syslog_on.load(std::memory_order_relaxed))
        log_net_write(ctx, level, module, rec.line);
}

void sink_close(log2_ctx *ctx)
{
    log_bsv_udp_close(ctx);
    log_net_close(&ctx->syslog);
    log_file_close(&ctx->file);
}

const log2_sink_ops outputs = {
    sink_write, output_ioctl, sink_close, log_conf_load, log_bsv_udp_target, bsv_in_hook,
    bsv_pipe_close_all,
};

} // namespace

extern "C" void liblog_hooks_install()
{
    log_record_hook.store(&bsv_log_hook, std::memory_order_release);
    log2_set_sink(&outputs);
}

namespace {

// Before main: a configuration read at start-up already reaches the outputs.
[[maybe_unused]] const bool installed = (liblog_hooks_install(), true);

} // namespace
