#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libbsv/bsv_net.h"
#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"
#include "liblog/log_ctx.h"
#include "common/loopback.h"
#include "common/tmp_files.h"
#include "common/machine.h"
#include "common/netns.h"
#include "common/test_regex.h"

namespace fs = std::filesystem;

namespace
{

const void *net_arg(intptr_t v)
{
    return reinterpret_cast<const void *>(v);
}

// Threads of this process that the kernel names name.
int tasks_named(const std::string &name)
{
    int n = 0;
    std::error_code ec;
    for (const auto &t : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream f(t.path() / "comm");
        std::string comm;
        if (std::getline(f, comm) && comm == name) n++;
    }
    return n;
}

// The system's python, which has the Debian python modules.
constexpr const char *PY = "/usr/bin/python3";

// A child process whose output is read line by line.
struct child {
    FILE *out = nullptr;
    explicit child(const std::string &cmd) { out = popen(cmd.c_str(), "r"); }
    ~child()
    {
        if (out) pclose(out);
    }
    std::string line()
    {
        char buf[4096];
        if (!out || !fgets(buf, sizeof buf, out)) return "";
        std::string l = buf;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        return l;
    }
};

const char *udp_collector_py = R"PY(
import socket, subprocess, sys
import crcmod.predefined
key = sys.argv[1]
crc8 = crcmod.predefined.mkCrcFun('crc-8')
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
s.settimeout(30)
while True:
    try:
        pkt, _ = s.recvfrom(65536)
    except socket.timeout:
        print("timeout", flush=True)
        break
    flags = pkt[3]
    body = pkt[4:]
    if flags & 4:
        body = subprocess.run(["openssl", "enc", "-rc4", "-K", key, "-nosalt", "-provider",
                               "legacy", "-provider", "default"], input=body,
                              capture_output=True, check=True).stdout
    p = pkt[:4] + body
    checks = [p[:3] == b"bsv",
              int.from_bytes(p[4:6], "little") == len(pkt),
              crc8(p[3:-1]) == p[-1],
              int.from_bytes(p[6:8], "little") == 5,
              int.from_bytes(p[40:42], "little") == 1]
    host_end = p.index(b"\0", 42)
    rec = p[host_end + 1:-1]
    strs = rec[21:].split(b"\0")
    msg = strs[5].decode()
    state = "ok" if all(checks) else "bad" + str(checks)
    print("%s %d %d %s %s" % (state, flags, rec[20], strs[0].decode(), msg.strip()), flush=True)
    if msg.startswith("END"):
        break
)PY";

std::vector<std::string> collect_udp(const tmp_dir &t, const char *scheme, const char *key_hex,
                                     bool set_key)
{
    std::string script = t.file("collector.py");
    std::ofstream(script) << udp_collector_py;
    child py(std::string(PY) + " " + script + " " + key_hex);
    std::string port = py.line();
    EXPECT_FALSE(port.empty());
    if (set_key) {
        EXPECT_EQ(bsv_net_set_key_hex(key_hex), 0);
    }
    log2_ctx *c = log2_ctx_new();
    log2_ioctl(c, 40, net_arg(0), 0);
    log2_set_level(c, LOG_LV_VERB);
    std::string target = std::string(scheme) + "://127.0.0.1:" + port;
    EXPECT_EQ(log2_ioctl(c, 30, target.c_str(), -1), 0);
    // the first record may come while "bsvnet" is still starting
    log2_printf(c, LOG_LV_INFO | LOG_F_UDP, "first", "f.cpp", 1, "fn", "first record\n");
    // once the socket is open every packet goes straight out
    for (int i = 0; i < 1000 && !log_bsv_udp_ready(c); i++)
        os_sleep_ms(10);
    EXPECT_TRUE(log_bsv_udp_ready(c));
    log2_printf(c, LOG_LV_INFO, "plain", "f.cpp", 1, "fn", "text only\n");
    log2_printf(c, LOG_LV_WARN | LOG_F_BSVONLY, "bsvonly", "f.cpp", 1, "fn", "binary only\n");
    log2_printf(c, LOG_LV_INFO | LOG_F_UDP, "net", "f.cpp", 1, "fn", "module net\n");
    log2_printf(c, LOG_LV_INFO | LOG_F_UDP, "bsv", "f.cpp", 1, "fn", "module bsv\n");
    log2_printf(c, LOG_LV_ERR | LOG_F_UDP, "udp", "f.cpp", 1, "fn", "%s\n",
                std::string(3000, 'L').c_str());
    log2_printf(c, LOG_LV_INFO | LOG_F_UDP, "end", "f.cpp", 1, "fn", "END\n");
    std::vector<std::string> got;
    for (std::string l = py.line(); !l.empty(); l = py.line()) {
        got.push_back(l);
        if (l.find(" END") != std::string::npos || l == "timeout") break;
    }
    EXPECT_EQ(std::string(log_bsv_udp_target(c)), target);
    log2_exit(c);
    return got;
}

} // namespace

