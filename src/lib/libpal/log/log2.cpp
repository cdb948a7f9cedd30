// The log call, its contexts and their controls.
#include "libpal/log/log2.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/basic/thread_name.h"
#include "libpal/comm/verr.h"
#include "libpal/log/log_ctx.h"
#include "libpal/log/log_sink.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/vfile/yxfile.h"

std::atomic<int32_t> log2_default_level{255}; // let everything through until the default context exists
std::atomic<log_record_fn> log_record_hook{nullptr};

namespace {

std::atomic<const log2_sink_ops *> sink{nullptr};

const log2_sink_ops *sink_ops()
{
    return sink.load(std::memory_order_acquire);
}

// Default context: lives in static storage, so that the first log call of
// the process never allocates and the context outlives every caller.
alignas(log2_ctx) unsigned char default_mem[sizeof(log2_ctx)];
std::atomic<log2_ctx *> default_ctx{nullptr};

// absent -> created (first use or any context creation) -> configured
enum : int { ST_ABSENT, ST_CREATED, ST_CONFIGURED };
std::atomic<int> default_state{ST_ABSENT};

std::mutex create_mu;        // creation of contexts and the gate value
std::atomic<bool> shut{false}; // global shutdown done
std::atomic<bool> ending{false}; // a crit record is ending the process

constexpr const char *format_failed = "!!! vasprintf faild not msg !!!";
constexpr size_t ERRNO_TEXT_MAX = 128;

// Per-thread copy of what every line prefix needs, so that building a line
// takes no lock and no system call.
struct log_thread {
    int32_t tid;
    char tid_text[16]; // "[%u] "
    size_t tid_len;
    char label[256];   // registered thread label, or the bare thread id
    size_t label_len;
    bool label_given;
    uint32_t label_epoch; // value of labels_epoch when the label was given
    int64_t sec;       // second the time text below belongs to
    char hms[8];       // "%02d:%02d:%02d"
};
thread_local log_thread t_log{};
std::atomic<uint32_t> labels_epoch{0}; // raised when the thread-name registry closes

size_t put_uint(char *p, uint64_t v)
{
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; i++)
        p[i] = tmp[n - 1 - i];
    return n;
}

void put_2(char *p, int v)
{
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
}

void thread_reset_label(log_thread &t)
{
    t.label_len = put_uint(t.label, static_cast<uint32_t>(t.tid));
    t.label[t.label_len] = '\0';
    t.label_given = false;
}

void after_fork_child()
{
    // the only thread of the child has a new id
    t_log.tid = 0;
}

log_thread &thread_state()
{
    log_thread &t = t_log;
    if (__builtin_expect(t.tid == 0, 0)) {
        static const bool fork_hooked = (pthread_atfork(nullptr, nullptr, after_fork_child), true);
        (void)fork_hooked;
        t.tid = os_gettid();
        char *p = t.tid_text;
        *p++ = '[';
        p += put_uint(p, static_cast<uint32_t>(t.tid));
        *p++ = ']';
        *p++ = ' ';
        t.tid_len = static_cast<size_t>(p - t.tid_text);
        thread_reset_label(t);
        t.sec = -1;
    }
    return t;
}

// Restores errno on every way out of the log call.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

// Bounded line: cap characters at most, one more byte kept for the line
// feed and one for the NUL.
struct line_buf {
    char *p;
    size_t len;
    size_t cap;

