// The protocol client against a scripted python3 server: what goes on the
// wire for each server version, the login's refusals, hostile replies and
// the stop request.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/tmp_files.h"
#include "lib/libyxd/server/rw_server.h"
#include "libyxd/client/qd_client.h"

using namespace yxd_test;

namespace
{

// One run of the fake server; its recorded requests.
struct fake_srv {
    tmp_dir d;
    int port = free_port();
    pid_t pid = -1;
    errp e{};

    explicit fake_srv(const std::string &extra = "")
    {
        yxd_cli_init();
        std::string cfg = "{\"port\": " + std::to_string(port) + ", \"log\": \"" + d.file("log") +
                          "\", \"ready\": \"" + d.file("ready") + "\"" + extra + "}";
        std::string script =
            std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/client/yxd_fake_srv.py";
        std::string py = py3();
        pid = fork();
        if (pid == 0) {
            execlp(py.c_str(), py.c_str(), script.c_str(), cfg.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500 && access(d.file("ready").c_str(), F_OK) != 0; i++)
            usleep(10000);
    }
    ~fake_srv()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string url(const std::string &scheme = "yxp", const std::string &query = "") const
    {
        return scheme + "://admin:secret@127.0.0.1:" + std::to_string(port) + "/" +
               (query.empty() ? "" : "?" + query);
    }
    // "code" or "code:field=hex" lines of the recorded requests.
    std::vector<std::string> codes() const
    {
        std::vector<std::string> out;
        std::istringstream in(read_file(d.file("log")));
        std::string line;
        while (std::getline(in, line)) {
            auto p = line.find("\"code\": ");
            if (p != std::string::npos)
                out.push_back(line.substr(p + 8, line.find(',', p) - p - 8));
        }
        return out;
    }
    std::string log() const { return read_file(d.file("log")); }
};

std::string hex(const std::string &s)
{
    static const char *x = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += x[c >> 4];
        out += x[c & 15];
    }
    return out;
}

} // namespace

TEST(qd_client_fake, connect_sends_login_info_codec_settings_and_pings_in_order)
{
    fake_srv f;
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    EXPECT_STREQ(cli->log_file, "/var/log/fake.log");
    EXPECT_TRUE(yxd_cli_allow_shell(cli));
    yxd_cli_exit(cli);
    usleep(100000);
    std::vector<std::string> want = {"1", "90", "91", "4", "20", "20", "20", "20", "20", "2"};
    EXPECT_EQ(f.codes(), want);
    std::string log = f.log();
    EXPECT_NE(log.find(hex(std::string("lz4", 4))), std::string::npos);
    EXPECT_NE(log.find(hex(std::string("read_timeout=14\nwrite_timeout=7") + std::string(1, 0))),
              std::string::npos);
    // The password itself never crossed the wire.
    EXPECT_EQ(log.find(hex("secret")), std::string::npos);
}

TEST(qd_client_fake, version_gates_decide_what_is_sent)
{
    {
        // Before 1.8.16 no session settings; before 1.6.7 no VSS opens.
        fake_srv f(", \"ver\": \"1.6.2\"");
        yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        size_t before = f.codes().size();
        EXPECT_EQ(yxd_cli_open(cli, "/x", 0x10000), nullptr);
        EXPECT_EQ(f.e.code, -12);
        EXPECT_STREQ(f.e.msg, "not supported, please upgrade yxd to the latest version");
        usleep(50000);
        EXPECT_EQ(f.codes().size(), before);
        EXPECT_EQ(f.log().find(hex("read_timeout=")), std::string::npos);
        yxd_cli_exit(cli);
    }
    {
        // Before 1.6.4 a read at an offset seeks first, then reads.
        fake_srv f(", \"ver\": \"1.5.2\"");
        yxd_cli *cli = yxd_cli_connect_default(f.url("yxp", "pack=none").c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
        ASSERT_NE(h, nullptr);
        char buf[100];
        EXPECT_EQ(yxd_cli_read(h, buf, sizeof buf, 4096), 100);
        yxd_cli_exit(cli);
        usleep(100000);
        std::vector<std::string> c = f.codes();
        ASSERT_GE(c.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(c.end() - 4, c.end()),
                  (std::vector<std::string>{"15", "12", "11", "2"}));
    }
}

TEST(qd_client_fake, plain_login_only_over_tls)
{
    // A yxp server answering with frame version 1 would get a digest that
    // logs in for good: refused, nothing derived from the password sent.
    fake_srv f(", \"vbyte\": 1");
    EXPECT_EQ(yxd_cli_connect_default(f.url().c_str(), &f.e), nullptr);
    EXPECT_EQ(f.e.code, -12);
    EXPECT_NE(std::string(f.e.msg).find("please upgrade"), std::string::npos);
    usleep(100000);
    EXPECT_EQ(f.log().find(hex("{SHA}")), std::string::npos);
    EXPECT_EQ(f.codes(), std::vector<std::string>{"1"});
}

TEST(qd_client_fake, hostile_replies_fail_the_call_cleanly)
{
    struct row {
        const char *hostile; // "code": "kind"
        bool write;
    } rows[] = {
        {"\"30\": \"len_big\"", true},       {"\"30\": \"len_neg\"", true},
        {"\"29\": \"no_errno_str\"", false}, {"\"29\": \"magic\"", false},
        {"\"29\": \"claim_16m\"", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.hostile);
        fake_srv f(std::string(", \"hostile\": {") + r.hostile + "}");
        yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        yxd_cli_handle *h = yxd_cli_open(cli, "/x", 4);
        ASSERT_NE(h, nullptr);
        std::vector<char> buf(70000, 'a');
        int64_t got = r.write ? yxd_cli_write(h, buf.data(), buf.size(), 0)
                              : yxd_cli_read(h, buf.data(), buf.size(), 0);
        EXPECT_EQ(got, -1);
        EXPECT_EQ(f.e.code, -466);
        EXPECT_EQ(h->offset, 0u);
        yxd_cli_exit(cli);
    }
    // An answer that fills the caller's buffer with no NUL is cut and
    // terminated, then refused as a number.
    fake_srv f(", \"ioctl2\": {\"102\": \"" + hex(std::string(4096, '7')) + "\"}");
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    EXPECT_EQ(yxd_cli_enable_resume(cli), -1);
    EXPECT_EQ(f.e.code, -466);
    EXPECT_FALSE(cli->resume);
    yxd_cli_exit(cli);
}

TEST(qd_client_fake, stop_request_ends_a_blocked_read_without_resume)
{
    // Reads are never answered; resume is on.
    fake_srv f(", \"silent\": [29], \"ioctl2\": {\"102\": \"" + hex("42") + "\"}, \"conns\": 3");
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&f.e);
    EXPECT_EQ(cli->srv_ctx_id, 42u);
    yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
    ASSERT_NE(h, nullptr);
    std::thread stopper([cli] {
        usleep(200000);
        yxd_cli_req_stop(cli);
    });
    char buf[16];
    // The stop, not the 15 s read timeout, ends the read.
    EXPECT_EQ(yxd_cli_read(h, buf, sizeof buf, 0), -1);
    stopper.join();
    EXPECT_EQ(f.e.code, -70);
    EXPECT_FALSE(cli->dead);
    yxd_cli_exit_nologout(cli);
    usleep(100000);
    // No reconnect: every request came on the first connection.
    EXPECT_EQ(f.log().find("\"conn\": 1"), std::string::npos);
}