TEST(log_bsv_udp, packets_reach_a_python_collector)
{
    ASSERT_TRUE(python_module("crcmod"));
    ASSERT_TRUE(installed("openssl"));
    tmp_dir t;
    std::vector<std::string> got = collect_udp(t, "udp", "7978642e6273762e7564702e6b657921", false);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "ok 2 6 first first record");
    EXPECT_EQ(got[1], "ok 2 4 bsvonly binary only");
    // the longest record, cut to the packet: thread names differ in length
    EXPECT_EQ(got[2].substr(0, 11), "ok 2 3 udp ");
    EXPECT_GT(got[2].size(), 1300u);
    EXPECT_EQ(got[3], "ok 2 6 end END");
}

TEST(log_bsv_udp, enciphered_with_the_configured_key)
{
    ASSERT_TRUE(python_module("crcmod"));
    ASSERT_TRUE(installed("openssl"));
    tmp_dir t;
    const char *key = "00112233445566778899aabbccddeeff";
    std::vector<std::string> got = collect_udp(t, "udps", key, true);
    bsv_net_set_encrypt(false);
    bsv_net_set_key_hex("7978642e6273762e7564702e6b657921");
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "ok 6 6 first first record");
    EXPECT_EQ(got[3], "ok 6 6 end END");
}

TEST(log_bsv_udp, bad_targets_and_closing_while_starting)
{
    log2_ctx *c = log2_ctx_new();
    log2_ioctl(c, 40, net_arg(0), 0);
    for (const char *bad : {"", "udp://", "tcp://127.0.0.1:9", "no url"})
        EXPECT_EQ(log2_ioctl(c, 30, bad, -1), -1) << bad;
    log2_exit(c);
    // The lookups go nowhere: a namespace of their own holds them.
    int st = run_test_in_netns("netns_child.bsv_udp_closed_while_resolving");
    if (st == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(st, 0);
}

// A sender whose thread is still resolving is closed at once; records
// logged afterwards reach nothing that was freed.
TEST(netns_child, bsv_udp_closed_while_resolving)
{
    log2_ctx *c = log2_ctx_new();
    log2_ioctl(c, 40, net_arg(0), 0);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(log2_ioctl(c, 30, "udp://host.invalid:9", -1), 0);
        log2_printf(c, LOG_LV_INFO | LOG_F_UDP, "m", "f", 1, "", "pending %d\n", i);
        if (i % 2) {
            log2_exit(c);
            c = log2_ctx_new();
            log2_ioctl(c, 40, net_arg(0), 0);
        }
    }
    log2_printf(nullptr, LOG_LV_INFO | LOG_F_BSVONLY, "m", "f", 1, "", "after\n");
    log2_exit(c);
    log2_printf(nullptr, LOG_LV_INFO | LOG_F_BSVONLY, "m", "f", 1, "", "after close\n");
    // The resolving threads end on their own and free what they hold; the
    // C library frees a thread's lookup state only as the thread ends, after
    // the count dropped.
    for (int i = 0; i < 3000 && (log_bsv_udp_threads() > 0 || tasks_named("bsvnet") > 0); i++)
        os_sleep_ms(10);
    EXPECT_EQ(log_bsv_udp_threads(), 0);
    EXPECT_EQ(tasks_named("bsvnet"), 0);
}

// ---- syslog ----

namespace
{

// rsyslogd in the foreground with a private configuration: imudp and imtcp
// on one loopback port, every message written as
// "facility|severity|tag|message|".
struct rsyslog_peer {
    tmp_dir t;
    int port = 0;
    pid_t pid = -1;
    std::string out;