    void put(const char *s, size_t n)
    {
        n = std::min(n, cap - len);
        memcpy(p + len, s, n);
        len += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put_char(char c)
    {
        if (len < cap)
            p[len++] = c;
    }
};

bool crit_ends(int32_t level_word)
{
    return (level_word & 0xff) == LOG_LV_CRIT && !(level_word & (LOG_F_NOEXIT | LOG_F_BSVONLY));
}

[[noreturn]] void crit_exit()
{
    if (ending.exchange(true))
        _exit(1); // a crit record from an exit handler
    exit(1);
}

// A crit record that reaches none of the outputs still ends the process;
// its message goes to stderr so that the end is explained.
[[noreturn]] void crit_exit_plain(const char *fmt, va_list ap, const char *ready)
{
    if (ready) {
        fputs(ready, stderr);
    } else if (fmt) {
        va_list cp;
        va_copy(cp, ap);
        vfprintf(stderr, fmt, cp);
        va_end(cp);
    }
    fputc('\n', stderr);
    fflush(stderr);
    crit_exit();
}

void ctx_init(log2_ctx *ctx)
{
    const char *env = getenv("YX_LOG_LEVEL");
    if (env && *env) {
        int32_t lv = log_level_from_name(env);
        if (lv >= 0) {
            ctx->level.store(lv, std::memory_order_relaxed);
            ctx->level_locked = true;
        }
    }
    ctx->stderr_level.store(ctx->level.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ctx->ring.clear();
}

void update_gate_locked()
{
    log2_ctx *d = default_ctx.load(std::memory_order_acquire);
    int32_t gate = 255;
    if (d && !d->redirect.load(std::memory_order_acquire))
        gate = std::max<int32_t>(d->level.load(std::memory_order_relaxed), LOG_LV_CRIT);
    log2_default_level.store(gate, std::memory_order_relaxed);
}

log2_ctx *get_default()
{
    log2_ctx *d = default_ctx.load(std::memory_order_acquire);
    if (__builtin_expect(d != nullptr, 1))
        return d;
    std::lock_guard<std::mutex> g(create_mu);
    d = default_ctx.load(std::memory_order_relaxed);
    if (!d) {
        d = new (default_mem) log2_ctx();
        d->is_default = true;
        ctx_init(d);
        default_ctx.store(d, std::memory_order_release);
        if (default_state.load() == ST_ABSENT)
            default_state.store(ST_CREATED);
        update_gate_locked();
    }
    return d;
}

log2_ctx *resolve(log2_ctx *ctx)
{
    return ctx ? ctx : get_default();
}

// Closes what a context has open: UDP record sender, syslog socket, log file.
void close_outputs(log2_ctx *ctx)
{
    log_ctx_lock g(ctx);
    ctx->file_on.store(false);
    ctx->syslog_on.store(false);
    if (const log2_sink_ops *ops = sink_ops())
        ops->close(ctx);
    ctx->file.path[0] = '\0';
}

bool in_record()
{
    const log2_sink_ops *ops = sink_ops();
    return ops && ops->in_record();
}

// The shared steps of log2_vprintf and log2_puts from the level filter on:
// exactly one of fmt / ready gives the message.
int emit(log2_ctx *ctx, int32_t level_word, const char *module, const char *file, int32_t line,
         const char *func, const char *fmt, va_list ap, const char *ready, int saved_errno)
{
    int32_t level = level_word & 0xff;
    if (level > ctx->level.load(std::memory_order_relaxed)) {
        if (crit_ends(level_word))
            crit_exit_plain(fmt, ap, ready);
        return 0;
    }
    log_thread &t = thread_state();
    if ((ctx->busy.load(std::memory_order_acquire) != 0 &&
         ctx->owner.load(std::memory_order_relaxed) == t.tid) ||
        in_record()) {
        // logged from inside an output, or a record carrier, on this thread
        if (crit_ends(level_word))
            crit_exit_plain(fmt, ap, ready);
        return 0;
    }

    char buf[LOG_LINE_HEAD + LOG_LINE_MAX + LOG_LINE_TAIL];
    char *ln = buf + LOG_LINE_HEAD;
    line_buf lb{ln, 0, LOG_LINE_MAX - 2};
    uint32_t flags = ctx->flags.load(std::memory_order_relaxed);

    if (flags & (LOG_FLAG_TIME | LOG_FLAG_TIME_MS)) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        if (ts.tv_sec != t.sec) {
            time_t now = ts.tv_sec;
            tm lt;
            localtime_r(&now, &lt);
            put_2(t.hms, lt.tm_hour);
            t.hms[2] = ':';
            put_2(t.hms + 3, lt.tm_min);
            t.hms[5] = ':';
            put_2(t.hms + 6, lt.tm_sec);
            t.sec = ts.tv_sec;
        }
        lb.put(t.hms, 8);
        if (flags & LOG_FLAG_TIME_MS) {
            int ms = static_cast<int>(ts.tv_nsec / 1000000);
            char m[4] = {'.', static_cast<char>('0' + ms / 100), 0, 0};
            put_2(m + 2, ms);
            lb.put(m, 4);
        }
        lb.put_char(' ');
    }
    if (flags & LOG_FLAG_TID)
        lb.put(t.tid_text, t.tid_len);
    if (flags & LOG_FLAG_TID_NAME) {
        if (t.label_given && t.label_epoch != labels_epoch.load(std::memory_order_relaxed))
            thread_reset_label(t);
        lb.put_char('[');
        lb.put(t.label, t.label_len);
        lb.put("] ", 2);
    }
    if (flags & LOG_FLAG_FILE) {
        const char *f = file ? file : "";
        if (flags & LOG_FLAG_BASENAME)
            for (const char *p = f; *p; p++)
                if (*p == '/' || *p == '\\')
                    f = p + 1;
        char num[16];
        lb.put_char('[');
        lb.put(f);
        lb.put_char(':');
        if (line < 0)
            lb.put_char('-');
        lb.put(num, put_uint(num, line < 0 ? -static_cast<int64_t>(line) : line));
        lb.put("] ", 2);
    }
    size_t text_off = lb.len;
    if ((flags & LOG_FLAG_FUNC) && func && *func) {
        lb.put(func);
        lb.put("(): ", 4);
    }
    size_t msg_off = lb.len;

    // The message is formatted once, straight into the line. Only one that
    // does not fit there is formatted a second time, whole, on the heap, so
    // that the record layer and the file get all of it.
    int result = 0;
    char *heap = nullptr;
    size_t room = lb.cap - lb.len;
    size_t want = 0;
    if (ready) {
        want = strlen(ready);
        lb.put(ready, want);
    } else {
        va_list cp;
        va_copy(cp, ap);
        int n = vsnprintf(ln + lb.len, room + 1, fmt, cp);
        va_end(cp);
        if (n < 0) {
            lb.put(format_failed);
            result = -1;
        } else {
            want = static_cast<size_t>(n);
            lb.len += std::min(want, room);
            result = n;
        }
    }
    size_t fp_len = msg_off - text_off;
    size_t heap_len = 0;
    if (want > room) {
        heap = static_cast<char *>(os_malloc(fp_len + want + ERRNO_TEXT_MAX + 3));
        if (heap) {
            memcpy(heap, ln + text_off, fp_len);
            if (ready) {
                memcpy(heap + fp_len, ready, want);
            } else {
                va_list cp;
                va_copy(cp, ap);
                vsnprintf(heap + fp_len, want + 1, fmt, cp);
                va_end(cp);
            }
            heap_len = fp_len + want;
        }
    }

    if (level_word & LOG_F_ERRNO) {
        char ebuf[ERRNO_TEXT_MAX];
        const char *et = os_errno_str(saved_errno, ebuf, sizeof ebuf);
        if (!et)
            et = "";
        size_t en = strnlen(et, ERRNO_TEXT_MAX - 1);
        lb.put(et, en);
        lb.put_char('\n');
        if (heap) {
            memcpy(heap + heap_len, et, en);
            heap_len += en;
            heap[heap_len++] = '\n';
        }
    }

    const char *msg = heap ? heap + fp_len : ln + msg_off;
    size_t msg_len = heap ? heap_len - fp_len : lb.len - msg_off;

    if (lb.len == 0 || ln[lb.len - 1] != '\n')
        ln[lb.len++] = '\n';
    ln[lb.len] = '\0';
    if (heap) {
        if (heap_len == 0 || heap[heap_len - 1] != '\n')
            heap[heap_len++] = '\n';
        heap[heap_len] = '\0';
    }

    log_line_rec rec{level_word, module, ln, lb.len, heap ? heap : ln + text_off,
                     heap ? heap_len : lb.len - text_off};
    // The record layer first, outside the context's mutex: its carriers
    // have locks of their own, and record readers being fed must not hold
    // up the text outputs of other threads. What a carrier logs on this
    // thread is dropped (in_record above).
    if (log_record_fn rh = log_record_hook.load(std::memory_order_acquire))
        rh(level_word, module, file, line, func, msg, msg_len);
    {
        std::lock_guard<os_spin_mutex> g(ctx->mu);
        ctx->busy.fetch_add(1, std::memory_order_acq_rel);
        ctx->owner.store(t.tid, std::memory_order_relaxed);
        if (!(level_word & LOG_F_BSVONLY)) {
            log_output(ctx, rec);
            if (crit_ends(level_word))
                crit_exit(); // under the lock: exit handlers logging on this thread are dropped
        }
        ctx->owner.store(0, std::memory_order_relaxed);
        ctx->busy.fetch_sub(1, std::memory_order_acq_rel);
    }
    os_free(heap);
    return result;
}

// Redirect hooks that log on the same thread and context are not called
// again (that would never end).
thread_local log2_ctx *t_redirecting = nullptr;

} // namespace

