// The main module's library start and stop, configuration, instance check,
// server start and the one orderly stop.
#include "yxd_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "libconf/conf.h"
#include "libdbg/dbg_http.h"
#include "libdbg/dbg_login.h"
#include "libdbg/dbg_shell_cli.h"
#include "libdbg/dbg_shell_srv.h"
#include "libpal/log/log2.h"
#include "libnet/net_conn.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/pl_init.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/tframe/app_frame.h"
#include "libsh/libsh.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_server.h"
#include "yxd_version.h"

namespace
{

conf_handle *g_conf = nullptr;

// The stop: claimed once (1 running, 2 done); later callers wait for it.
std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
int g_stop_state = 0;
bool g_stop_requested = false;
bool g_server_started = false;
bool g_starting = false;  // the servers are being started
bool g_loop_done = false; // the terminal loop has ended

void set_text(char **slot, const char *value)
{
    os_free(*slot);
    *slot = value && value[0] ? os_strdup(value) : nullptr;
}

// The -s key settings override the loaded file; -1 is "not given".
void apply_key_settings()
{
    if (g_yxd_keys.yxp_server_port >= 0) g_qd_conf.yxp_server_port = g_yxd_keys.yxp_server_port;
    if (g_yxd_keys.yxps_server_port >= 0)
        g_qd_conf.yxps_server_port = g_yxd_keys.yxps_server_port;
    if (g_yxd_keys.trace_file_access >= 0)
        pl_atomic_store(g_qd_conf.trace_file_access_enable, g_yxd_keys.trace_file_access,
                        std::memory_order_relaxed);
    if (g_yxd_keys.new_key_x509_file >= 0) g_qd_conf.new_key_x509_file = g_yxd_keys.new_key_x509_file;
    if (g_yxd_keys.create_user_pwd >= 0) g_qd_conf.create_user_pwd = g_yxd_keys.create_user_pwd;
    // The debug ports in force: the file's, or the -s ones over them.
    g_qd_conf.shell_server_port = app_opts.shell_port;
    g_qd_conf.http_server_port = app_opts.http_port;
}

int32_t shell_cmd_proc(const char *line, char **out, void *)
{
    constexpr size_t size = 65536;
    char *buf = static_cast<char *>(os_malloc0(size));
    if (!buf) return -1;
    int32_t r = libsh_exec_cmd(line, buf, size);
    if (out)
        *out = buf;
    else
        os_free(buf);
    return r;
}

} // namespace

// Asks for the stop from any thread: the main thread's loop ends and runs
// the stop itself.
void app_request_stop()
{
    {
        std::lock_guard<std::mutex> g(g_stop_mu);
        g_stop_requested = true;
    }
    g_stop_cv.notify_all();
    libsh_stdio_loop_stop();
}

// The shell's exit hook: it may run on any session's thread, so it only
// asks for the stop.
void app_shell_exit_hook()
{
    app_request_stop();
}

void app_lib_init()
{
    pl_init();
    libnet_init();
    libssl_init();
    libsh_init_args args{"yxd>"};
    libsh_init(&args);
    dbg_vars_init();
    libyxd_init();
    set_text(&g_qd_conf.version, YXD_VERSION_TEXT);
    g_qd_conf.shell_cmd_proc = shell_cmd_proc;
}

void app_lib_exit()
{
    log_verb("==>\n");
    libsh_exit();
    libyxd_exit();
    if (g_conf) {
        conf_close(g_conf);
        g_conf = nullptr;
    }
    libssl_exit();
    libnet_exit();
    os_thread_name_del();
    log2_exit(nullptr);
    pl_exit();
}

void app_conf_load(const char *path)
{
    yxd_load_conf(path);
    if (g_conf) conf_close(g_conf);
    g_conf = conf_load(path);
    if (!g_conf) {
        log_debug("conf_load [%s] failed\n", path ? path : "");
        return;
    }
    // a loaded file decides the debug servers: a missing port is no server
    app_opts.shell_port = conf_get_int(g_conf, "debug", "shell_server_port", 0);
    app_opts.http_port = conf_get_int(g_conf, "debug", "http_server_port", 0);
    set_text(&app_opts.shell_addr, conf_get_string(g_conf, "debug", "shell_server_addr", ""));
    set_text(&app_opts.http_addr, conf_get_string(g_conf, "debug", "http_server_addr", ""));
    set_text(&app_opts.pipe_name, conf_get_string(g_conf, "debug", "debug_pipe_name", ""));
    set_text(&app_opts.dump_dir, conf_get_string(g_conf, "debug", "panic_dump_dir", ""));
}

// -p shows the settings in force (file and -s), with the password masked:
// the file itself may hold it in clear.
char *app_conf_dump()
{
    apply_key_settings();
    char *text = yxd_conf_dump();
    return text ? text : os_strdup("");
}

void app_pre_start()
{
    apply_key_settings();
    yxd_app_opt_set();
}

