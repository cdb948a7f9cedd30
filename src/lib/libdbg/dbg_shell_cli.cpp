// The debug shell's client exchange. Each line goes out with its NUL; the
// reply is read in pieces as it arrives and handed on at once (CRs
// dropped) up to its closing NUL, so a reply of any length passes whole.
// A reply that stays silent past the timeout ends a non-interactive
// exchange with -1 and the connection is closed, so that no late reply is
// taken for the next line's. Over the pipe, the client holds an exclusive
// lock on the "_0" FIFO for its exchange, so two clients never take each
// other's replies.
#include "libdbg/dbg_shell_cli.h"

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libdbg/dbg_login.h"
#include "libpal/log/log2.h"
#include "libnet/sock_tcp.h"
#include "libpal/memory/unique.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libsh/libsh.h"

namespace
{

std::atomic<dbg_login_pair_proc> g_login{nullptr};
std::atomic<int32_t> g_timeout{0};

int32_t stdin_line(char *buf, size_t size)
{
    if (!fgets(buf, static_cast<int>(size), stdin)) return -1;
    return static_cast<int32_t>(strlen(buf));
}

void stdout_piece(const char *text, size_t len)
{
    fwrite(text, 1, len, stdout);
    fflush(stdout);
}

enum { R_OK_ = 1, R_TIMEOUT = 0, R_ERROR = -1 };

// Reads one reply up to its NUL, handing pieces to sink. leftover keeps
// bytes read past the NUL. R_OK_, R_TIMEOUT or R_ERROR.
template <class Sink> int read_reply(net_conn *nc, std::string &leftover, Sink sink)
{
    char buf[16384];
    for (;;) {
        size_t n;
        if (!leftover.empty()) {
            n = leftover.size() < sizeof buf ? leftover.size() : sizeof buf;
            memcpy(buf, leftover.data(), n);
            leftover.erase(0, n);
        } else {
            int32_t r = net_read_min(nc, buf, 1, sizeof buf);
            if (r < 0) return R_ERROR;
            if (r == 0) return nc->peer_closed ? R_ERROR : R_TIMEOUT;
            n = static_cast<size_t>(r);
        }
        char *z = static_cast<char *>(memchr(buf, 0, n));
        size_t take = z ? static_cast<size_t>(z - buf) : n;
        std::string piece;
        for (size_t i = 0; i < take; i++)
            if (buf[i] != '\r') piece += buf[i];
        if (!piece.empty()) sink(piece);
        if (z) {
            leftover.insert(0, z + 1, n - take - 1);
            return R_OK_;
        }
    }
}

// The ";"-items of a command text (quotes hide a ";").
int32_t item_count(const char *text)
{
    int32_t items = 1;
    char q = 0;
    for (const char *p = text; *p; p++) {
        if (q) {
            if (*p == q) q = 0;
        } else if (*p == '"' || *p == '\'') {
            q = *p;
        } else if (*p == ';') {
            items++;
        }
    }
    return items;
}

bool send_line(net_conn *nc, const std::string &line)
{
    std::string msg = line;
    msg += '\0';
    return net_write(nc, msg.data(), msg.size()) == static_cast<int32_t>(msg.size());
}

// The login of a TCP session: true when accepted (an empty reply).
bool login(net_conn *nc, dbgcli_opts *o, std::string &leftover)
{
    char msg[DBG_LOGIN_MAX];
    if (dbg_login_message(o->user, o->pass, msg, sizeof msg) < 0) return false;
    bool sent = send_line(nc, msg);
    memset(msg, 0, sizeof msg);
    if (!sent) return false;
    std::string answer;
    int r = read_reply(nc, leftover, [&](const std::string &p) { answer += p; });
    if (r == R_OK_ && answer.empty()) return true;
    fprintf(stderr, "error: login failed\n");
    return false;
}

} // namespace

void dbgcli_set_login(dbg_login_pair_proc proc)
{
    g_login.store(proc);
}

void dbgcli_set_reply_timeout(int32_t ms)
{
    g_timeout.store(ms);
}

