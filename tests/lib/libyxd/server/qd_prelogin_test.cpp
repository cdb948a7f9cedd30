// The wait before login: connections handed to the pre-login loop by the
// address they come from (socket pairs stand in for accepted connections),
// the cap counted from the hand-in, the rules that end a wait, a TLS client
// that leaves before its handshake, and the requests before login answered
// by the loop's workers, the connection waiting again after each answer.
#include "libyxd/server/qd_prelogin.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpack/msg/blobmsg.h"
#include "libpack/msg/yx_frame.h"
#include "libpal/basic/clock.h"
#include "libpal/os/os_thread.h"
#include "libyxd/proto/yxd_proto.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_server.h"
#include "libssl/ssl_wrap.h"
#include "lib/libyxd/yxd_env.h"

namespace
{

// The head of a login request with an empty message.
const char WHOLE_INIT[] = "YX\x01\x01\x02\x00\x00\x04";
constexpr const char BUSY[] = "too many connected, please try later ";
// How long a test waits for the loop to get somewhere at most.
constexpr uint64_t PATIENCE_MS = 10000;

// A pool and a running loop of cap waiting connections, stopped at the end.
struct loop {
    std::vector<int> peers; // the client ends
    explicit loop(uint32_t cap, int32_t max_clients = 0, int32_t read_timeout = 10000,
                  ssl_srv_conf *tls = nullptr)
    {
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
        g_qd_conf.max_clients = max_clients;
        g_qd_conf.read_timeout = read_timeout;
        EXPECT_EQ(ctx_init(), 0);
        EXPECT_EQ(prelogin_start(tls, cap), 0);
    }
    ~loop()
    {
        prelogin_stop();
        ctx_exit();
        for (int fd : peers)
            close(fd);
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
    }
    // A new connection from ip (on the yxps listener with tls), sending
    // what first (and then ending its side, with gone); its client end.
    int connect(const char *ip, const std::string &first = "", bool tls = false, bool gone = false)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        timeval tv{PATIENCE_MS / 1000, 0};
        setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        // An accepted socket does not block.
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
        if (!first.empty())
            EXPECT_EQ(send(sv[1], first.data(), first.size(), 0), (ssize_t)first.size());
        if (gone) shutdown(sv[1], SHUT_WR);
        prelogin_add(sv[0] + 1, ip, tls);
        peers.push_back(sv[1]);
        server_end[sv[1]] = sv[0];
        return sv[1];
    }
    // Whether the server has read all that the client end peer sent (its
    // end still open): until then, those bytes are the server's turn.
    bool read_by_server(int peer)
    {
        int left = -1;
        return ioctl(server_end.at(peer), FIONREAD, &left) == 0 && left == 0;
    }
    std::map<int, int> server_end; // client end -> the server's
};

// Waits until cond holds (or the patience ends); whether it held.
template <class F> bool eventually(F cond)
{
    uint64_t end = os_clock_ms() + PATIENCE_MS;
    while (!cond()) {
        if (os_clock_ms() >= end) return false;
        os_sleep_ms(2);
    }
    return true;
}

// What the server sent on fd until it closed the connection (or the
// patience ended), and whether it closed it (a close that left the
// client's bytes unread resets the connection).
std::string until_closed(int fd, bool *closed = nullptr)
{
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = recv(fd, b, sizeof(b), 0)) > 0)
        got.append(b, (size_t)n);
    if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
    return got;
}

// A whole login request with a password that fails.
std::string login_request()
{
    blob_buf b{};
    std::string out;
    if (blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE) == 0 &&
        blobmsg_add_string(&b, "user", "nobody") == 0 &&
        blobmsg_add_string(&b, "passwd", "wrong") == 0) {
        auto *p = reinterpret_cast<uint8_t *>(blob_buffer_root(&b)) - YX_FRAME_ROOT_WORD;
        yx_frame_put_prefix(p, 1, YXD_REQ_INIT);
        out.assign(reinterpret_cast<char *>(p), blob_buffer_len(&b) + YX_FRAME_ROOT_WORD);
    }
    blob_buffer_release(&b);
    return out;
}

