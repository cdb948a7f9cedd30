// Hex dumps through the log and on stderr.
#include "libpal/log/log_hexdump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/log/log_ctx.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"

namespace
{

constexpr size_t DUMP_LINE_SIZE = 256;
constexpr size_t MESSAGE_SIZE = 8192;

uint32_t length_of(const void *data, int32_t len)
{
    if (!data) return 0;
    return len < 0 ? static_cast<uint32_t>(strlen(static_cast<const char *>(data)))
                   : static_cast<uint32_t>(len);
}

// Whether a record of this level reaches the context, tested before
// anything is formatted: as in the log call, a redirect hook gets every
// record, whatever its level; else the level test.
bool passes(log2_ctx *ctx, int32_t level_word)
{
    int32_t level = log2_get_level(ctx);
    if (level < 0) return false;
    log2_ctx *c = ctx ? ctx : log2_ctx_get();
    if (c && c->redirect.load(std::memory_order_acquire)) return true;
    return (level_word & 0xff) <= level;
}

int dump_with(log2_ctx *ctx, int32_t level_word, const char *module, const char *file, int32_t line,
              const char *func, const void *data, int32_t len, const char *msg)
{
    uint32_t n = length_of(data, len);
    char *dump = n ? mem_hexdump(data, n) : nullptr;
    int r = log2_printf(ctx, level_word, module, file, line, func, "%s%s", msg, dump ? dump : "");
    os_free(dump);
    return r;
}

} // namespace

int log2_hexdump_lines(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                       int32_t line, const char *func, const void *data, int32_t len)
{
    if (!passes(ctx, level_word)) return 0;
    uint32_t n = length_of(data, len);
    char text[DUMP_LINE_SIZE];
    for (uint32_t off = 0; off < n;) {
        off = mem_hexdump_line(data, n, off, text, sizeof text);
        if (!off) break;
        log2_puts(ctx, level_word, module, file, line, func, text);
    }
    return 0;
}

int log2_hexdump_printf(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                        int32_t line, const char *func, const void *data, int32_t len,
                        const char *fmt, ...)
{
    if (!passes(ctx, level_word)) return 0;
    char msg[MESSAGE_SIZE] = "";
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof msg, fmt, ap);
        va_end(ap);
    }
    return dump_with(ctx, level_word, module, file, line, func, data, len, msg);
}

int log2_hexdump_puts(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                      int32_t line, const char *func, const void *data, int32_t len,
                      const char *text)
{
    if (!passes(ctx, level_word)) return 0;
    return dump_with(ctx, level_word, module, file, line, func, data, len, text ? text : "");
}

void log_hexdump_stderr(const void *data, int32_t len)
{
    uint32_t n = length_of(data, len);
    char text[DUMP_LINE_SIZE];
    for (uint32_t off = 0; off < n;) {
        off = mem_hexdump_line(data, n, off, text, sizeof text);
        if (!off) break;
        fputs(text, stderr);
    }
    fflush(stderr);
}
