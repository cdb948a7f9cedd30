// Request frames, replies and dispatch: a python3 client (the wire module of
// this folder) against a loop that stands in for the session thread, on
// loopback; memory connections for the checks that count allocations.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "lib/libpack/wire_util.h"
#include "libpal/comm/verr.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_comm.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_init.h"
#include "libyxd/server/qd_ioctl.h"
#include "libyxd/server/qd_ioctl2.h"

using namespace wire_test;

namespace
{

// ---- stub handlers ----

std::mutex g_mu;
std::vector<std::string> g_seen; // what the parsing stubs saw

void seen(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_seen.push_back(s);
}

// init: logs in and answers.
int32_t stub_init(qd_ctx *ctx)
{
    ctx->authed = true;
    seen("init");
    srv_send_errno(ctx, 0, "");
    return 0;
}

// open: a strict parse of path and flags; no reply when it fails.
int32_t stub_open(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING},
                                         {"flags", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[2];
    if (qd_req_parse(ctx, pol, 2, tb) < 0) {
        seen("parse failed");
        return -1;
    }
    seen(std::string("open ") + blobmsg_get_string(tb[0]) + " " +
         std::to_string(blobmsg_get_u32(tb[1])));
    srv_reply_reset(ctx, 0, "");
    blobmsg_add_string(&ctx->reply, "path", blobmsg_get_string(tb[0]));
    srv_send_reply(ctx);
    return 0;
}

// stat2: reports the payload length it was handed and the buffer's size.
int32_t stub_len(qd_ctx *ctx)
{
    blob_attr *tb[1];
    static const blobmsg_policy pol[] = {{"x", 0}};
    blobmsg_parse_lax(pol, 1, tb, qd_req_data(ctx), qd_req_len(ctx));
    seen("len " + std::to_string(qd_req_len(ctx)));
    srv_reply_reset(ctx, 0, "");
    blobmsg_add_u32(&ctx->reply, "len", static_cast<uint32_t>(qd_req_len(ctx)));
    blobmsg_add_u64(&ctx->reply, "cap", ctx->recv_cap);
    srv_send_reply(ctx);
    return 0;
}

// read: a reply with "len" bytes of data, reserved and filled in place.
int32_t stub_read(qd_ctx *ctx)
{
    static const blobmsg_policy pol[] = {{"len", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[1];
    if (qd_req_parse(ctx, pol, 1, tb) < 0) return -1;
    uint32_t n = blobmsg_get_u32(tb[0]);
    srv_reply_reset(ctx, 0, "");
    void *v;
    blob_attr *a = blobmsg_alloc_binary_buffer(&ctx->reply, "data", n + 16, &v);
    if (!a) return -1;
    memset(v, 'r', n);
    blobmsg_fix_binary_len(&ctx->reply, a, n);
    seen("read " + std::to_string(n) + " sent " + std::to_string(srv_send_reply(ctx)));
    return 0;
}

// ioctl: hands the connection to a shell.
int32_t stub_shell(qd_ctx *ctx)
{
    ctx->shell_mode = true;
    seen("shell");
    return 0;
}

struct stubs {
    std::vector<std::pair<int32_t, srv_cmd_fn>> saved;
    stubs()
    {
        // The pread row is left without a handler.
        const std::pair<int32_t, srv_cmd_fn> mine[] = {
            {YXD_REQ_INIT, stub_init}, {YXD_REQ_OPEN, stub_open},   {YXD_REQ_STAT2, stub_len},
            {YXD_REQ_READ, stub_read}, {YXD_REQ_IOCTL, stub_shell}, {YXD_REQ_PREAD, nullptr}};
        for (const auto &[code, fn] : mine)
            saved.emplace_back(code, srv_cmd_set_handler(code, fn));
        std::lock_guard<std::mutex> g(g_mu);
        g_seen.clear();
    }
    ~stubs()
    {
        for (const auto &[code, fn] : saved)
            srv_cmd_set_handler(code, fn);
    }
    static std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> g(g_mu);
        return g_seen;
    }
};

// ---- the loop that stands in for the session thread ----

struct conn_result {
    std::vector<int32_t> recv; // every receive result
    uint64_t reply_count = 0;
    bool free_on_exit = false;
    bool dispatch_ended = false; // the dispatch ended the session
    std::vector<size_t> caps;    // receive buffer size after each frame
};

int32_t serve(qd_ctx *ctx, conn_result *res)
{
    for (int i = 0; i < 1000; ++i) {
        int32_t code = 0;
        int32_t r = srv_recv_request(ctx, &code);
        res->recv.push_back(r);
        if (r == SRV_RECV_TIMEOUT) continue;
        if (r != SRV_RECV_OK) return r;
        res->caps.push_back(ctx->recv_cap);
        if (srv_dispatch(ctx, code)) {
            res->dispatch_ended = true;
            return 0;
        }
    }
    return -1;
}

class loop_server
{
  public:
    // Serves `conns` connections one after the other.
    loop_server(int conns, int32_t timeout_ms, int sndbuf = 0)
    {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&a), l), 0);
        EXPECT_EQ(listen(lfd_, 8), 0);
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        th_ = std::thread([=, this] {
            for (int i = 0; i < conns; ++i) {
                pollfd p{lfd_, POLLIN, 0};
                if (poll(&p, 1, 30000) <= 0) break;
                int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                if (sndbuf) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
                qd_ctx *ctx = qd_ctx_new();
                ctx->nc.type = NET_SOCK_TYPE;
                ctx->nc.handle = fd + 1;
                ctx->nc.timeout = timeout_ms;
                snprintf(ctx->ip, sizeof ctx->ip, "127.0.0.1");
                ctx->free_on_exit = false;
                conn_result res;
                serve(ctx, &res);
                res.reply_count = ctx->reply_count;
                res.free_on_exit = ctx->free_on_exit;
                qd_ctx_free(ctx);
                std::lock_guard<std::mutex> g(mu_);
                results_.push_back(res);
            }
        });
    }
    ~loop_server()
    {
        if (th_.joinable()) th_.join();
        close(lfd_);
    }
    std::vector<conn_result> results()
    {
        if (th_.joinable()) th_.join();
        return results_;
    }
    int port = 0;

  private:
    int lfd_;
    std::thread th_;
    std::mutex mu_;
    std::vector<conn_result> results_;
};