    bool start()
    {
        port = free_port_tcp_udp();
        out = t.file("out.log");
        std::string conf = t.file("rs.conf");
        std::ofstream(conf) << "global(workDirectory=\"" << t.p.string() << "\")\n"
                            << "module(load=\"imudp\")\n"
                            << "module(load=\"imtcp\" AddtlFrameDelimiter=\"0\")\n"
                            << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port
                            << "\")\n"
                            << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port
                            << "\")\n"
                            << "template(name=\"t\" type=\"string\" string=\"%syslogfacility-"
                               "text%|%syslogseverity-text%|%syslogtag%|%msg%|\\n\")\n"
                            << "*.* action(type=\"omfile\" file=\"" << out
                            << "\" template=\"t\")\n";
        std::string pidfile = t.file("rs.pid");
        pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(),
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && pid > 0; i++) {
            if (can_connect(port)) return true;
            os_sleep_ms(50);
        }
        return false;
    }
    // Waits until the output holds n lines (bounded), then returns them.
    std::vector<std::string> lines(size_t n)
    {
        std::vector<std::string> l;
        for (int i = 0; i < 200; i++) {
            l.clear();
            std::stringstream ss(read_file(out));
            std::string x;
            while (std::getline(ss, x))
                l.push_back(x);
            if (l.size() >= n) break;
            os_sleep_ms(50);
        }
        return l;
    }
    ~rsyslog_peer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

log2_ctx *syslog_ctx(const std::string &target, uint32_t flags)
{
    log2_ctx *c = log2_ctx_new();
    log2_ioctl(c, 40, net_arg(0), 0);
    log2_set_level(c, LOG_LV_VERB);
    log2_ioctl(c, 2, net_arg(flags), 0);
    EXPECT_EQ(log2_ioctl(c, 31, target.c_str(), -1), 0);
    log2_ioctl(c, 43, net_arg(1), 0);
    return c;
}

} // namespace

TEST(log_syslog, rsyslog_receives_udp_and_tcp)
{
    ASSERT_TRUE(installed("rsyslogd"));
    rsyslog_peer peer;
    ASSERT_TRUE(peer.start());
    std::string pid = std::to_string(getpid());
    // UDP may be up a moment after TCP: probe until a line arrives.
    log2_ctx *u = syslog_ctx("udp://127.0.0.1:" + std::to_string(peer.port), 0x22);
    for (int i = 0; i < 100 && peer.lines(0).empty(); i++) {
        log2_printf(u, LOG_LV_INFO, "probe", "f", 1, "", "probe\n");
        peer.lines(1);
    }
    size_t base = peer.lines(1).size();
    ASSERT_GT(base, 0u);
    struct {
        int32_t level;
        const char *sev;
    } levels[] = {{LOG_LV_CRIT | LOG_F_NOEXIT, "crit"},
                  {LOG_LV_ERR, "err"},
                  {LOG_LV_WARN, "warning"},
                  {LOG_LV_NOTI, "notice"},
                  {LOG_LV_INFO, "info"},
                  {LOG_LV_DBG, "debug"},
                  {LOG_LV_VERB, "debug"}};
    for (auto &l : levels)
        log2_printf(u, l.level, "udpmod", "f", 1, "", "over udp %s\n", l.sev);
    log2_exit(u);
    // The collector's inputs run on threads of their own: the TCP lines go
    // once the UDP ones are in.
    ASSERT_EQ(peer.lines(base + 7).size(), base + 7);
    log2_ctx *t = syslog_ctx("tcp://127.0.0.1:" + std::to_string(peer.port), 0x42);
    for (auto &l : levels)
        log2_printf(t, l.level, "tcpmod", "f", 1, "", "over tcp %s\n", l.sev);
    log2_exit(t);

    std::vector<std::string> got = peer.lines(base + 14);
    ASSERT_EQ(got.size(), base + 14);
    for (size_t i = 0; i < 7; i++) {
        EXPECT_EQ(got[base + i], std::string("user|") + levels[i].sev + "|udpmod[" + pid +
                                     "]:| over udp " + levels[i].sev + "|");
        EXPECT_EQ(got[base + 7 + i], std::string("user|") + levels[i].sev + "|tcpmod[" + pid +
                                         "]:| over tcp " + levels[i].sev + "|");
    }
}