bool still_open(int fd)
{
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// Descriptors of this process.
int open_fds()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}

int threads_now()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return atoi(line.c_str() + 8);
    return -1;
}

// A server's TLS configuration on a key and certificate openssl makes.
struct tls_server {
    tmp_dir d;
    ssl_srv_conf *conf = nullptr;
    tls_server()
    {
        std::string key = d.file("k.pem"), crt = d.file("c.pem");
        yxd_test::run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + crt +
                      " -days 2 -subj /CN=localhost 2>/dev/null");
        conf = ssl_srv_conf_new(crt.c_str(), key.c_str());
    }
    ~tls_server() { ssl_srv_conf_free(conf); }
};

// The first flight of a TLS client: its ClientHello.
std::string client_hello()
{
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    SSL *s = SSL_new(c);
    BIO *in = BIO_new(BIO_s_mem()), *out = BIO_new(BIO_s_mem());
    SSL_set_bio(s, in, out);
    SSL_set_connect_state(s);
    (void)SSL_do_handshake(s);
    std::string hello;
    char b[4096];
    int n;
    while ((n = BIO_read(out, b, sizeof(b))) > 0)
        hello.append(b, (size_t)n);
    SSL_free(s);
    SSL_CTX_free(c);
    return hello;
}

} // namespace

