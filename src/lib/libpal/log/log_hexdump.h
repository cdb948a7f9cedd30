// Hex dumps through the log: lines of "%08X " offset, sixteen " %02x" bytes
// with a gap after the eighth, and the printable bytes between bars, as
// mem_hexdump_line writes them.
#pragma once

#include <cstdint>

struct log2_ctx;

// One record per dump line (log2_puts). len < 0: the text length of data.
// A record the context's level filters out costs no formatting: 0. Under a
// redirect hook the dump lines, like every log2_puts record, skip the hook.
int log2_hexdump_lines(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                       int32_t line, const char *func, const void *data, int32_t len);
// One record: the message (formatted into 8192 bytes), then the whole dump;
// a redirect hook gets it whatever its level, as it gets every log2_printf.
int log2_hexdump_printf(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                        int32_t line, const char *func, const void *data, int32_t len,
                        const char *fmt, ...) __attribute__((format(printf, 9, 10)));
// The same with a ready message.
int log2_hexdump_puts(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                      int32_t line, const char *func, const void *data, int32_t len,
                      const char *text);
// The dump lines on stderr.
void log_hexdump_stderr(const void *data, int32_t len);