// A python3 client: `body` runs with s connected, w the wire module and the
// helpers req(code, fields) and reply() -> dict of fields or None.
std::string client(int port, const std::string &body, const temp_dir &dir)
{
    std::string script =
        "import socket, struct, time\nimport yxd_wire as w\n"
        "s = socket.create_connection(('127.0.0.1', " +
        std::to_string(port) +
        "))\n"
        "def req(code, fields): s.sendall(w.request(code, w.message(fields)))\n"
        "def reply(names=('errno', 'errno_str')):\n"
        "    h, m = w.read_reply(s)\n"
        "    if m is None: return 'closed %d' % len(h)\n"
        "    f = w.reply_fields(m, list(names))\n"
        "    out = [h[:4].hex()]\n"
        "    for n in names:\n"
        "        a = f[n]\n"
        "        if a is None: out.append(n + '=None')\n"
        "        elif a.type == w.INT32: out.append('%s=%d' % (n, struct.unpack('>i', "
        "w.value(a))[0]))\n"
        "        elif a.type == w.INT64: out.append('%s=%d' % (n, w.get_u64(a)))\n"
        "        elif a.type == w.STRING: out.append('%s=%s' % (n, w.get_string(a)))\n"
        "        else: out.append('%s:%d' % (n, len(w.value(a))))\n"
        "    return ' '.join(out)\n"
        "def closed():\n"
        "    s.settimeout(20)\n"
        "    try: d = s.recv(1)\n"
        "    except Exception as e: return 'error'\n"
        "    return 'eof' if d == b'' else 'data'\n" +
        body;
    return run_py(script, dir);
}

