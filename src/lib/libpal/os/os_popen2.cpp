// Captured runs: a child whose standard output and standard error are
// collected by two reader threads while the caller waits with a time limit.
#include "libpal/os/os_popen2.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/string/str_buf.h"

namespace
{

// After the stop request a reader takes at most this much more: enough for
// everything an ended child left in its pipe, but not endless output of a
// descendant that kept the pipe.
constexpr size_t drain_limit = size_t(1) << 20;

struct reader_arg {
    int32_t fd;
    int32_t stop_fd;
};

struct ctx_imp {
    popen2_ctx pub; // first: the public record is the start of this one
    reader_arg args[2];
    bool join_failed;
};
static_assert(offsetof(ctx_imp, pub) == 0);

ctx_imp *imp_of(popen2_ctx *c)
{
    return reinterpret_cast<ctx_imp *>(c);
}

// Reads the pipe to its end; after a stop request only what is there.
void *reader_proc(void *arg)
{
    const auto *a = static_cast<const reader_arg *>(arg);
    str_buf *b = str_buf_new();
    bool stopping = false;
    size_t after_stop = 0;
    char chunk[65536]; // the reader threads have 256 KiB of stack
    for (;;) {
        pollfd pf[2] = {{a->fd, POLLIN, 0}, {a->stop_fd, POLLIN, 0}};
        int n = poll(pf, stopping ? 1 : 2, stopping ? 0 : -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // a failed poll, or nothing more after the stop request
        if (!stopping && (pf[1].revents & POLLIN)) stopping = true;
        if (!(pf[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        ssize_t r = read(a->fd, chunk, sizeof chunk);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        if (b) str_buf_append(b, chunk, static_cast<size_t>(r)); // on failure the bytes are dropped
        if (stopping && (after_stop += static_cast<size_t>(r)) >= drain_limit) break;
    }
    return b ? str_buf_detach_dup(b) : nullptr;
}

void request_stop(popen2_ctx *c)
{
    uint64_t one = 1;
    ssize_t w = write(c->stop_fd, &one, sizeof one);
    (void)w; // an eventfd counter cannot overflow from this
}

void store_text(popen2_ctx *c, int which, void *text)
{
    char *&slot = which == 0 ? c->out_text : c->err_text;
    os_free(slot);
    slot = static_cast<char *>(text);
}

// Joins the readers: each gets 200 ms to reach the end of its pipe, then
// the stop request.
void join_readers(popen2_ctx *c)
{
    os_thread **threads[2] = {&c->out_thread, &c->err_thread};
    bool stopped = false;
    for (int i = 0; i < 2; i++) {
        os_thread *&t = *threads[i];
        if (!t) continue;
        void *res = nullptr;
        int32_t r = os_thread_wait(t, 200, &res);
        if (r == -2) {
            if (!stopped) request_stop(c);
            stopped = true;
            r = os_thread_wait(t, -1, &res);
        }
        if (r == 0)
            store_text(c, i, res);
        else
            imp_of(c)->join_failed = true;
        os_thread_free(t);
        t = nullptr;
    }
}

// Ends the run; texts are handed out when out pointers are given.
int32_t close_imp(popen2_ctx *c, char **out, char **err_text)
{
    int32_t status = c->handle ? os_popen_finish(c->handle) : -1;
    join_readers(c);
    if (out) {
        *out = c->out_text;
        c->out_text = nullptr;
    }
    if (err_text) {
        *err_text = c->err_text;
        c->err_text = nullptr;
    }
    // A reader that could not be joined may still use the pipes and its
    // argument: those are left alone rather than closed under it.
    if (!imp_of(c)->join_failed) {
        os_popen_free(c->handle);
        if (c->stop_fd >= 0) close(c->stop_fd);
        os_free(c->out_text);
        os_free(c->err_text);
        os_free(c);
    } else {
        log_error("reader of [%s] not joined; its pipes stay open\n",
                  c->handle && c->handle->command ? c->handle->command : "");
    }
    return status;
}

popen2_ctx *start_readers(popen_t *h, int32_t timeout_ms, errp *err)
{
    auto *imp = static_cast<ctx_imp *>(os_malloc0(sizeof(ctx_imp)));
    int stop_fd = imp ? eventfd(0, EFD_CLOEXEC) : -1;
    if (!imp || stop_fd < 0) {
        int eno = errno;
        os_free(imp);
        os_pclose(h);
        ERRP_SET_MSG(err, os_verr_get(eno), os_strerror(eno), "malloc popen2_ctx failed");
        errno = eno;
        return nullptr;
    }
    popen2_ctx *c = &imp->pub;
    c->handle = h;
    c->status = -1;
    c->stop_fd = stop_fd;
    imp->args[0] = {h->fd, stop_fd};
    imp->args[1] = {h->efd, stop_fd};
    c->out_thread = os_thread_init("popen_stdout", reader_proc, &imp->args[0], 0);
    if (c->out_thread)
        c->err_thread = os_thread_init("popen_stderr", reader_proc, &imp->args[1], 0);
    if (!c->out_thread || !c->err_thread) {
        // Without both readers the child could block on a full pipe: end it.
        int eno = errno;
        os_popen_kill(h, SIGKILL);
        request_stop(c);
        close_imp(c, nullptr, nullptr);
        ERRP_SET_MSG(err, os_verr_get(eno), os_strerror(eno), "create reader thread failed");
        errno = eno;
        return nullptr;
    }
    if (os_popen_wait(h, &c->status, timeout_ms) != 0) {
        log_verb("os_perrno_wait cmd=[%s] failed", h->command);
        c->status = -1;
    }
    return c;
}

} // namespace

popen2_ctx *popen2(const char *command, const char *type, char *const *env, int32_t shell,
                   int32_t timeout_ms, errp *err)
{
    (void)type;
    popen_t *h = os_popen_env(command, "r", env, shell, err);
    return h ? start_readers(h, timeout_ms, err) : nullptr;
}

popen2_ctx *popen2_argv(char *const *argv, char *const *env, int32_t timeout_ms, errp *err)
{
    popen_t *h = os_popen_argv(argv, env, err);
    return h ? start_readers(h, timeout_ms, err) : nullptr;
}

int32_t popen2_status(popen2_ctx *c)
{
    PL_CHK_ASSERT(c, -1);
    return c->status;
}

namespace
{
// The text of a reader that has finished; NULL while it runs.
const char *finished_text(popen2_ctx *c, int which)
{
    os_thread *&t = which == 0 ? c->out_thread : c->err_thread;
    void *res = nullptr;
    if (t && os_thread_wait(t, 0, &res) == 0) {
        store_text(c, which, res);
        os_thread_free(t);
        t = nullptr;
    }
    return which == 0 ? c->out_text : c->err_text;
}
} // namespace

const char *popen2_stdout(popen2_ctx *c)
{
    PL_CHK_ASSERT(c, nullptr);
    return finished_text(c, 0);
}

const char *popen2_stderr(popen2_ctx *c)
{
    PL_CHK_ASSERT(c, nullptr);
    return finished_text(c, 1);
}

int32_t popen2_close(popen2_ctx *c)
{
    PL_CHK_ASSERT(c, -1);
    return close_imp(c, nullptr, nullptr);
}

int32_t popen2_finish(popen2_ctx *c, char **out, char **err_text, int32_t *status)
{
    if (out) *out = nullptr;
    if (err_text) *err_text = nullptr;
    if (!c) return -1;
    if (status) *status = c->status;
    close_imp(c, out, err_text);
    return 0;
}

int32_t popen2_run(const char *command, char *const *env, int32_t shell, int32_t timeout_ms,
                   char **out, char **err_text, int32_t *status, errp *err)
{
    if (status) *status = -1;
    popen2_ctx *c = popen2(command, "r", env, shell, timeout_ms, err);
    return popen2_finish(c, out, err_text, status);
}