int32_t log_thread_tid()
{
    return thread_state().tid;
}

const char *log_thread_label(size_t *len)
{
    log_thread &t = thread_state();
    if (t.label_given && t.label_epoch != labels_epoch.load(std::memory_order_relaxed))
        thread_reset_label(t);
    if (len)
        *len = t.label_len;
    return t.label;
}

void log_update_gate()
{
    std::lock_guard<std::mutex> g(create_mu);
    update_gate_locked();
}

int log2_vprintf(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                 int32_t line, const char *func, const char *fmt, va_list ap)
{
    errno_keeper ek;
    if (shut.load(std::memory_order_relaxed)) {
        if (crit_ends(level_word))
            crit_exit_plain(fmt, ap, nullptr);
        return -1;
    }
    if (!fmt)
        fmt = "";
    ctx = resolve(ctx);
    if (!module || !*module)
        module = "tag";
    if (log2_redirect_fn r = ctx->redirect.load(std::memory_order_acquire)) {
        if (t_redirecting == ctx) {
            if (crit_ends(level_word))
                crit_exit_plain(fmt, ap, nullptr);
            return 0;
        }
        t_redirecting = ctx;
        va_list cp;
        va_copy(cp, ap);
        r(level_word, module, file, line, func, ek.saved, fmt, cp);
        va_end(cp);
        t_redirecting = nullptr;
        if (crit_ends(level_word))
            crit_exit();
        return 0;
    }
    return emit(ctx, level_word, module, file, line, func, fmt, ap, nullptr, ek.saved);
}

