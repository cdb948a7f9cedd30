// Session loops over the terminal, a TCP connection or a named pipe, the
// -x script runner and the terminal's line reader.
#include <atomic>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_tools.h"
#include "libpal/vfile/yxfile.h"
#include "libsh/lined.h"
#include "libsh/libsh_priv.h"

namespace
{
std::mutex g_script_mu;
std::string g_script;
bool g_has_script;
std::atomic<bool> g_stdio_stop{false};

// Sends a text to the session: "\n" becomes "\r\n" and trailing blanks,
// tabs, vertical tabs and form feeds are cut.
int32_t libsh_write_imp(void *target, const void *bytes, size_t len)
{
    auto *conn = static_cast<net_conn *>(target);
    if (!conn || (!bytes && len)) return -1;
    const char *p = static_cast<const char *>(bytes);
    std::string text;
    try {
        text.reserve(len + len / 8 + 1);
        for (size_t i = 0; i < len; i++) {
            if (p[i] == '\n') text += '\r';
            text += p[i];
        }
    } catch (const std::bad_alloc &) {
        log_error("str_relace return failed\n");
        return -1;
    }
    while (!text.empty() && strchr(" \t\v\f", text.back()) && text.back() != '\0')
        text.pop_back();
    if (text.empty()) return 0;
    int32_t r = net_write(conn, text.data(), text.size());
    return r < 0 ? -1 : static_cast<int32_t>(len);
}

int32_t loop_printf(void *target, const char *fmt, ...)
{
    char buf[LIBSH_OUT_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    return libsh_write_imp(target, buf, len);
}

// The next line of a TCP session, ended by LF or NUL, gathered in part
// across read timeouts, so that a line that arrives in pieces runs whole:
// its length without CRs, 1 with "" for a lone LF or NUL, 0 when no whole
// line is there yet (or it held only CRs), -1 when the connection ended or
// failed (a line cut off by the end never runs) or the line does not fit
// size.
int32_t session_line(net_conn *conn, std::string &part, char *buf, size_t size)
{
    for (;;) {
        int32_t got = 0;
        int32_t c = net_getc(conn, &got);
        if (c < 0 || (!got && conn->peer_closed)) {
            if (!part.empty()) log_debug("a line cut off by the end of the session dropped\n");
            part.clear();
            return -1;
        }
        if (!got) return 0;
        if (c == '\n' || c == '\0') {
            if (part.empty()) {
                buf[0] = '\0';
                return 1;
            }
            size_t n = 0;
            for (char ch : part)
                if (ch != '\r') buf[n++] = ch;
            buf[n] = '\0';
            part.clear();
            return static_cast<int32_t>(n);
        }
        if (part.size() + 1 >= size) {
            part.clear();
            return -1;
        }
        part += static_cast<char>(c);
    }
}

int32_t loop_end(void *target)
{
    auto *conn = static_cast<net_conn *>(target);
    if (!conn) return -1;
    char zero = 0;
    return net_write(conn, &zero, 1) == 1 ? 0 : -1;
}

// The next item of the script: its length; -2 when none is left; -1 when
// it does not fit.
int32_t script_next(int32_t n, char *buf, size_t size)
{
    std::lock_guard<std::mutex> lk(g_script_mu);
    int32_t r = libsh_script_item(g_script.c_str(), n, buf, size);
    if (r == 0 && buf[0] == '\0') {
        // Tell an empty item from the end of the text.
        int32_t items = 1;
        char q = 0;
        for (const char *p = g_script.c_str(); *p; p++) {
            if (q) {
                if (*p == q) q = 0;
            } else if (*p == '"' || *p == '\'') {
                q = *p;
            } else if (*p == ';') {
                items++;
            }
        }
        if (n >= items) return -2;
    }
    return r;
}
} // namespace

// The n-th item, split at ';' outside quotes (a part opened by one quote
// char is closed only by the same char; quotes stay in the item).
int32_t libsh_script_item(const char *text, int32_t n, char *buf, size_t size)
{
    if (!buf || !size) return -1;
    buf[0] = '\0';
    if (!text || n < 0) return 0;
    const char *start = text;
    int32_t idx = 0;
    char q = 0;
    for (const char *p = text;; p++) {
        if (*p && q) {
            if (*p == q) q = 0;
            continue;
        }
        if (*p == '"' || *p == '\'') {
            q = *p;
            continue;
        }
        if (*p == ';' || *p == '\0') {
            if (idx == n) {
                size_t len = static_cast<size_t>(p - start);
                if (len >= size) return -1;
                memcpy(buf, start, len);
                buf[len] = '\0';
                return static_cast<int32_t>(len);
            }
            if (*p == '\0') return 0;
            idx++;
            start = p + 1;
        }
    }
}

int32_t libsh_loop_ctx_init(libsh_ctx *ctx, net_conn *conn, uint32_t mode, intptr_t handle)
{
    PL_CHK_ASSERT(ctx && conn, -1);
    uint32_t type;
    switch (mode) {
    case STDIO_MODE: type = NET_STDIO_TYPE; break;
    case NET_MODE: type = NET_SOCK_TYPE; break;
    case PIPE_MODE: type = NET_PIPE_SRV_TYPE; break;
    default:
        log_error("mode=%d invalid\n", static_cast<int>(mode));
        return -1;
    }
    ctx->mode = mode;
    conn->type = type;
    conn->handle = handle;
    conn->timeout = 1000;
    if (mode == STDIO_MODE) {
        bool script;
        {
            std::lock_guard<std::mutex> lk(g_script_mu);
            script = g_has_script;
        }
        if (!script) {
            usleep(300 * 1000);
            fprintf(stdout, "\nType `help` to learn how to use prompt\n");
            fflush(stdout);
        }
    }
    ctx->exit_flag = 0;
    ctx->target = conn;
    ctx->printf_proc = loop_printf;
    ctx->write_proc = libsh_write_imp;
    ctx->end_proc = loop_end;
    return 0;
}

int32_t libsh_loop_imp(libsh_ctx *ctx)
{
    PL_CHK_ASSERT(ctx && ctx->target, -1);
    auto *conn = static_cast<net_conn *>(ctx->target);
    switch (ctx->mode) {
    case STDIO_MODE: log_verb("STDIO_MODE ==>\n"); break;
    case NET_MODE: log_verb("NET_MODE ==>\n"); break;
    case PIPE_MODE: log_verb("PIPE_MODE ==>\n"); break;
    default: return -1;
    }
    std::string buf(LIBSH_READ_SIZE, '\0');
    std::string part; // a TCP session's line so far
    int32_t item = 0;
    for (;;) {
        if (ctx->mode == STDIO_MODE && g_stdio_stop.load()) break;
        std::fill(buf.begin(), buf.end(), '\0');
        int32_t r;
        if (ctx->mode == NET_MODE) {
            r = session_line(conn, part, buf.data(), buf.size());
        } else if (ctx->mode != STDIO_MODE) {
            r = net_gets(conn, buf.data(), buf.size());
            if (r == 0 && conn->peer_closed) r = -1;
        } else {
            bool script;
            {
                std::lock_guard<std::mutex> lk(g_script_mu);
                script = g_has_script;
            }
            if (script) {
                r = script_next(item++, buf.data(), buf.size());
                if (r == -2) {
                    libsh_call_exit_hook();
                    pl_flush_std();
                    fflush(stdout);
                    os_exit(0);
                }
                if (r < 0) {
                    fprintf(stderr, "script item %d too long (at most %zu bytes)\n", item - 1,
                            buf.size() - 1);
                    pl_flush_std();
                    fflush(stdout);
                    os_exit(1);
                }
            } else {
                const char *prompt = libsh_prompt();
                r = libsh_readline(prompt[0] ? prompt : ">", buf.data(), buf.size());
            }
        }
        if (buf[0]) log_verb("ret=%d cmd=[%s]\n", r, buf.c_str());
        if (r < 0) {
            log_verb("gets return failed break\n");
            break;
        }
        if (r == 0) continue;
        char *text = str_trim(buf.data());
        if (ctx->mode == STDIO_MODE && strcmp(text, "q") == 0) text = const_cast<char *>("e");
        libsh_exec_line(ctx, text);
        if (ctx->exit_flag) {
            log_verb("ctx.exit_flag break\n");
            break;
        }
    }
    net_close(conn);
    return 0;
}

int32_t libsh_loop(uint32_t mode, intptr_t handle)
{
    auto *ctx = new (std::nothrow) libsh_ctx{};
    if (!ctx) return -1;
    net_conn conn{};
    int32_t r = libsh_loop_ctx_init(ctx, &conn, mode, handle);
    if (r == 0) r = libsh_loop_imp(ctx);
    delete ctx;
    return r;
}

int32_t libsh_stdio_loop()
{
    g_stdio_stop.store(false);
    lined_clear_abort();
    return libsh_loop(STDIO_MODE, 0);
}

void libsh_stdio_loop_stop()
{
    g_stdio_stop.store(true);
    lined_abort_input();
}

int32_t libsh_run_script(const char *text)
{
    {
        std::lock_guard<std::mutex> lk(g_script_mu);
        g_script = text ? text : "";
        g_has_script = true;
    }
    return libsh_stdio_loop();
}

int32_t libsh_readline(const char *prompt, char *buf, size_t size)
{
    if (!libsh_is_init()) libsh_init(nullptr);
    if (!buf || size < 2) return 0;
    errno = 0;
    if (!lined_gets(prompt, buf, size)) {
        buf[0] = '\0';
        return errno == EAGAIN || errno == E2BIG ? 0 : -1;
    }
    return static_cast<int32_t>(strlen(buf));
}