int32_t app_check_instance()
{
    apply_key_settings();
    int32_t port = g_qd_conf.yxps_server_port ? g_qd_conf.yxps_server_port : g_qd_conf.yxp_server_port;
    if (port <= 0 || port > 65535) return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    log_debug("sock_connect 127.0.0.1:%d sock=%p", port, reinterpret_cast<void *>(intptr_t(fd)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            connected = true;
    }
    close(fd);
    if (!connected) return 0;
    log_error("Can only run one instance, bind port=%d failed", port);
    return -1;
}

int32_t app_stop_server()
{
    log_verb("==>\n");
    std::unique_lock<std::mutex> lk(g_stop_mu);
    g_stop_requested = true;
    g_stop_cv.notify_all();
    // A start in progress finishes first.
    g_stop_cv.wait(lk, [] { return !g_starting; });
    if (g_stop_state != 0) {
        // Claimed elsewhere: wait until it has finished.
        g_stop_cv.wait(lk, [] { return g_stop_state == 2; });
        return 0;
    }
    g_stop_state = 1;
    g_stop_requested = true;
    bool started = g_server_started;
    lk.unlock();
    // The debug doors close first: no command comes in while the server stops.
    debug_pipe_server_exit();
    debug_shell_server_exit();
    dbg_http_server_stop();
    if (started) yxd_stop_server();
    lk.lock();
    g_stop_state = 2;
    g_app.stop_flag.store(1);
    lk.unlock();
    g_stop_cv.notify_all();
    libsh_stdio_loop_stop();
    log_verb("<==\n");
    return 0;
}

int32_t app_signal_exit(int32_t signo)
{
    if (!os_sig_is_exit(signo)) return -1;
    log_info("signo=%d [%s] stop", signo, os_sig_name(signo));
    // The signal thread runs the stop (no step of it waits for this
    // thread); the main thread then leaves its loop and takes the
    // libraries down once.
    app_stop_server();
    return 0;
}

// The debug doors that are configured; one that cannot start is logged and
// the daemon goes on without it.
static void debug_servers_start()
{
    // Both doors take the settings' pair, and failed logins at either
    // count toward one lock-out per address.
    dbg_login_set_lockout(g_qd_conf.login_fail_count, g_qd_conf.login_fail_wait_m);
    if (app_opts.http_port) {
        dbg_http_conf dc{};
        dc.title = "YXD Web Debug Tool";
        dc.prompt = "yxd>";
        dc.login_pair = qd_conf_login_pair;
        dbg_http_set_conf(&dc);
        if (debug_http_server_init(app_opts.http_addr, app_opts.http_port) < 0)
            log_error("the web console did not start");
    }
    dbgsrv_set_login(qd_conf_login_pair);
    if (app_opts.shell_port && debug_shell_server_init(app_opts.shell_addr, app_opts.shell_port) < 0)
        log_error("the debug shell server did not start");
    if (app_opts.pipe_name && app_opts.pipe_name[0] && debug_pipe_server_init(app_opts.pipe_name) < 0)
        log_error("the debug pipe server did not start");
}

int32_t app_start_server()
{
    log_verb("==>\n");
    {
        std::unique_lock<std::mutex> lk(g_stop_mu);
        if (g_stop_requested) {
            lk.unlock();
            app_stop_server();
            return 0;
        }
        // A stop that comes now waits for the start to finish.
        g_starting = true;
    }
    int32_t r = yxd_start_server();
    {
        std::lock_guard<std::mutex> g(g_stop_mu);
        g_server_started = r >= 0;
        g_starting = false;
    }
    g_stop_cv.notify_all();
    if (r < 0) {
        app_stop_server();
        return r;
    }
    debug_servers_start();
    if (app_opts.daemon) {
        log_info("run_as_daemon loop...");
        std::unique_lock<std::mutex> lk(g_stop_mu);
        g_stop_cv.wait(lk, [] { return g_stop_requested; });
    } else {
        // A stop request may come just before the loop starts listening
        // for it: the watcher repeats it until the loop has ended.
        std::thread watcher([] {
            std::unique_lock<std::mutex> lk(g_stop_mu);
            while (!g_loop_done) {
                if (g_stop_requested) {
                    lk.unlock();
                    libsh_stdio_loop_stop();
                    lk.lock();
                }
                g_stop_cv.wait_for(lk, std::chrono::milliseconds(100));
            }
        });
        libsh_stdio_loop();
        {
            std::lock_guard<std::mutex> g(g_stop_mu);
            g_loop_done = true;
        }
        g_stop_cv.notify_all();
        watcher.join();
    }
    // However the loop ended ("exit", end of input, a signal), the servers
    // stop before the libraries go down.
    app_stop_server();
    log_verb("<==\n");
    return 0;
}

void app_shell_stdio_loop(const char *commands)
{
    libsh_run_script(commands);
}

void app_shell_connect_cmd(const char *pipe_name, int32_t shell_port, const char *commands)
{
    // The login of a TCP session is the loaded settings' pair; the reply
    // timeout may be shortened for tests.
    dbgcli_set_login(qd_conf_login_pair);
    dbgcli_set_reply_timeout(os_getenv_int("YXD_SHELL_REPLY_TIMEOUT_MS"));
    int32_t r = dbgcli_exec_local(pipe_name, shell_port, commands);
    fflush(stdout);
    exit(r < 0 ? 1 : 0);
}