int log2_printf(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
                int32_t line, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = log2_vprintf(ctx, level_word, module, file, line, func, fmt, ap);
    va_end(ap);
    return r;
}

int log2_puts(log2_ctx *ctx, int32_t level_word, const char *module, const char *file,
              int32_t line, const char *func, const char *text)
{
    errno_keeper ek;
    va_list none{};
    if (!text)
        text = "";
    if (shut.load(std::memory_order_relaxed)) {
        if (crit_ends(level_word))
            crit_exit_plain(nullptr, none, text);
        return -1;
    }
    ctx = resolve(ctx);
    if (!module || !*module)
        module = "tag";
    emit(ctx, level_word, module, file, line, func, nullptr, none, text, ek.saved);
    return 0;
}

int log2_plugin_vsink(int32_t level_word, const char *module, const char *file, int32_t line,
                      const char *func, int32_t eno, const char *fmt, va_list ap)
{
    if (level_word & LOG_F_ERRNO)
        errno = eno;
    return log2_vprintf(nullptr, level_word, module, file, line, func, fmt, ap);
}

int log2_plugin_sink(int32_t level_word, const char *module, const char *file, int32_t line,
                     const char *func, int32_t eno, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = log2_plugin_vsink(level_word, module, file, line, func, eno, fmt, ap);
    va_end(ap);
    return r;
}

void log2_thread_label_set(const char *label)
{
    log_thread &t = thread_state();
    if (!label) {
        thread_reset_label(t);
        return;
    }
    size_t n = strnlen(label, sizeof t.label - 1);
    memcpy(t.label, label, n);
    t.label[n] = '\0';
    t.label_len = n;
    t.label_given = true;
    t.label_epoch = labels_epoch.load(std::memory_order_relaxed);
}

void log2_thread_labels_reset()
{
    labels_epoch.fetch_add(1, std::memory_order_relaxed);
}

log2_ctx *log2_ctx_get()
{
    if (shut.load())
        return nullptr;
    return get_default();
}