bool has_line(const log_capture &log, const std::string &text)
{
    for (const auto &l : log.lines())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

// ---- frames ----

TEST(qd_comm, frames_from_a_python_client)
{
    stubs st;
    log_capture log;
    temp_dir dir;
    loop_server srv(6, 300);

    // 1: a well-formed request before login (init), then one that parses.
    std::string out = client(srv.port,
                             "req(1, [])\nprint(reply())\n"
                             "req(10, [w.string('path', '/tmp/a'), w.u32('flags', 3)])\n"
                             "print(reply(('errno', 'errno_str', 'path')))\n",
                             dir);
    EXPECT_EQ(out, "595802ff errno=0 errno_str=\n595802ff errno=0 errno_str= path=/tmp/a\n");

    // 2: bad magic ends the connection without a reply.
    out = client(srv.port, "s.sendall(b'YA\\x01\\x01' + bytes(4))\nprint(closed())\n", dir);
    EXPECT_EQ(out, "eof\n");

    // 3: silence within the read timeout gives 3, and the session goes on.
    out = client(srv.port, "time.sleep(1.5)\nreq(1, [])\nprint(reply())\ns.close()\n", dir);
    EXPECT_EQ(out, "595802ff errno=0 errno_str=\n");

    // 4: five bytes and silence give 8 once the timeout expires.
    out = client(srv.port, "s.sendall(b'YX\\x01\\x01\\x02')\nprint(closed())\n", dir);
    EXPECT_EQ(out, "eof\n");

    // 5: root lengths 1 to 3 carry no body; the parse sees 0 bytes. A large
    // frame gets a new buffer that a later small frame reuses.
    out = client(srv.port,
                 "req(1, [])\nreply()\n"
                 "for n in (1, 2, 3):\n"
                 "    s.sendall(b'YX\\x01\\x07' + struct.pack('>I', 0x02000000 | n))\n"
                 "    print(reply(('errno', 'len')))\n"
                 "req(7, [w.binary('x', bytes(3 << 20))])\n"
                 "print(reply(('len', 'cap')))\n"
                 "req(7, [w.u32('x', 1)])\n"
                 "print(reply(('len', 'cap')))\n",
                 dir);
    size_t big = 4 + 4 + (3 << 20); // root payload: one field "x"
    EXPECT_EQ(out, "595802ff errno=0 len=0\n595802ff errno=0 len=0\n595802ff errno=0 len=0\n"
                   "595802ff len=" +
                       std::to_string(big) + " cap=" + std::to_string(big + 8) +
                       "\n595802ff len=12 cap=" + std::to_string(big + 8) + "\n");

    // 6: a failed strict parse gets no reply; the session goes on.
    out = client(srv.port,
                 "req(1, [])\nreply()\n"
                 "req(10, [w.string('path', '/x')])\n"
                 "req(10, [w.string('path', '/y'), w.u32('flags', 1)])\n"
                 "print(reply(('errno', 'path')))\n",
                 dir);
    EXPECT_EQ(out, "595802ff errno=0 path=/y\n");

    auto res = srv.results();
    ASSERT_EQ(res.size(), 6u);
    EXPECT_EQ(res[0].recv.back(), SRV_RECV_READ_ERROR);
    EXPECT_EQ(res[0].reply_count, 2u);
    EXPECT_EQ(res[1].recv, std::vector<int32_t>{SRV_RECV_BAD_MAGIC});
    EXPECT_EQ(res[1].reply_count, 0u);
    EXPECT_EQ(res[2].recv.front(), SRV_RECV_TIMEOUT);
    EXPECT_EQ(res[3].recv, std::vector<int32_t>{SRV_RECV_BAD_LEN});
    EXPECT_EQ(res[3].reply_count, 0u);
    EXPECT_EQ(res[4].reply_count, 6u);
    EXPECT_EQ(res[4].caps.back(), big + 8);
    EXPECT_EQ(res[5].reply_count, 2u);
    EXPECT_TRUE(has_line(log, "magic error 59 41"));
    EXPECT_TRUE(has_line(log, "net_read head len=5 need=8"));
    auto s = stubs::log();
    EXPECT_NE(std::find(s.begin(), s.end(), "open /tmp/a 3"), s.end());
    EXPECT_NE(std::find(s.begin(), s.end(), "parse failed"), s.end());
    EXPECT_EQ(std::count(s.begin(), s.end(), "len 0"), 3);
}

TEST(qd_comm, a_slow_reader_loses_its_connection)
{
    stubs st;
    temp_dir dir;
    loop_server srv(1, 500, 16384);
    // The client reads a little of a 4 MiB reply, stops, then asks again:
    // it must see the end of the stream, never a second reply after a cut one.
    std::string out = client(srv.port,
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)\n"
                             "req(1, [])\nreply()\n"
                             "req(12, [w.u32('len', 4 << 20)])\n"
                             "got = w.recv_exact(s, 65536)\n"
                             "time.sleep(2.5)\n"
                             "try: req(12, [w.u32('len', 10)])\n"
                             "except Exception: pass\n"
                             "s.settimeout(20)\n"
                             "rest = b''\n"
                             "while True:\n"
                             "    try: d = s.recv(1 << 20)\n"
                             "    except Exception: break\n"
                             "    if not d: break\n"
                             "    rest += d\n"
                             "total = len(got) + len(rest)\n"
                             "print('cut' if total < (4 << 20) else 'whole', "
                             "(got + rest).count(b'YX\\x02\\xff'))\n",
                             dir);
    EXPECT_EQ(out, "cut 1\n");
    auto res = srv.results();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_TRUE(res[0].dispatch_ended);
    EXPECT_EQ(res[0].reply_count, 2u);
    auto s = stubs::log();
    EXPECT_NE(std::find(s.begin(), s.end(), "read 4194304 sent 1"), s.end());
}

