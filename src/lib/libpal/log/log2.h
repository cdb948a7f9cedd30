// The one log call of the system: levels, flags, module tags and contexts.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Each library sets its module tag (LOG_TAG) on its compile line; a file
// that logs under another tag redefines it before including this header.
#ifndef LOG_TAG
#define LOG_TAG ""
#endif

enum : int32_t {
    LOG_LV_CRIT = 2,
    LOG_LV_ERR = 3,
    LOG_LV_WARN = 4,
    LOG_LV_NOTI = 5,
    LOG_LV_INFO = 6,
    LOG_LV_DBG = 7,
    LOG_LV_VERB = 8,

    LOG_F_ERRNO = 0x100,   // append the text of the errno saved at entry
    LOG_F_NOEXIT = 0x200,  // a crit record does not end the process
    LOG_F_UDP = 0x400,     // also hand the record to the UDP record sender
    LOG_F_BSVONLY = 0x800, // binary-record outputs only; no text line
};

// Context flag bits (which prefixes a line gets).
enum : uint32_t {
    LOG_FLAG_TID = 0x01,
    LOG_FLAG_TIME = 0x02,
    LOG_FLAG_FUNC = 0x04,
    LOG_FLAG_FILE = 0x08,
    LOG_FLAG_BASENAME = 0x10,
    LOG_FLAG_COLOUR = 0x20,
    LOG_FLAG_TIME_MS = 0x40,
    LOG_FLAG_TID_NAME = 0x80,
    LOG_FLAGS_DEFAULT = 0x27,
};

struct log2_ctx;

// User hooks: (level, module, line, line length).
using log2_hook_fn = void (*)(int32_t level, const char *module, const char *line, size_t len);
// Redirect hook: receives every record of its context instead of formatting it.
using log2_redirect_fn = void (*)(int32_t level_word, const char *module, const char *file,
                                  int32_t line, const char *func, int32_t eno, const char *fmt,
                                  va_list ap);

int log2_printf(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                int32_t line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                 int32_t line, const char *func, const char *fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));
int log2_puts(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
              int32_t line, const char *func, const char *text);

// Level filter of the default context, readable without a lock; the call
// macros below test it before making a call.
extern std::atomic<int32_t> log2_default_level;
// It never drops below crit, so that a crit record always reaches the call
// that ends the process, and it is 255 while a redirect hook is installed.
// Cheap test whether a record of this level reaches the default context.
inline bool log2_enabled(int32_t level_word)
{
    return (level_word & 0xff) <= log2_default_level.load(std::memory_order_relaxed);
}

int log2_ioctl(log2_ctx *ctx, int32_t code, const void *arg, int32_t arg_len);
log2_ctx *log2_ctx_get();
log2_ctx *log2_ctx_new();
log2_ctx *log2_init_imp(const char *kind, const char *source, const char *name, int32_t force);
log2_ctx *log2_init_imp_file(const char *path, const char *name);
log2_ctx *log2_init_imp_str(const char *text, const char *name);
int log2_exit(log2_ctx *ctx);

int32_t log2_set_level(log2_ctx *ctx, int32_t level);
int32_t log2_set_level_name(log2_ctx *ctx, const char *name);
int32_t log2_get_level(log2_ctx *ctx);
const char *log2_get_level_name(log2_ctx *ctx);
const char *log2_get_last_log(log2_ctx *ctx);
int32_t log2_set_stderr(log2_ctx *ctx, int32_t on);
int32_t log2_open_file(log2_ctx *ctx, const char *name);
void log2_set_redirect(log2_ctx *ctx, log2_redirect_fn hook);
// Path of the log file ("" when none); descriptor of the open text log
// file, -1 when there is none.
const char *log2_get_file_name(log2_ctx *ctx);
int32_t log2_get_file_fd(log2_ctx *ctx);

struct log2_settings {
    int32_t level;
    uint32_t flags;
    int32_t stderr_on;
    int32_t file_on;
    char file_path[4096];
    uint64_t file_cap;
    int32_t syslog_on;
    char syslog_url[8192];
    char bsvlog_url[8192];
};
int32_t log2_get_settings(log2_ctx *ctx, log2_settings *out);
// Eight "name=value" lines of the settings; a new text (os_free).
char *log2_dump_settings(log2_ctx *ctx);

int32_t log_level_from_name(const char *name);
const char *log_level_config_name(int32_t level);
const char *log_level_render_name(int32_t level);
const char *log_level_prefix_name(int32_t level);
extern const char *const log_level_names; // "verb|dbg|info|noti|warn|err|crit"
uint32_t log_flags_2_int(const char *tags);

// Thread label put into lines with LOG_FLAG_TID_NAME: the thread-name
// registry hands the calling thread's label here whenever it changes (NULL
// goes back to the bare thread id). Each thread keeps its own copy.
void log2_thread_label_set(const char *label);
// Sends every thread's label back to its bare thread id (the registry has
// closed); a thread picks this up at its next line.
void log2_thread_labels_reset();

// Log entry point handed to loadable disk plug-ins; logs on the default
// context. With LOG_F_ERRNO, errno is set to eno first.
int log2_plugin_sink(int32_t level_word, const char *module, const char *file, int32_t line,
                     const char *func, int32_t eno, const char *fmt, ...)
    __attribute__((format(printf, 7, 8)));
int log2_plugin_vsink(int32_t level_word, const char *module, const char *file, int32_t line,
                      const char *func, int32_t eno, const char *fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));

// The log layer's own diagnostics: printed on stderr only while they are on
// (YX_LOG_DBG or the key "debug" of the log section).
void log_debug_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug_enable(bool on);

int32_t log_level_for_result(bool timing, bool failed, uint64_t *start_ms, int32_t timed_level,
                             int32_t untimed_level);
int32_t log_level_pick(bool timing, bool failed, int32_t a, int32_t b);

#define LOG2_CALL_(lw, ...)                                                              \
    (log2_enabled(lw) ? log2_printf(nullptr, (lw), LOG_TAG, __FILE__, __LINE__, __func__, \
                                    __VA_ARGS__)                                         \
                      : 0)

#define log_verb(...) LOG2_CALL_(LOG_LV_VERB, __VA_ARGS__)
#define log_debug(...) LOG2_CALL_(LOG_LV_DBG, __VA_ARGS__)
#define log_info(...) LOG2_CALL_(LOG_LV_INFO, __VA_ARGS__)
#define log_notice(...) LOG2_CALL_(LOG_LV_NOTI, __VA_ARGS__)
#define log_warn(...) LOG2_CALL_(LOG_LV_WARN, __VA_ARGS__)
#define log_error(...) LOG2_CALL_(LOG_LV_ERR, __VA_ARGS__)
// err with the errno text appended; messages end in "error: ".
#define log_error_eno(...) LOG2_CALL_(LOG_LV_ERR | LOG_F_ERRNO, __VA_ARGS__)
#define log_crit(...) LOG2_CALL_(LOG_LV_CRIT, __VA_ARGS__)
#define log_crit2(...) LOG2_CALL_(LOG_LV_CRIT | LOG_F_NOEXIT, __VA_ARGS__)