log2_ctx *log2_ctx_new()
{
    void *mem = os_malloc(sizeof(log2_ctx));
    if (!mem)
        return nullptr;
    auto *ctx = new (mem) log2_ctx();
    ctx_init(ctx);
    std::lock_guard<std::mutex> g(create_mu);
    default_state.store(ST_CREATED);
    return ctx;
}

// The context log2_init_imp configures: the default one when it is absent
// or only created (or when forced), else a separate new one.
log2_ctx *log_ctx_for_config(bool force)
{
    bool use_default;
    {
        std::lock_guard<std::mutex> g(create_mu);
        use_default = !default_ctx.load(std::memory_order_relaxed) ||
                      default_state.load() == ST_CREATED || force;
        if (use_default)
            default_state.store(ST_CONFIGURED);
    }
    if (use_default)
        return shut.load() ? nullptr : get_default();
    return log2_ctx_new();
}

int log2_exit(log2_ctx *ctx)
{
    if (!ctx) {
        if (shut.exchange(true))
            return 0;
        if (log2_ctx *d = default_ctx.load(std::memory_order_acquire))
            close_outputs(d);
        // The record pipes and the thread-name registry close here as well.
        if (const log2_sink_ops *ops = sink_ops())
            ops->shutdown();
        os_thread_name_exit();
        return 0;
    }
    close_outputs(ctx);
    if (ctx->is_default)
        return 0; // the default context stays; only its outputs are closed
    ctx->~log2_ctx();
    os_free(ctx);
    return 0;
}


int log2_ioctl(log2_ctx *ctx, int32_t code, const void *arg, int32_t arg_len)
{
    if (shut.load())
        return -1;
    ctx = resolve(ctx);
    auto num = reinterpret_cast<intptr_t>(arg);
    switch (code) {
    case 1:
        ctx->level.store(static_cast<int32_t>(num));
        if (ctx->is_default)
            log_update_gate();
        return 0;
    case 2:
        ctx->flags.store(static_cast<uint32_t>(num));
        return 0;
    case 3:
    case 4: {
        int32_t lv = log_level_from_name(static_cast<const char *>(arg));
        if (lv < 0)
            return -1;
        if (code == 4) {
            ctx->stderr_level.store(lv);
            return 0;
        }
        ctx->level.store(lv);
        if (ctx->is_default)
            log_update_gate();
        return 0;
    }
    case 5:
        ctx->flags.store(log_flags_2_int(static_cast<const char *>(arg)));
        return 0;
    case 6:
    case 7: {
        auto hook = reinterpret_cast<log2_hook_fn>(const_cast<void *>(arg));
        (code == 6 ? ctx->hook_hi : ctx->hook_lo).store(hook, std::memory_order_release);
        return 0;
    }
    case 8:
        if (!arg || arg_len < 4)
            return -1;
        *static_cast<int32_t *>(const_cast<void *>(arg)) = ctx->level.load();
        return 0;
    case 20: // open the log file
    case 21: // log directory
    case 22: // file cap
    case 23: // file count
    case 24: // file key
    case 30: // UDP record sender
    case 31: // syslog target
        if (const log2_sink_ops *ops = sink_ops())
            return ops->ioctl(ctx, code, arg);
        return -1; // no output layer in this program
    case 42:
        ctx->file_on.store(num != 0);
        return 0;
    case 43:
        ctx->syslog_on.store(num != 0);
        return 0;
    case 40:
        return ctx->stderr_on.exchange(num != 0) ? 1 : 0;
    default:
        fprintf(stderr, "Invalid command code=%d\n", code);
        return -1;
    }
}

int32_t log2_set_level(log2_ctx *ctx, int32_t level)
{
    if (shut.load())
        return level;
    ctx = resolve(ctx);
    ctx->level.store(level);
    ctx->stderr_level.store(level);
    if (ctx->is_default)
        log_update_gate();
    return level;
}

int32_t log2_set_level_name(log2_ctx *ctx, const char *name)
{
    int32_t lv = log_level_from_name(name);
    if (lv < 0)
        return -1;
    log2_set_level(ctx, lv);
    return 0;
}

int32_t log2_get_level(log2_ctx *ctx)
{
    if (shut.load() && !ctx)
        return -1;
    return resolve(ctx)->level.load();
}