// ---- dispatch ----

TEST(qd_comm, dispatch_gate_unknown_codes_exit_and_shell)
{
    stubs st;
    log_capture log;
    temp_dir dir;
    loop_server srv(6, 2000);

    // stat before login: no reply byte, the session ends, freed at its end.
    EXPECT_EQ(client(srv.port, "req(6, [])\nprint(closed())\n", dir), "eof\n");
    // A code before login that is not in the table is logged by number.
    EXPECT_EQ(client(srv.port, "req(200, [])\nprint(closed())\n", dir), "eof\n");
    // After login: code 200 gets errno 1; the next request is served.
    EXPECT_EQ(client(srv.port,
                     "req(1, [])\nreply()\nreq(200, [])\nprint(reply())\n"
                     "req(10, [w.string('path', '/p'), w.u32('flags', 0)])\n"
                     "print(reply(('errno', 'path')))\n",
                     dir),
              "595802ff errno=1 errno_str=unsupported commands, please upgrade yxd to the "
              "latest version\n595802ff errno=0 path=/p\n");
    // A row without a handler answers the same way.
    EXPECT_EQ(client(srv.port, "req(1, [])\nreply()\nreq(29, [])\nprint(reply())\n", dir),
              "595802ff errno=1 errno_str=unsupported commands, please upgrade yxd to the "
              "latest version\n");
    // exit: no reply, the connection closes.
    EXPECT_EQ(client(srv.port, "req(1, [])\nreply()\nreq(2, [])\nprint(closed())\n", dir), "eof\n");
    // A handler that hands the connection to a shell ends the loop.
    EXPECT_EQ(client(srv.port, "req(1, [])\nreply()\nreq(20, [])\nprint(closed())\n", dir),
              "eof\n");

    auto res = srv.results();
    ASSERT_EQ(res.size(), 6u);
    for (int i : {0, 1, 4, 5})
        EXPECT_TRUE(res[i].dispatch_ended) << i;
    EXPECT_EQ(res[0].reply_count, 0u);
    EXPECT_TRUE(res[0].free_on_exit);
    EXPECT_TRUE(res[1].free_on_exit);
    EXPECT_EQ(res[2].reply_count, 3u);
    EXPECT_FALSE(res[2].dispatch_ended);
    EXPECT_EQ(res[4].reply_count, 1u);
    EXPECT_TRUE(res[4].free_on_exit);
    EXPECT_FALSE(res[5].free_on_exit);
    EXPECT_TRUE(has_line(log, "ip=127.0.0.1 cmd=stat error: need to be certified first"));
    EXPECT_TRUE(has_line(log, "ip=127.0.0.1 cmd=200 error: need to be certified first"));
    EXPECT_TRUE(has_line(log, "unsupported code = 200"));
    EXPECT_TRUE(has_line(log, "cmd exit..."));
    EXPECT_TRUE(has_line(log, "shell_mode exit"));
}