TEST(log_syslog, raw_message_form)
{
    // python3 takes two datagrams and prints each as hex.
    tmp_dir t;
    std::string script = t.file("raw.py");
    std::ofstream(script) << "import socket\n"
                             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('127.0.0.1', 0))\n"
                             "print(s.getsockname()[1], flush=True)\n"
                             "s.settimeout(30)\n"
                             "for _ in range(2):\n"
                             "    print(s.recv(4096).hex(), flush=True)\n";
    child py(std::string(PY) + " " + script);
    std::string port = py.line();
    ASSERT_FALSE(port.empty());
    log2_ctx *c = syslog_ctx("udp://127.0.0.1:" + port, 0x02);
    log2_printf(c, LOG_LV_WARN, "raw", "f", 1, "", "the line\n");
    log2_ioctl(c, 2, net_arg(0x41), 0); // time_ms and tid: 13 characters go
    log2_printf(c, LOG_LV_DBG, "", "f", 1, "", "second\n");
    log2_exit(c);
    auto unhex = [](const std::string &h) {
        std::string out;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return out;
    };
    std::string m = unhex(py.line());
    ASSERT_FALSE(m.empty());
    char host[256] = "";
    gethostname(host, sizeof host);
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(m.back(), '\0');
    EXPECT_TRUE(
        re_whole(m.substr(0, m.size() - 1),
                 R"(<12>[A-Z][a-z][a-z] [ \d]\d \d\d:\d\d:\d\d )" + std::string(host) + " raw\\[" +
                     pid + "\\]: the line\n"))
        << m;
    m = unhex(py.line());
    EXPECT_EQ(m.substr(0, 4), "<15>");
    EXPECT_NE(m.find(" tag[" + pid + "]: [" + std::to_string(os_gettid()) + "] second\n"),
              std::string::npos)
        << m;
    EXPECT_EQ(m.back(), '\0');
    EXPECT_EQ(log2_ioctl(nullptr, 31, "not a url", -1), -1);
}

TEST(log_syslog, default_services_fall_back_to_registered_ports)
{
    sockaddr_storage ss;
    socklen_t len;
    ASSERT_EQ(syslog_resolve("127.0.0.1", "", LOG_SYSLOG_DGRAM, &ss, &len), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port), 514);
    ASSERT_EQ(syslog_resolve("127.0.0.1", nullptr, LOG_SYSLOG_STREAM, &ss, &len), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port), 601);
    ASSERT_EQ(syslog_resolve("127.0.0.1", "1234", LOG_SYSLOG_STREAM, &ss, &len), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port), 1234);

    // A target without a port keeps the port of the context's previous one.
    log2_ctx *c = log2_ctx_new();
    EXPECT_EQ(log2_ioctl(c, 31, "tcp://127.0.0.1:7777", -1), 0);
    EXPECT_EQ(log2_ioctl(c, 31, "udp://127.0.0.1", -1), 0);
    EXPECT_STREQ(c->syslog.port, "7777");
    EXPECT_EQ(c->syslog.transport, LOG_SYSLOG_DGRAM);
    log2_exit(c);

    int st = run_test_in_netns("netns_child.syslog_name_that_does_not_resolve");
    if (st == 77) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(st, 0);
}

TEST(netns_child, syslog_name_that_does_not_resolve)
{
    sockaddr_storage ss;
    socklen_t len;
    testing::internal::CaptureStderr();
    EXPECT_EQ(syslog_resolve("host.invalid", "", LOG_SYSLOG_DGRAM, &ss, &len), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to resolve name host.invalid"),
              std::string::npos);
}

TEST(log_syslog, collector_down_or_silent_never_blocks)
{
    // Nobody listens: each line fails at once, and after the first failure
    // no connect is tried for a while.
    int port = free_port_tcp_udp();
    log2_ctx *c = syslog_ctx("tcp://127.0.0.1:" + std::to_string(port), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; i++)
        log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "line %d\n", i);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c->syslog.dropped.load(), 100u);
    size_t first = err.find("failed to connect to 127.0.0.1 port");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("failed to connect", first + 1), std::string::npos) << err;
    log2_exit(c);

    // A collector that accepts nothing and reads nothing: the lines that do
    // not fit are dropped and the calls return.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &al), 0);
    c = syslog_ctx("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 0);
    std::string big(700, 'z');
    for (int i = 0; i < 20000; i++)
        log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "%d %s\n", i, big.c_str());
    EXPECT_GT(c->syslog.dropped.load(), 0u);
    EXPECT_LT(c->syslog.dropped.load(), 20000u);
    log2_exit(c);
    close(l);
}