// The waiting cap: the connection longest without progress gives way, told
// why; a lone byte is no progress; the others, and the newcomer, wait on.
TEST(qd_prelogin, at_the_cap_the_longest_without_progress_gives_way)
{
    log_capture cap;
    loop l(4);
    int a1 = l.connect("10.0.0.1");
    os_sleep_ms(5);
    int a2 = l.connect("10.0.0.1", "YX");
    os_sleep_ms(5);
    int a3 = l.connect("10.0.0.2");
    os_sleep_ms(5);
    int b1 = l.connect("10.0.0.3");
    // As the listener does, a newcomer comes once one may give way for it.
    ASSERT_TRUE(eventually([] { return prelogin_waiting() == 4 && prelogin_has_room(); }));
    int c1 = l.connect("10.0.0.4");
    bool closed = false;
    std::string got = until_closed(a1, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(got.find(std::string(BUSY) + "[max_waiting=4]"), std::string::npos) << got;
    EXPECT_TRUE(cap.contains("cli_ip=[10.0.0.1] error: too many connected, please try later "
                             "[max_waiting=4]"));
    ASSERT_TRUE(eventually([] { return prelogin_waiting() == 4; }));
    for (int fd : {a2, a3, b1, c1})
        EXPECT_TRUE(still_open(fd));
    ASSERT_TRUE(eventually([] { return prelogin_has_room(); }));
    // The bytes of a first request begun moved nothing: that one goes next
    // (once the server has read them; unread, they are the server's turn).
    ASSERT_TRUE(eventually([&] { return l.read_by_server(a2); }));
    l.connect("10.0.0.5");
    EXPECT_TRUE(until_closed(a2).find("[max_waiting=4]") != std::string::npos);
    EXPECT_TRUE(still_open(a3));
}

// The login deadline and frames that no client logging in sends: such
// connections are closed without a session.
TEST(qd_prelogin, late_and_malformed_first_requests_are_closed)
{
    log_capture cap;
    loop l(64, 0, 300);
    struct row {
        const char *what;
        std::string first;
    } rows[] = {
        {"silent", ""},
        {"half a head", std::string(WHOLE_INIT, 5)},
        {"head, no body", std::string("YX\x01\x01\x02\x00\x00\x10", 8)},
        {"wrong magic", std::string("XY\x01\x01\x02\x00\x00\x04", 8)},
        {"zero length", std::string("YX\x01\x01\x02\x00\x00\x00", 8)},
        {"too long before login", std::string("YX\x01\x01\x02\x00\xff\xfd", 8)},
    };
    std::vector<int> fds;
    for (auto &r : rows)
        fds.push_back(l.connect("10.0.0.1", r.first));
    for (size_t i = 0; i < fds.size(); i++) {
        bool closed = false;
        EXPECT_EQ(until_closed(fds[i], &closed), "") << rows[i].what;
        EXPECT_TRUE(closed) << rows[i].what;
    }
    EXPECT_TRUE(eventually([] { return prelogin_waiting() == 0; }));
    EXPECT_EQ(ctx_get_census().waiting, 0u);
}

// A whole request goes to a session thread, which answers it; still not
// logged in, the connection waits in the loop again without a thread and
// its next request is answered the same way.
TEST(qd_prelogin, a_whole_request_is_answered_and_the_connection_waits_again)
{
    log_capture cap;
    loop l(64);
    uint32_t threads = qd_srv_thread_count();
    const std::string req = login_request();
    int fd = l.connect("10.0.0.1", req);
    for (int round = 0; round < 3; round++) {
        char head[8];
        ASSERT_EQ(recv(fd, head, sizeof(head), MSG_WAITALL), 8) << round;
        EXPECT_EQ(head[0], 'Y');
        EXPECT_TRUE(eventually([&] {
            return prelogin_waiting() == 1 && qd_srv_thread_count() == threads;
        })) << round;
        EXPECT_EQ(ctx_get_census().waiting, 1u);
        // What is left of the reply, then the next request.
        char rest[4096];
        (void)recv(fd, rest, sizeof(rest), MSG_DONTWAIT);
        ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
    }
    // A request split in pieces is whole only with its last byte.
    int split = l.connect("10.0.0.2", req.substr(0, 11));
    ASSERT_TRUE(eventually([] { return prelogin_waiting() == 2; }));
    os_sleep_ms(20);
    EXPECT_TRUE(still_open(split));
    ASSERT_EQ(send(split, req.data() + 11, req.size() - 11, 0), (ssize_t)(req.size() - 11));
    char head[8];
    EXPECT_EQ(recv(split, head, sizeof(head), MSG_WAITALL), 8);
}

// max_clients: a whole request that finds every place taken is refused
// with the limit's name, and no session is made for it.
TEST(qd_prelogin, a_request_that_finds_max_clients_logged_in_is_told_so)
{
    log_capture cap;
    loop l(64, 1);
    qd_ctx *in = ctx_alloc();
    ASSERT_NE(in, nullptr);
    strcpy(in->user, "u");
    in->conf = &g_qd_conf;
    ASSERT_EQ(ctx_login_admit(in), 0);
    int fd = l.connect("10.0.0.1", login_request());
    bool closed = false;
    std::string got = until_closed(fd, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(got.find(std::string(BUSY) + "[max_clients=1]"), std::string::npos) << got;
    EXPECT_EQ(ctx_get_census().waiting, 0u);
}

// A stop closes every waiting connection, new or handed back.
TEST(qd_prelogin, a_stop_closes_every_waiting_connection)
{
    log_capture cap;
    std::vector<int> fds;
    {
        loop l(64);
        fds.push_back(l.connect("10.0.0.1"));
        fds.push_back(l.connect("10.0.0.1", login_request()));
        char head[8];
        ASSERT_EQ(recv(fds[1], head, sizeof(head), MSG_WAITALL), 8);
        ASSERT_TRUE(eventually([] { return prelogin_waiting() == 2; }));
        prelogin_stop();
        EXPECT_EQ(prelogin_waiting(), 0u);
        ctx_exit();
        for (int fd : fds) {
            bool closed = false;
            until_closed(fd, &closed);
            EXPECT_TRUE(closed);
        }
        // A connection handed in after the stop is closed at once.
        int late = l.connect("10.0.0.1");
        bool closed = false;
        until_closed(late, &closed);
        EXPECT_TRUE(closed);
    }
}

// Every connection counts from its hand-in, not from when the loop takes
// it: a burst handed in as fast as the listener takes it (while there is
// room) never has more than the cap waiting, and never holds more
// descriptors than the cap and those given way and not yet closed. The
// newest stay; the oldest gave way.
TEST(qd_prelogin, a_burst_counts_against_the_cap_from_the_hand_in)
{
    log_capture cap;
    const uint32_t cap_n = 8;
    loop l(cap_n);
    const int base = open_fds();
    uint32_t most_waiting = 0;
    int most_held = 0;
    const int burst = 300;
    for (int i = 0; i < burst; i++) {
        ASSERT_TRUE(eventually([] { return prelogin_has_room(); }));
        l.connect("10.0.0.1");
        most_waiting = std::max(most_waiting, prelogin_waiting());
        // Ours: the client ends so far; the rest the loop's.
        most_held = std::max(most_held, open_fds() - base - (i + 1));
    }
    EXPECT_LE(most_waiting, cap_n);
    EXPECT_LE(most_held, (int)prelogin_held_most(cap_n));
    ASSERT_TRUE(eventually([&] { return open_fds() - base - burst == (int)cap_n; }));
    EXPECT_EQ(prelogin_waiting(), cap_n);
    for (int i = 0; i < burst; i++) {
        int fd = l.peers[(size_t)i];
        if (i < burst - (int)cap_n) {
            bool closed = false;
            until_closed(fd, &closed);
            EXPECT_TRUE(closed) << i;
        } else {
            EXPECT_TRUE(still_open(fd)) << i;
        }
    }
}

// A TLS client that ended its side before its handshake could end costs no
// handshake: its connection is closed without a byte of the server's. One
// that stays gets the server's answer.
TEST(qd_prelogin, a_tls_client_gone_after_its_hello_costs_no_handshake)
{
    log_capture cap;
    tls_server srv;
    ASSERT_NE(srv.conf, nullptr);
    loop l(64, 0, 10000, srv.conf);
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 5u);
    for (size_t cut : {hello.size(), hello.size() / 2, (size_t)1}) {
        int fd = l.connect("10.0.0.1", hello.substr(0, cut), true, true);
        bool closed = false;
        EXPECT_EQ(until_closed(fd, &closed), "") << cut;
        EXPECT_TRUE(closed) << cut;
    }
    int stays = l.connect("10.0.0.2", hello, true);
    char b[5];
    ASSERT_EQ(recv(stays, b, sizeof(b), MSG_WAITALL), 5);
    EXPECT_EQ(b[0], 0x16); // a handshake record
    EXPECT_TRUE(eventually([] { return prelogin_waiting() == 1; }));
}

// Prompt TLS clients beyond the cap, each logging in at once: every one is
// either answered or, having ended its handshake, told why it may not wait;
// none sees its connection end without a word. Each comes from an address
// of its own: clients that share one whose connections gave way lately,
// and none of which logged in, are a crowd's, and put off while the cap is
// pressed (qd_prelogin_policy's tests).
TEST(qd_prelogin, every_prompt_tls_client_is_answered_or_told)
{
    log_capture cap;
    tls_server srv;
    ASSERT_NE(srv.conf, nullptr);
    const uint32_t cap_n = 4;
    const int clients = 16;
    loop l(cap_n, 0, 10000, srv.conf);
    const std::string req = login_request();
    std::vector<std::string> got(clients);
    std::atomic<int> done{0};
    // The refusal log allows a few lines a second, in the whole process: a
    // second on, the earlier cases' refusals leave this case's logged.
    os_sleep_ms(1100);
    std::vector<std::thread> threads;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // Over loopback TCP, as a client's connection comes.
    int lsn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_len = sizeof(at);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr *>(&at), sizeof(at)), 0);
    ASSERT_EQ(listen(lsn, clients), 0);
    ASSERT_EQ(getsockname(lsn, reinterpret_cast<sockaddr *>(&at), &at_len), 0);
    for (int i = 0; i < clients; i++) {
        EXPECT_TRUE(eventually([] { return prelogin_has_room(); }));
        int sv[2] = {-1, socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (connect(sv[1], reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0 ||
            (sv[0] = accept4(lsn, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) < 0) {
            ADD_FAILURE() << "loopback connection " << i;
            close(sv[1]);
            break;
        }
        timeval tv{PATIENCE_MS / 1000, 0};
        setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        threads.emplace_back([&, i, fd = sv[1]] {
            SSL *s = SSL_new(ctx);
            SSL_set_fd(s, fd);
            if (SSL_connect(s) == 1 && SSL_write(s, req.data(), (int)req.size()) > 0) {
                char b[4096];
                int n;
                while (got[(size_t)i].size() < YX_FRAME_HEAD_SIZE &&
                       (n = SSL_read(s, b, sizeof(b))) > 0)
                    got[(size_t)i].append(b, (size_t)n);
            }
            // One that was answered stays until every one has its answer,
            // so that the cap stays full; one told why leaves.
            done++;
            for (int k = 0; k < 5000 && done.load() < clients &&
                            got[(size_t)i].find(BUSY) == std::string::npos;
                 k++)
                os_sleep_ms(2);
            SSL_free(s);
            close(fd);
        });
        // Prompt: its ClientHello comes with its accept.
        pollfd p{sv[0], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, (int)PATIENCE_MS), 1);
        prelogin_add(sv[0] + 1, ("10.0.1." + std::to_string(1 + i)).c_str(), true);
    }
    for (auto &t : threads)
        t.join();
    close(lsn);
    SSL_CTX_free(ctx);
    for (int i = 0; i < clients; i++) {
        EXPECT_GE(got[(size_t)i].size(), YX_FRAME_HEAD_SIZE) << i << ": closed without a word";
        EXPECT_EQ(got[(size_t)i].rfind("YX", 0), 0u) << i;
    }
    // Those answered gave way to the later ones once idle past the moment.
    EXPECT_TRUE(cap.contains("[max_waiting=4]"));
}

// A plain client that left after a whole request is still answered; one
// that left with less is closed without a word, and so is one that sent
// nothing.
TEST(qd_prelogin, a_plain_client_gone_is_answered_only_for_a_whole_request)
{
    log_capture cap;
    loop l(64);
    const std::string req = login_request();
    struct row {
        const char *what;
        std::string sent;
        bool answered;
    } rows[] = {
        {"a whole request", req, true},
        {"half a request", req.substr(0, req.size() / 2), false},
        {"half a head", req.substr(0, 5), false},
        {"nothing", "", false},
    };
    for (const auto &r : rows) {
        int fd = l.connect("10.0.0.1", r.sent, false, true);
        bool closed = false;
        std::string got = until_closed(fd, &closed);
        EXPECT_TRUE(closed) << r.what;
        EXPECT_EQ(got.size() >= YX_FRAME_HEAD_SIZE && got[0] == 'Y', r.answered)
            << r.what << ": " << got.size() << " bytes";
    }
    EXPECT_TRUE(eventually([] { return prelogin_waiting() == 0; }));
}

// Requests before login are answered by the loop's workers: many clients
// looping wrong passwords start no thread, and each is answered every time.
TEST(qd_prelogin, requests_before_login_start_no_thread)
{
    log_capture cap;
    loop l(256);
    ASSERT_GE(prelogin_workers(), 2u);
    const int threads = threads_now();
    const std::string req = login_request();
    std::vector<int> fds;
    for (int i = 0; i < 64; i++)
        fds.push_back(l.connect(("10.0.1." + std::to_string(i)).c_str(), req));
    int most = threads;
    for (int round = 0; round < 3; round++) {
        for (int fd : fds) {
            uint8_t head[YX_FRAME_HEAD_SIZE];
            ASSERT_EQ(recv(fd, head, sizeof(head), MSG_WAITALL), (ssize_t)sizeof(head)) << round;
            ASSERT_TRUE(yx_frame_magic_ok(head));
            size_t len = yx_frame_root_len(head + YX_FRAME_ROOT_WORD);
            size_t body = (len < 4 ? 4 : (len + 3) & ~size_t(3)) - 4;
            std::vector<char> rest(body + 1);
            ASSERT_EQ(recv(fd, rest.data(), body, MSG_WAITALL), (ssize_t)body);
            most = std::max(most, threads_now());
        }
        for (int fd : fds)
            ASSERT_EQ(send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
    }
    EXPECT_EQ(most, threads);
    EXPECT_EQ(qd_srv_thread_count(), 0u);
    EXPECT_TRUE(eventually([] { return prelogin_waiting() == 64; }));
}