TEST(qd_comm, request_table)
{
    const std::pair<const char *, int32_t> want[] = {
        {"pread", 29},    {"read", 12},    {"pwrite", 30},  {"write", 13},     {"pwritx", 50},
        {"readdir2", 44}, {"readdir", 42}, {"finfo", 19},   {"fstat", 21},     {"stat", 6},
        {"stat2", 7},     {"lstat2", 28},  {"ioctl", 20},   {"ioctl2", 8},     {"open", 10},
        {"open2", 25},    {"wopen", 24},   {"close", 11},   {"opendir", 41},   {"opendir2", 45},
        {"closedir", 43}, {"seek", 15},    {"fsync", 14},   {"ftruncate", 16}, {"fstat2", 26},
        {"lsetxattr", 9}, {"futime", 22},  {"futime2", 27}, {"flock", 23},     {"info", 4},
        {"statfs", 5},    {"lsblk", 3},    {"init", 1},     {"init2", 90},     {"init3", 91},
        {"exit", 2},
    };
    ASSERT_EQ(std::size(want), size_t(SRV_CMD_COUNT));
    // Every row has its handler as built: none is filled in later.
    for (int i = 0; i < SRV_CMD_COUNT; ++i) {
        EXPECT_STREQ(srv_cmd_table[i].name, want[i].first);
        EXPECT_EQ(srv_cmd_table[i].code, want[i].second);
        EXPECT_NE(srv_cmd_table[i].handler, nullptr) << want[i].first;
    }
    EXPECT_EQ(srv_cmd_table[SRV_CMD_COUNT].code, -1);
    EXPECT_EQ(srv_cmd_find(200), nullptr);
    EXPECT_STREQ(srv_cmd_find(YXD_REQ_EXIT)->name, "exit");
}

// ---- memory connections: sizes and allocations ----