const char *log2_get_level_name(log2_ctx *ctx)
{
    const char *n = log_level_config_name(log2_get_level(ctx));
    return n ? n : "";
}

const char *log2_get_last_log(log2_ctx *ctx)
{
    if (!ctx) {
        // also after the shutdown: the crash handler reads it
        ctx = default_ctx.load(std::memory_order_acquire);
        if (!ctx)
            return "";
    }
    return ctx->ring.text();
}

int32_t log2_set_stderr(log2_ctx *ctx, int32_t on)
{
    return log2_ioctl(ctx, 40, reinterpret_cast<const void *>(static_cast<intptr_t>(on != 0)), 0);
}

int32_t log2_open_file(log2_ctx *ctx, const char *name)
{
    int32_t r = log2_ioctl(ctx, 20, name, -1);
    if (r < 0)
        return r;
    return log2_ioctl(ctx, 42, reinterpret_cast<const void *>(static_cast<intptr_t>(1)), 0);
}

void log2_set_redirect(log2_ctx *ctx, log2_redirect_fn hook)
{
    if (shut.load())
        return;
    ctx = resolve(ctx);
    ctx->redirect.store(hook, std::memory_order_release);
    if (ctx->is_default)
        log_update_gate();
}

const char *log2_get_file_name(log2_ctx *ctx)
{
    if (shut.load() && !ctx)
        return "";
    return resolve(ctx)->file.path;
}

int32_t log2_get_file_fd(log2_ctx *ctx)
{
    if (shut.load() && !ctx)
        return -1;
    ctx = resolve(ctx);
    log_ctx_lock g(ctx);
    if (ctx->file.kind != LOG_FILE_TEXT || !ctx->file.fp)
        return -1;
    int32_t fd = yxfileno(ctx->file.fp);
    return fd > 0 ? fd : -1;
}

int32_t log2_get_settings(log2_ctx *ctx, log2_settings *out)
{
    if (!out || (shut.load() && !ctx))
        return -1;
    ctx = resolve(ctx);
    log_ctx_lock g(ctx);
    out->level = ctx->level.load();
    out->flags = ctx->flags.load();
    out->stderr_on = ctx->stderr_on.load();
    out->file_on = ctx->file_on.load();
    str_safecopy_trunc(out->file_path, sizeof out->file_path, ctx->file.path);
    out->file_cap = ctx->file.cap.load();
    out->syslog_on = ctx->syslog_on.load();
    str_safecopy_trunc(out->syslog_url, sizeof out->syslog_url,
                       ctx->syslog.state ? ctx->syslog.target : "");
    const log2_sink_ops *ops = sink_ops();
    str_safecopy_trunc(out->bsvlog_url, sizeof out->bsvlog_url, ops ? ops->udp_target(ctx) : "");
    return 0;
}

char *log2_dump_settings(log2_ctx *ctx)
{
    auto *st = static_cast<log2_settings *>(os_malloc0(sizeof(log2_settings)));
    if (!st)
        return nullptr;
    char *text = nullptr;
    if (log2_get_settings(ctx, st) == 0) {
        const char *lv = log_level_config_name(st->level);
        std::string q[3];
        const char *src[3] = {st->file_path, st->syslog_url, st->bsvlog_url};
        for (int i = 0; i < 3; i++) {
            q[i].resize(2 * strlen(src[i]) + 8);
            str_squote_arg(src[i], q[i].data(), q[i].size());
            q[i].resize(strlen(q[i].c_str()));
        }
        os_asprintf(&text,
                    "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\n"
                    "log_file_name=%s\nlog_file_max_size=%d\nlog_syslog_enale_out=%d\n"
                    "log_syslog_url=%s\nlog_bsvlog_url=%s\n",
                    lv ? lv : "", st->stderr_on ? 1 : 0, st->file_on ? 1 : 0, q[0].c_str(),
                    static_cast<int>(st->file_cap), st->syslog_on ? 1 : 0, q[1].c_str(),
                    q[2].c_str());
    }
    os_free(st);
    return text;
}

void log2_set_sink(const log2_sink_ops *ops)
{
    sink.store(ops, std::memory_order_release);
}

const log2_sink_ops *log2_get_sink()
{
    return sink_ops();
}