TEST(qd_client_fake, resume_resends_only_a_request_the_server_never_ran)
{
    // The first read of the session ends its connection: after the server
    // ran it (its reply kept, data of 0x01 bytes), or before it arrived.
    struct row {
        const char *when;
        int behind;
        const char *link; // hex of the sub-command that joins the old session
        char fill;        // the data the read gives back
        int runs;         // reads recorded across both connections
    } rows[] = {
        {"after", 0, "00000069", 1, 1},  // 105
        {"before", 0, "00000068", 0, 2}, // 104
        {"after", 2, nullptr, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.when) + " behind " + std::to_string(r.behind));
        fake_srv f(std::string(", \"conns\": 2, \"ioctl2\": {\"102\": \"") +
                   hex(std::string("42", 3)) + "\"}, \"resume\": {\"code\": 29, \"when\": \"" +
                   r.when + "\", \"behind\": " + std::to_string(r.behind) + "}");
        yxd_cli *cli = yxd_cli_connect_default(f.url("yxp", "pack=none").c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&f.e);
        yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
        ASSERT_NE(h, nullptr);
        std::vector<char> buf(100, 'z');
        int64_t got = yxd_cli_read(h, buf.data(), buf.size(), 0);
        std::vector<std::string> lines;
        std::istringstream in(f.log());
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        auto count = [&](const std::string &needle) {
            int n = 0;
            for (const auto &l : lines)
                n += l.find(needle) != std::string::npos;
            return n;
        };
        EXPECT_EQ(count("\"code\": 29,"), r.runs);
        if (!r.link) {
            // A count the client cannot place: nothing is resent, the
            // session is dead and answers at once without traffic.
            EXPECT_EQ(got, -1);
            EXPECT_EQ(f.e.code, -40);
            EXPECT_TRUE(cli->dead);
            EXPECT_EQ(count("\"cmd\": \"00000068"), 0);
            EXPECT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 0), -1);
            EXPECT_EQ(f.e.code, -40);
            usleep(100000);
            EXPECT_EQ(f.log().size(), std::accumulate(lines.begin(), lines.end(), size_t{0},
                                                      [](size_t n, const std::string &l) {
                                                          return n + l.size() + 1;
                                                      }));
            yxd_cli_exit(cli);
            continue;
        }
        ASSERT_EQ(got, 100) << errp_str(&f.e);
        EXPECT_EQ(buf, std::vector<char>(100, r.fill));
        // The link sub-command went out once, on the new connection.
        EXPECT_EQ(count(std::string("\"cmd\": \"") + r.link), 1);
        if (r.runs == 2) {
            // The resend is the very request that never arrived.
            std::vector<std::string> reads;
            for (const auto &l : lines)
                if (l.find("\"code\": 29,") != std::string::npos)
                    reads.push_back(l.substr(l.find("\"fields\"")));
            ASSERT_EQ(reads.size(), 2u);
            EXPECT_EQ(reads[0], reads[1]);
        }
        // The session goes on in step on the new connection.
        EXPECT_FALSE(cli->dead);
        EXPECT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 0), 100) << errp_str(&f.e);
        EXPECT_EQ(buf, std::vector<char>(100, 0));
        yxd_cli_exit(cli);
    }
}
