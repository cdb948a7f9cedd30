// The debug shell on a named-pipe pair, or on standard input and output.
//
// One session thread serves one client after another. It never blocks in
// open() or read(): it waits for a client through the pipe connection's
// timed accept in short slices, and for bytes with poll() on the read end
// and a wake-up pipe, so that a close ends every wait at once and no thread
// is ever cancelled. When a client leaves (end of input on the read end)
// both ends are closed and the next wait opens them anew. The FIFOs are the
// owner's only (mode 0600, checked, never followed): a pipe session needs
// no login.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/unique.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "libsh/libsh.h"
#include "libsh/libsh_ctx.h"

bool npipe_accept(net_conn *nc);

namespace
{

constexpr int32_t ACCEPT_SLICE_MS = 200;
constexpr int32_t CLOSE_WAIT_MS = 1000;

struct pipe_state {
    bool stdio = false;
    os_name_pipe_srv *pipe = nullptr;
    net_conn nc{};
    libsh_ctx sh{};
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    std::string pending; // bytes read past the current line
};

// 1 with a line, 0 when the stop came, -1 at the end of input, -2 for a
// line over the shell's limit.
int read_line(pipe_state *s, int fd, std::string &line)
{
    line.clear();
    for (;;) {
        size_t end = s->pending.find_first_of(std::string("\n\0", 2));
        if (end != std::string::npos) {
            line = s->pending.substr(0, end);
            s->pending.erase(0, end + 1);
            std::string clean;
            for (char c : line)
                if (c != '\r') clean += c;
            line = clean;
            return line.size() >= LIBSH_READ_SIZE ? -2 : 1;
        }
        if (s->pending.size() >= LIBSH_READ_SIZE) return -2;
        pollfd p[2] = {{fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || s->stop.load()) return 0;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return -1;
        s->pending.append(buf, static_cast<size_t>(n));
    }
}

void drop_client(pipe_state *s)
{
    if (s->pipe->read_fd >= 0) close(s->pipe->read_fd);
    if (s->pipe->write_fd >= 0) close(s->pipe->write_fd);
    s->pipe->read_fd = s->pipe->write_fd = -1;
    s->pending.clear();
}

void session(pipe_state *s)
{
    os_thread_name_set("pipe_srv");
    log_debug("==>\n");
    std::string line;
    while (!s->stop.load()) {
        int fd = 0;
        if (!s->stdio) {
            s->nc.timeout = ACCEPT_SLICE_MS;
            if (!npipe_accept(&s->nc)) continue;
            fd = s->pipe->read_fd;
        }
        int r = read_line(s, fd, line);
        if (r == 0) break;
        if (r < 0) {
            if (r == -2)
                log_warn("debug pipe: a line over %zu bytes ends the client\n",
                         LIBSH_READ_SIZE - 1);
            if (s->stdio) break;
            drop_client(s);
            continue;
        }
        libsh_exec_line(&s->sh, line.c_str());
        if (s->sh.exit_flag) break;
    }
    log_debug("<==\n");
    os_thread_name_del();
    std::lock_guard<std::mutex> g(s->lock);
    s->done = true;
    s->done_cv.notify_all();
}

void state_free(pipe_state *s)
{
    if (s->pipe) os_name_pipe_srv_close(s->pipe);
    for (int fd : s->wake)
        if (fd >= 0) close(fd);
    delete s;
}

} // namespace

void *dbg_pipe_srv_open(const char *name)
{
    // The state until its session thread runs (state_free closes what is open).
    std::unique_ptr<pipe_state, pl_closer<state_free>> s(new (std::nothrow) pipe_state);
    if (!s) return nullptr;
    s->stdio = strcmp(name, "stdio") == 0;
    if (pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    intptr_t handle = 0;
    if (!s->stdio) {
        s->pipe = os_name_pipe_srv_open(name);
        if (!s->pipe) {
            log_error_eno("os_name_pipe_srv_open [%s] error: ", name);
            return nullptr;
        }
        handle = reinterpret_cast<intptr_t>(s->pipe);
    }
    libsh_loop_ctx_init(&s->sh, &s->nc, PIPE_MODE, handle);
    if (s->stdio) s->nc.type = NET_STDIO_TYPE;
    try {
        std::thread(session, s.get()).detach();
    } catch (const std::system_error &) {
        log_error("debug pipe: the session thread could not start\n");
        return nullptr;
    }
    log_info("debug pipe [%s] open\n", name);
    return s.release();
}

void dbg_pipe_srv_close(void *state)
{
    auto *s = static_cast<pipe_state *>(state);
    if (!s) return;
    s->stop.store(true);
    char b = 1;
    (void)!write(s->wake[1], &b, 1);
    std::unique_lock<std::mutex> g(s->lock);
    if (!s->done_cv.wait_for(g, std::chrono::milliseconds(CLOSE_WAIT_MS),
                             [s] { return s->done; })) {
        // A command still runs: the session keeps its state.
        log_error("debug pipe session still running at close; its memory is kept\n");
        return;
    }
    g.unlock();
    state_free(s);
}