int32_t debug_shell_exec_loop(net_conn *nc, dbgcli_opts *o)
{
    if (!o->input) o->input = stdin_line;
    if (!o->output) o->output = stdout_piece;
    bool interactive = !o->cmd || strcmp(o->cmd, "sh") == 0;
    net_clear_flags(nc);
    const std::unique_ptr<net_conn, pl_closer<net_close>> closing(nc); // closed at the end
    std::string leftover;
    int32_t result = 0;
    if (o->user && !login(nc, o, leftover)) return -1;
    std::string line(16384, '\0');
    for (int32_t item = 0;; item++) {
        o->state = 1;
        int32_t n;
        if (interactive) {
            if (o->line_editor) {
                n = libsh_readline(o->prompt ? o->prompt : ">", line.data(), line.size());
            } else {
                if (o->input == stdin_line) {
                    printf("%s", o->prompt ? o->prompt : ">");
                    fflush(stdout);
                }
                n = o->input(line.data(), line.size());
            }
            if (n < 0) break;
        } else {
            n = libsh_script_item(o->cmd, item, line.data(), line.size());
            if (n < 0) {
                fprintf(stderr, "error: command item %d too long\n", item);
                result = -1;
                break;
            }
            if (item >= item_count(o->cmd)) break;
        }
        std::string text = line.c_str();
        size_t b = text.find_first_not_of(" \t\r\n");
        size_t e = text.find_last_not_of(" \t\r\n");
        text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
        if (text.empty()) continue;
        if (text == "quit" || text == "q") break;
        if (!send_line(nc, text)) {
            log_error("error: execution command failed\n");
            result = -1;
            break;
        }
        o->state = 2;
        int32_t limit = o->timeout_ms ? o->timeout_ms : 60000;
        nc->timeout = limit;
        std::string copy;
        bool any = false, last_nl = false;
        int r = read_reply(nc, leftover, [&](const std::string &p) {
            if (o->reply) {
                copy += p;
            } else {
                o->output(p.data(), p.size());
                any = true;
                last_nl = p.back() == '\n';
            }
        });
        if (r == R_ERROR) {
            log_debug("read command returns error\n");
            result = -1;
            break;
        }
        if (r == R_TIMEOUT) {
            log_error("read command returns timeout\n");
            if (!interactive) {
                result = -1;
                break;
            }
            continue;
        }
        if (o->reply) {
            if (!copy.empty() && copy.back() == '\n') copy.pop_back();
            size_t k = copy.size() < o->reply_size ? copy.size() : o->reply_size - 1;
            memcpy(o->reply, copy.data(), k);
            o->reply[k] = 0;
            result = k < copy.size() ? DBGCLI_ERR_OVERFLOW : static_cast<int32_t>(k);
            break;
        }
        if (any && !last_nl) o->output("\n", 1);
    }
    o->state = 0;
    return result;
}

int32_t debug_shell_connet_exec_cmd(const char *host, int32_t port, dbgcli_opts *o)
{
    log_verb("ip=%s port=%d cmd=[%s]\n", host, port, o->cmd ? o->cmd : "");
    sock_tcp_opts so{};
    so.connect_timeout = 2000;
    so.buf_size = 10240;
    errp e{};
    os_socket s = sock_tcp_connect(host, port, &so, &e);
    if (!s) {
        log_error("sock_connect %s:%u error: %s\n", host, static_cast<unsigned>(port), e.msg);
        fprintf(stderr, "error: cannot connect to %s:%d\n", host, port);
        return -1;
    }
    net_conn nc{};
    nc.type = NET_SOCK_TYPE;
    nc.handle = s;
    nc.timeout = o->timeout_ms ? o->timeout_ms : 60000;
    return debug_shell_exec_loop(&nc, o);
}

int32_t dbgcli_exec_cmd(const char *url, const char *cmd, char *reply, size_t size)
{
    if (!url) return -1;
    std::string u = url;
    dbgcli_opts o{};
    o.prompt = "yxd>";
    o.cmd = cmd;
    o.reply = reply;
    o.reply_size = size;
    o.line_editor = 1;
    o.timeout_ms = g_timeout.load();
    if (u.rfind("tcp://", 0) == 0) {
        std::string rest = u.substr(6), user, pass;
        size_t at = rest.rfind('@');
        if (at != std::string::npos) {
            std::string cred = rest.substr(0, at);
            rest = rest.substr(at + 1);
            size_t c = cred.find(':');
            user = cred.substr(0, c);
            pass = c == std::string::npos ? "" : cred.substr(c + 1);
        }
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            log_error("url_parse error\n");
            return -1;
        }
        std::string host = rest.substr(0, colon);
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        char luser[128] = "", lpass[128] = "";
        if (at == std::string::npos) {
            if (dbg_login_pair_proc p = g_login.load()) p(luser, sizeof luser, lpass, sizeof lpass);
            user = luser;
            pass = lpass;
        }
        o.user = user.c_str();
        o.pass = pass.c_str();
        int32_t r = debug_shell_connet_exec_cmd(host.c_str(), atoi(rest.c_str() + colon + 1), &o);
        std::fill(pass.begin(), pass.end(), '\0');
        memset(lpass, 0, sizeof lpass);
        return r;
    }
    if (u.rfind("pipe://", 0) == 0) {
        std::string name;
        for (char c : u.substr(7))
            if (c != '/' && c != '\\') name += c;
        if (name.rfind(".", 0) == 0) name = name.substr(1);
        os_name_pipe_cli *cli = os_name_pipe_cli_open(name.c_str());
        if (!cli) {
            log_error("os_name_pipe_cli_open [%s] error: \n", name.c_str());
            fprintf(stderr, "error: cannot open the debug pipe [%s]\n", name.c_str());
            return -1;
        }
        while (flock(cli->write_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        net_conn nc{};
        nc.type = NET_PIPE_CLI_TYPE;
        nc.handle = reinterpret_cast<intptr_t>(cli);
        nc.timeout = o.timeout_ms ? o.timeout_ms : 60000;
        int32_t r = debug_shell_exec_loop(&nc, &o);
        os_name_pipe_cli_close(cli);
        return r;
    }
    log_error("not supprot [%s]\n", url);
    return -1;
}

int32_t dbgcli_exec_local(const char *pipe_name, int32_t port, const char *cmd)
{
    char url[512];
    if (pipe_name && pipe_name[0]) {
        snprintf(url, sizeof url, "pipe://./%s", pipe_name);
    } else if (port > 0) {
        snprintf(url, sizeof url, "tcp://127.0.0.1:%d", port);
    } else {
        fprintf(stderr, "\033[31merror: No debugging interface defined\033[0m\n");
        return -1;
    }
    return dbgcli_exec_cmd(url, cmd, nullptr, 0);
}