struct mem_session {
    qd_ctx *ctx = qd_ctx_new();
    mem_session()
    {
        errp e{};
        EXPECT_EQ(net_open3(&ctx->nc, "net://mem", nullptr, &e), 0);
    }
    ~mem_session() { qd_ctx_free(ctx); }
    void feed(const bytes &b) { net_write(&ctx->nc, b.data(), b.size()); }
    bytes drain()
    {
        bytes out(1 << 16);
        int32_t n = net_read(&ctx->nc, out.data(), out.size());
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
};

bytes frame(uint8_t code, uint32_t root_word, const bytes &body = {})
{
    bytes b{'Y', 'X', 1, code};
    put32(b, root_word);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(qd_comm, prelogin_cap_and_buffer_sizes)
{
    log_capture log;
    // Before login a root length past the cap ends the session, with no
    // allocation; after login the same frame is read.
    for (uint32_t len : {0xfffdu, 0x10000u, 0xffffffu}) {
        mem_session m;
        m.feed(frame(YXD_REQ_INIT, 0x02000000 | len));
        size_t cap = m.ctx->recv_cap;
        int32_t code;
        alloc_fail f;
        EXPECT_EQ(srv_recv_request(m.ctx, &code), SRV_RECV_BAD_LEN);
        EXPECT_EQ(f.calls(), 0u);
        EXPECT_EQ(m.ctx->recv_cap, cap);
    }
    {
        mem_session m;
        m.feed(frame(YXD_REQ_INIT, 0x02000000 | 0xfffc, bytes(0xfffc - 4, 0)));
        int32_t code;
        EXPECT_EQ(srv_recv_request(m.ctx, &code), SRV_RECV_OK);
        EXPECT_EQ(code, YXD_REQ_INIT);
        EXPECT_EQ(qd_req_len(m.ctx), 0xfffcu - 4);
    }
    {
        mem_session m;
        m.ctx->authed = true;
        bytes body(0x200000 - 4, 0);
        m.feed(frame(YXD_REQ_STAT2, 0x02000000 | 0x200000, body));
        int32_t code;
        EXPECT_EQ(srv_recv_request(m.ctx, &code), SRV_RECV_OK);
        EXPECT_EQ(m.ctx->recv_cap, 0x200004u);
        // No memory for a larger frame: 5, and the old buffer stays.
        mem_session m2;
        m2.ctx->authed = true;
        m2.feed(frame(YXD_REQ_STAT2, 0x02000000 | 0x300000, body));
        alloc_fail f(1, true);
        EXPECT_EQ(srv_recv_request(m2.ctx, &code), SRV_RECV_NO_MEMORY);
        EXPECT_EQ(m2.ctx->recv_cap, QD_RECV_BUF_SIZE);
        EXPECT_TRUE(m2.ctx->recv_buf);
    }
    EXPECT_TRUE(has_line(log, "malloc 3145732 failed"));
    {
        // L = 0 is refused; a short body gives 8 and leaves no message.
        mem_session m;
        int32_t code;
        m.feed(frame(YXD_REQ_INIT, 0x02000000));
        EXPECT_EQ(srv_recv_request(m.ctx, &code), SRV_RECV_BAD_LEN);
        mem_session m2;
        m2.feed(frame(YXD_REQ_INIT, 0x02000000 | 40, bytes(10, 0)));
        EXPECT_EQ(srv_recv_request(m2.ctx, &code), SRV_RECV_BAD_LEN);
        EXPECT_EQ(qd_req_len(m2.ctx), 0u);
        EXPECT_EQ(srv_recv_request(m2.ctx, &code), SRV_RECV_TIMEOUT);
    }
    EXPECT_TRUE(has_line(log, "recv_len=0 < 4"));
    EXPECT_TRUE(has_line(log, "net_read len=10 need=36"));
}

TEST(qd_comm, replies_on_a_memory_connection)
{
    log_capture log;
    mem_session m;
    int32_t code;
    m.feed(frame(YXD_REQ_INIT, 0x02000004));
    ASSERT_EQ(srv_recv_request(m.ctx, &code), SRV_RECV_OK);
    EXPECT_EQ(m.ctx->cli_ver, 1);
    ASSERT_EQ(srv_send_errno(m.ctx, VERR_FILE_NOT_FOUND, "File not found."), 0);
    bytes r = m.drain();
    // Head, then the reply message that python's module builds the same way.
    temp_dir dir;
    std::string py = run_py("import yxd_wire as w\nprint((b'YX\\x02\\xff' + w.message([w.u32("
                            "'errno', -102), w.string('errno_str', 'File not found.')])).hex())\n",
                            dir);
    EXPECT_EQ(hex(r) + "\n", py);
    // A root that is not the reply buffer goes out the same way.
    blob_buf other{};
    blob_buffer_reset(&other, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u32(&other, "errno", 0);
    m.feed(frame(YXD_REQ_INIT, 0x02000004));
    ASSERT_EQ(srv_recv_request(m.ctx, &code), SRV_RECV_OK);
    ASSERT_EQ(yxd_send_request(m.ctx, blob_buffer_root(&other), blob_buffer_len(&other)), 0);
    r = m.drain();
    EXPECT_EQ(hex(r), "595802ff" + hex(other.buf, blob_buffer_len(&other)));
    blob_buffer_release(&other);
    EXPECT_EQ(yxd_send_request(m.ctx, blob_buffer_root(&m.ctx->reply), 3), 8);
    EXPECT_EQ(m.ctx->reply_count, 3u);
    EXPECT_TRUE(has_line(log, "reqest need len >= 4 [len=3]"));
}

// The login and ioctl handlers, given a body they cannot parse (their
// own fields missing), send nothing and answer a negative result, as
// every handler does; the session goes on.
TEST(qd_comm, handlers_send_nothing_for_a_body_they_cannot_parse)
{
    log_capture log;
    const std::pair<int32_t, srv_cmd_fn> rows[] = {{YXD_REQ_INIT, srv_init},
                                                   {YXD_REQ_INIT2, srv_init2},
                                                   {YXD_REQ_INIT3, srv_init3},
                                                   {YXD_REQ_IOCTL, srv_ioctl},
                                                   {YXD_REQ_IOCTL2, srv_ioctl2}};
    for (const auto &[code, fn] : rows) {
        SCOPED_TRACE(code);
        mem_session m;
        m.ctx->authed = code != YXD_REQ_INIT && code != YXD_REQ_INIT2 && code != YXD_REQ_INIT3;
        blob_buf b{};
        blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE);
        ASSERT_EQ(blobmsg_add_u64(&b, "fd", 0), 0);
        ASSERT_EQ(blobmsg_add_u32(&b, "cmd", YXD_IOCTL2_GET_CRC32), 0);
        const auto *root = reinterpret_cast<const uint8_t *>(blob_buffer_root(&b));
        bytes f{'Y', 'X', 1, static_cast<uint8_t>(code)};
        f.insert(f.end(), root, root + blob_buffer_len(&b));
        blob_buffer_release(&b);
        m.feed(f);
        int32_t got = 0;
        ASSERT_EQ(srv_recv_request(m.ctx, &got), SRV_RECV_OK);
        ASSERT_EQ(got, code);
        EXPECT_LT(fn(m.ctx), 0);
        EXPECT_EQ(m.ctx->reply_count, 0u);
    }
}

// The path step of the handlers: a text of up to 4,095 bytes is taken
// whole, a longer one refused as too long with nothing taken, whatever
// follows it in the attribute.
TEST(qd_comm, path_step_takes_a_path_whole_or_refuses_it_as_too_long)
{
    qd_ctx *ctx = qd_ctx_new();
    ASSERT_NE(ctx, nullptr);
    for (size_t n : {size_t(0), size_t(1), QD_PATH_SIZE - 1, QD_PATH_SIZE, QD_PATH_SIZE + 15,
                     size_t(70000)}) {
        SCOPED_TRACE(n);
        std::string text = "/" + std::string(n ? n - 1 : 0, 'a');
        if (n == 0) text.clear();
        blob_buf b{};
        blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE);
        ASSERT_EQ(blobmsg_add_string(&b, "path", text.c_str()), 0);
        const blobmsg_policy pol[] = {{"path", BLOBMSG_TYPE_STRING}};
        blob_attr *tb[1] = {};
        blob_attr *root = blob_buffer_root(&b);
        ASSERT_GE(blobmsg_parse(pol, 1, tb, blob_data(root), blob_len(root)), 0);
        ASSERT_NE(tb[0], nullptr);
        qd_req_path p;
        memset(p.text, 'x', sizeof p.text);
        errp e;
        errp_reset(&e);
        bool fits = n < QD_PATH_SIZE;
        EXPECT_EQ(qd_req_path_take(ctx, tb[0], QD_PATH_UNCHECKED, &p, &e), fits);
        EXPECT_EQ(qd_path_fits(text.c_str(), &e), fits);
        if (fits) {
            EXPECT_EQ(std::string(p.text), text);
            EXPECT_EQ(e.code, 0);
        } else {
            EXPECT_EQ(p.text[0], 0);
            EXPECT_EQ(e.code, VERR_FILENAME_TOO_LONG);
            EXPECT_STREQ(errp_str(&e), "The filename or extension is too long.");
        }
        blob_buffer_release(&b);
    }
    qd_ctx_free(ctx);
}

} // namespace
