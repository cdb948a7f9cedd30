// Fair share under attack: each row a live yxd on loopback with small
// limits, an attacker from 127.0.0.2 and a well-behaved client from
// 127.0.0.1 (tests/opt/yxd/yxd_fairshare.py). After every row the
// well-behaved client is served within a second and the daemon holds as
// many descriptors as before the attack.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/piped_child.h"
#include "yxd_run.h"

extern char **environ;
namespace fs = std::filesystem;

namespace
{

using yxd_run::wait_until;

std::string script()
{
    return std::string(YXD_TEST_SRCDIR) + "/tests/opt/yxd/yxd_fairshare.py";
}

// A folder with a copy of yxd (it changes to its own directory), an account
// file and a data file.
struct site {
    std::string dir, bin, users, data;
    site()
    {
        std::string tmpl = (fs::temp_directory_path() / "yxd_fair_XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        bin = dir + "/yxd";
        fs::copy_file(YXD_BIN, bin);
        users = dir + "/users.ini";
        std::ofstream(users) << "[low]\npasswd=lowpw\n";
        data = dir + "/data.bin";
        std::ofstream f(data, std::ios::binary);
        for (int i = 0; i < 800; i++) { // 50 MiB, each 64 KiB block its own
            std::string block(1 << 16, static_cast<char>(i * 31 + 7));
            block.replace(0, 8, std::to_string(10000000 + i));
            f << block;
        }
    }
    ~site()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

int count_fds(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// Under AddressSanitizer freed memory is reused at once instead of kept in
// quarantine, and given back to the system soon, so that the memory a
// daemon holds is what it keeps.
const char SANITIZER_KEEPS_NOTHING[] = "export ASAN_OPTIONS=\"$ASAN_OPTIONS:quarantine_size_mb=0:"
                                       "allocator_release_to_os_interval_ms=50\"";

// What a daemon holds: its threads, descriptors and resident memory.
struct held {
    int threads = -1, fds = -1;
    long rss_kib = -1;
    static held of(pid_t pid)
    {
        held h;
        h.fds = count_fds(pid);
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Threads:", 0) == 0) h.threads = atoi(line.c_str() + 8);
            if (line.rfind("VmRSS:", 0) == 0) h.rss_kib = atol(line.c_str() + 6);
        }
        return h;
    }
    // The figures once no session thread is left, not even one waiting for
    // a next session (it keeps its session's kernel name meanwhile).
    static held idle(pid_t pid)
    {
        auto sessions = [&] {
            int n = 0;
            std::error_code ec;
            for (const auto &e :
                 fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
                std::ifstream comm(e.path() / "comm");
                std::string name;
                std::getline(comm, name);
                n += name.rfind("yxp_cli", 0) == 0 || name.rfind("yxps_cli", 0) == 0;
            }
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return sessions() == 0; }, 30000));
        return of(pid);
    }
    std::string text() const
    {
        return "threads=" + std::to_string(threads) + " fds=" + std::to_string(fds) +
               " rss_kib=" + std::to_string(rss_kib);
    }
};

// Once a row's clients are gone, the daemon is back to the threads and
// descriptors it held at the start: the figures then.
held back_to_start(pid_t pid, const held &start)
{
    held now;
    bool back = wait_until(
        [&] {
            now = held::of(pid);
            return now.threads == start.threads && now.fds == start.fds;
        },
        30000);
    EXPECT_TRUE(back) << "now " << now.text() << ", at the start " << start.text();
    return now;
}

// A key and a self-signed certificate for a yxps listener, made by openssl
// in dir; false when it could not make them.
bool make_cert(const std::string &dir)
{
    yxd_run::run("/bin/sh",
                 {"-c", "openssl req -x509 -newkey rsa:2048 -nodes -keyout yxd.key -out yxd.crt "
                        "-days 2 -subj /CN=localhost 2>/dev/null"},
                 dir);
    return fs::exists(dir + "/yxd.crt") && fs::exists(dir + "/yxd.key");
}

// A yxd in the foreground on its own configuration, its input on a pipe;
// with tls also a yxps listener on the site's certificate.
struct live_yxd : piped_child {
    const site &s;
    int port = free_port();
    int tls_port = 0;
    int console_port = 0;
    std::string ini, log, out;
    // With console, the debug web console listens too.
    live_yxd(const site &st, const std::string &name, const std::string &extra, int nofile = 0,
             const std::string &env = "", bool tls = false, bool console = false)
        : s(st)
    {
        ini = s.dir + "/" + name + ".ini";
        log = s.dir + "/" + name + ".log";
        out = s.dir + "/" + name + ".out";
        std::string yxps = "yxps_server_port=0\n";
        if (tls) {
            tls_port = free_port();
            yxps = "yxps_server_port=" + std::to_string(tls_port) +
                   "\nyxps_server_addr=127.0.0.1\nyxps_crt_file=" + s.dir +
                   "/yxd.crt\nyxps_key_file=" + s.dir + "/yxd.key\n";
        }
        std::ofstream(ini) << "[yxd]\nyxp_server_port=" << port << "\nyxp_server_addr=127.0.0.1\n"
                           << yxps
                           << "user=admin\n"
                              "passwd=adminpw\nuser_conf="
                           << s.users << "\n"
                           << extra;
        if (console) {
            console_port = free_port();
            std::ofstream(ini, std::ios::app)
                << "[debug]\nhttp_server_addr=127.0.0.1\nhttp_server_port=" << console_port << "\n";
        }
        std::string cmd = "exec ./yxd -q -c " + ini + " -o " + log + " -l dbg";
        // By hand, the daemon on processors of its own (YXD_DAEMON_CPUS, a
        // taskset list), apart from its clients.
        if (const char *cpus = getenv("YXD_DAEMON_CPUS"); cpus && *cpus)
            cmd = "exec taskset -c " + std::string(cpus) + " ./yxd -q -c " + ini + " -o " + log +
                  " -l dbg";
        // A descriptor limit of its own, soft and hard.
        if (nofile) cmd = "ulimit -n " + std::to_string(nofile) + " && " + cmd;
        if (!env.empty()) cmd = env + " && " + cmd;
        start({"/bin/sh", "-c", "cd " + s.dir + " && " + cmd}, out, out + ".err");
    }
    bool up()
    {
        return pid > 0 && wait_until([&] { return can_connect(port); }, 20000) &&
               (!tls_port || wait_until([&] { return can_connect(tls_port); }, 20000));
    }
    // Exit status of an "exit" at its prompt; -3 when it did not end.
    int stop()
    {
        say("exit\n");
        int st = 0;
        if (!wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 20000)) return -3;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    }
    std::string cfg(const std::string &extra = "") const
    {
        return "{\"port\": " + std::to_string(port) +
               ", \"tls_port\": " + std::to_string(tls_port) +
               ", \"console_port\": " + std::to_string(console_port) +
               ", \"pid\": " + std::to_string(pid) +
               ", \"user\": \"admin\", \"passwd\": \"adminpw\", \"low_user\": \"low\", "
               "\"low_passwd\": \"lowpw\", \"file\": \"" +
               s.data + "\", \"cert\": \"" + (tls_port ? s.dir + "/yxd.crt" : "") + "\"" + extra +
               "}";
    }
    std::string run(const std::string &scenario, const std::string &extra = "") const
    {
        auto r = yxd_run::run("/usr/bin/python3", {script(), scenario, cfg(extra)}, s.dir);
        std::string o = r.out;
        while (!o.empty() && o.back() == '\n')
            o.pop_back();
        return r.err.empty() ? o : o + "\n" + r.err;
    }
    std::string log_text() const { return yxd_run::read_file(log); }
};

// The most connections the daemon lets wait to log in, as its log says at
// the start; 0 when it has not said.
int waiting_cap_of(const live_yxd &d)
{
    const std::string key = "connections waiting to log in at most ";
    int cap = 0;
    wait_until(
        [&] {
            std::string log = d.log_text();
            size_t at = log.find(key);
            if (at != std::string::npos) cap = atoi(log.c_str() + at + key.size());
            return cap > 0;
        },
        10000);
    return cap;
}

// What the daemon last said of the good clients' addresses.
std::string said_of_good(const live_yxd &d)
{
    std::istringstream log(d.log_text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        if ((line.find("[127.0.0.1]") != std::string::npos ||
             line.find("[127.0.0.3]") != std::string::npos) &&
            line.find("login_ok") == std::string::npos && line.find("==>") == std::string::npos &&
            line.find("<==") == std::string::npos)
            lines.push_back(line);
    std::string out;
    for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); i++)
        out += lines[i] + "\n";
    return out;
}

// One row of stallers on d (yxd_fairshare.py's "stall" with the row's
// values), held to the waiting cap at its most; then the daemon is back
// to what it held at the start. Prints and records the figures and returns
// what the daemon held after.
held stall_row(const live_yxd &d, const held &start, int cap, const std::string &name,
               const std::string &values, int secs, const std::string &scenario = "stall")
{
    SCOPED_TRACE(name);
    std::string out = d.run(scenario, values + ", \"waiting_cap\": " + std::to_string(cap) +
                                          ", \"seconds\": " + std::to_string(secs));
    EXPECT_EQ(out.substr(0, 2), "ok") << out << "\n" << said_of_good(d);
    held after = back_to_start(d.pid, start);
    std::string figures = out + " | after: " + after.text() + " (start: " + start.text() + ")";
    std::printf("%s: %s\n", name.c_str(), figures.c_str());
    ::testing::Test::RecordProperty(name, figures);
    return after;
}

} // namespace

TEST(yxd_fairshare, no_client_keeps_others_out)
{
    site s;
    struct row {
        const char *name;
        const char *settings; // the [yxd] lines of this row
        const char *scenario;
        const char *extra; // scenario values
        int nofile;        // the daemon's descriptor limit; 0: as inherited
        const char *log;   // a line the attack leaves in the log
    } rows[] = {
        {"silent connections reopened for 10 s", "max_clients=32\nread_timeout=3\n", "silent",
         ", \"slots\": 40, \"seconds\": 10", 0, "ip=[127.0.0.2] login timeout"},
        {"30 half-logged-in connections from one address", "max_clients=8\nread_timeout=3\n",
         "sessions", ", \"count\": 30, \"held\": 0, \"deadline\": 3", 0,
         "ip=[127.0.0.2] login timeout"},
        {"one session opening files past its cap", "max_open_handles=40\n", "handles",
         ", \"cap\": 40", 0, "open handles at max_open_handles=40"},
        {"one session opening files up to the handle budget, then sessions taking the rest",
         "max_open_handles=100000\n", "exhaust", ", \"nofile\": 80", 80,
         "error: too many connected, please try later [accept: Too many open files]"},
        {"20 sessions walking a directory of 100,000 entries again and again", "", "listings",
         ", \"count\": 20, \"entries\": 100000, \"seconds\": 8", 0, "rdir"},
        {"one account with 24 sessions hashing 1 GiB ranges in 16 MiB blocks", "", "hashers",
         ", \"sessions\": 24, \"cap\": 4", 0, "hash range ended: the session's connection ended"},
        {"one account with 20 sessions opening files until refused", "max_clients=32\n", "hog",
         ", \"sessions\": 20", 4000, "max_open_handles=1024 scaled to "},
        {"one account detaching again and again", "max_clients=8\n", "detach",
         ", \"rounds\": 24, \"keep\": 4", 0, "user=[low] [max_detached_per_user=4]"},
        // Under a limit of 400 descriptors at most 64 connections wait.
        {"a connect burst of 200", "max_clients=8\n", "burst", ", \"count\": 200", 400,
         "cli_ip=[127.0.0.2] error: too many connected, please try later [max_waiting=64]"},
        // The good client's address is not the crowd's: at the cap, the
        // address holding the most gives way, a client sharing it too.
        {"200 silent connections from 64 other addresses, reopened when dropped", "", "crowd",
         ", \"count\": 200, \"addrs\": 64, \"logins\": 40, \"own_addr\": false", 400,
         "error: too many connected, please try later [max_waiting=64]"},
        {"the same, dropped at a login deadline of 3 s", "max_clients=32\nread_timeout=3\n",
         "crowd", ", \"count\": 200, \"addrs\": 64, \"logins\": 40, \"pause\": 0.1", 0,
         "] login timeout"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        live_yxd d(s, r.scenario, r.settings, r.nofile);
        ASSERT_TRUE(d.up()) << yxd_run::read_file(d.out + ".err");
        // The descriptors of a daemon that has served once, its session
        // over (its connection closed).
        ASSERT_EQ(d.run("good"), "ok");
        int before = held::idle(d.pid).fds;
        ASSERT_GT(before, 0);
        std::string out = d.run(r.scenario, r.extra);
        // A scenario may add its figures after the "ok".
        EXPECT_EQ(out.substr(0, 2), "ok") << out;
        if (out.size() > 2) std::printf("%s: %s\n", r.name, out.c_str());
        EXPECT_NE(d.log_text().find(r.log), std::string::npos);
        if (std::string(r.scenario) == "detach") {
            // The connection view shows the kept sessions, their account
            // and the time until they are freed.
            d.say("show ctx\n");
            EXPECT_TRUE(wait_until(
                [&] {
                    std::string o = yxd_run::read_file(d.out);
                    return o.find("ip=[127.0.0.2] authed=1 user=[low] handles=0 detached left=") !=
                           std::string::npos;
                },
                10000))
                << yxd_run::read_file(d.out);
        }
        if (std::string(r.scenario) == "burst") {
            // The listener's queue is the system's largest.
            std::string want = yxd_run::read_file("/proc/sys/net/core/somaxconn");
            while (!want.empty() && want.back() == '\n')
                want.pop_back();
            auto ss = yxd_run::run(
                "/bin/sh",
                {"-c", "ss -ltnH sport = :" + std::to_string(d.port) + " | awk '{print $3}'"},
                s.dir);
            EXPECT_EQ(ss.out, want + "\n");
        }
        // Once the attacker is gone the daemon holds what it held before.
        int now = -1;
        EXPECT_TRUE(wait_until([&] { return (now = count_fds(d.pid)) == before; }, 30000))
            << "descriptors " << now << ", before the attack " << before;
        EXPECT_EQ(d.run("good"), "ok");
        if (r.nofile) {
            EXPECT_NE(d.log_text().find("open files limit=" + std::to_string(r.nofile)),
                      std::string::npos);
        }
        EXPECT_EQ(d.stop(), 0);
    }
}

// Stallers, 200 of them, each connecting again at once when it is dropped,
// while two good clients log in again and again over yxp, over yxps and at
// the debug console, each login within 2 s: the one from an address of its
// own gets in at least 99% of the time on each, the one whose address 20 of
// the stallers share at least 95% (those 20 loop no wrong passwords, which
// lock an address out by design). The stallers are of one kind at a time,
// then of all kinds mixed, from 200 addresses, then from 64. Then floods:
// clients that send a whole ClientHello, half of one or its first byte and
// close at once, from 64 addresses or from one process of 10 threads (also
// on yxp, with the first bytes of a request), clients that close once the
// server's handshake answer came (none on a good client's address: an
// address's handshakes take turns, so a client sharing one with such a
// crowd waits behind it), and 2,400 wrong-password loops from 200
// addresses, at most 100 threads in the daemon meanwhile. A client logged
// in before each row opens and reads a file every 50 ms throughout it, and
// no operation of it fails. The stallers dropped where a reply was due are
// told why; the daemon's descriptors stay within the waiting cap (from its
// log) and a tenth of it above what it held at the row's start; after each
// row the daemon is back to the threads and descriptors it started with.
// Then rows at daemons with a descriptor limit of their own (set for the
// daemon alone, by the shell that starts it), where the good client gets
// in at least 95% of the time: the floods again under 1024 descriptors;
// clients behind one shared address (as behind a NAT or a proxy), 3 or 17
// on each of yxp and yxps, each looping a login, a read of 64 KiB and an
// exit, while 1,000 other addresses hold a silent connection each (half
// on each listener), opened again at once when the daemon closes it, so
// that the waiting cap stays full: under 1024 descriptors, also with 50
// silent stallers on the shared address, and under 20,000 with 8,000 such
// holders; at least 95% of the shared clients' logins get in on each
// channel, within 2 s. And 300 clients logging in at once, each from an
// address of its own, over yxps and over yxp, under 256 and 1024
// descriptors: each gets in or is told the limit that refused it, none is
// closed or reset without a word. By hand also honest clients that log in
// over yxps every 15 to 30 s from an address shared with 30 of a crowd
// that keeps it late: at least one try in eight gets in, within 5 s. Each
// row lasts 3 s;
// YXD_STALL_SECONDS sets another length (60 for runs by hand), and
// YXD_STALL_MODES runs only the rows whose name holds it.
TEST(yxd_fairshare, stalled_first_steps_keep_no_one_out)
{
    const char *v = getenv("YXD_STALL_SECONDS");
    const int secs = v && atoi(v) > 0 ? atoi(v) : 3;
    const char *only = getenv("YXD_STALL_MODES"); // a part of the row names to run
    auto skipped = [&](const std::string &name) {
        return only && *only && name.find(only) == std::string::npos;
    };
    site s;
    if (!make_cert(s.dir)) GTEST_SKIP() << "openssl could not make a certificate";
    const std::string all = "\"flood\", \"flood_tls\", \"drip\", \"drip_tls\", \"frame\", "
                            "\"hello_part\", \"hello_whole\", \"tls_idle\", \"wrong_pw\", "
                            "\"wrong_pw_tls\", \"cheap\", \"cheap_tls\"";
    const struct {
        const char *name;
        std::string kinds; // of yxd_fairshare.py's STALLERS
    } modes[] = {
        {"connect-and-close floods on yxp", "\"flood\""},
        {"connect-and-close floods on yxps", "\"flood_tls\""},
        {"drips of 1 byte per 100 ms", "\"drip\", \"drip_tls\""},
        {"half first requests", "\"frame\""},
        {"half and whole ClientHellos", "\"hello_part\", \"hello_whole\""},
        {"finished TLS handshakes, then silence", "\"tls_idle\""},
        {"wrong-password loops", "\"wrong_pw\", \"wrong_pw_tls\""},
        {"whole cheap requests every 1.5 s", "\"cheap\", \"cheap_tls\""},
        {"all mixed", all},
    };
    // The floods' rows: the "stall" values of each. The flooder is one
    // process of 10 threads from one address, as fast as it goes. Under a
    // limit of 1024 descriptors the waiting cap (128) is below the
    // stallers' count, and at the cap the address holding the most gives
    // way, a client sharing it too: there no staller shares a good
    // client's address.
    const std::string flooder_path =
        ", \"flooder_path\": \"" + std::string(YXD_CONNECT_FLOODER) + "\"";
    const std::string flooder = flooder_path + ", \"flooder\": ";
    const std::string one_process = "\"count\": 0, \"addrs\": 1, \"kinds\": []" + flooder;
    const struct {
        const char *name;
        std::string values;
    } floods[] = {
        {"whole ClientHellos, then a close, from 64 addresses",
         "\"count\": 200, \"addrs\": 64, \"own\": 20, \"kinds\": [\"hello_close\"]"},
        {"half ClientHellos, then a close, from 64 addresses",
         "\"count\": 200, \"addrs\": 64, \"own\": 20, \"kinds\": [\"hello_cut_close\"]"},
        {"first bytes of ClientHellos, then a close, from 64 addresses",
         "\"count\": 200, \"addrs\": 64, \"own\": 20, \"kinds\": [\"byte_close\"]"},
        {"whole ClientHellos, then a close, from one process of 10 threads",
         one_process + "{\"kind\": \"hello_close\", \"threads\": 10}"},
        {"half first requests on yxp, then a close, from one process of 10 threads",
         one_process + "{\"kind\": \"frame_close\", \"threads\": 10}"},
        {"whole ClientHellos, then a close at the server's answer, from 64 addresses",
         "\"count\": 200, \"addrs\": 64, \"kinds\": [\"hello_answer\"]"},
        {"2,400 wrong-password loops from 200 addresses",
         "\"count\": 2400, \"addrs\": 200, \"kinds\": [\"wrong_pw\", \"wrong_pw_tls\"], "
         "\"max_threads\": 100"},
    };
    // Good clients behind one shared address (yxd_fairshare.py's OWN): loops
    // of them on each channel, stallers silent on that address, and holders
    // of a silent connection each spread over 1,000 other addresses.
    // With them, clients on a fresh address for every login, two loops on
    // each of yxp and yxps, and the shared address's on the console too,
    // every client 0.3 s apart. By hand each login has 2 s; in CI as long
    // as a loaded machine needs, and one login in a short row will do.
    const std::string limit = v ? ", \"limit\": 2.0" : ", \"limit\": 10.0, \"min_logins\": 1";
    // The shares of the attack rows are figures by hand; a short row of a
    // sanitizer build on a loaded machine makes too few logins to judge.
    const std::string shares =
        v ? ", \"share\": 0.95, \"own_share\": 0.95" : ", \"share\": 0, \"own_share\": 0";
    const std::string good =
        ", \"shared_console\": true, \"fresh_loops\": 2, \"pause_s\": 0.3" + limit;
    auto shared = [&](int loops, int stallers, int holders) {
        return "\"count\": " + std::to_string(stallers) +
               ", \"addrs\": 1, \"own\": " + std::to_string(stallers) +
               ", \"kinds\": [\"silent\"], \"shared_loops\": " + std::to_string(loops) +
               ", \"share\": 0.95, \"own_share\": 0.95, \"holders\": {\"count\": " +
               std::to_string(holders) + ", \"addrs\": 1000}" + flooder_path + good;
    };
    // Attackers of the given kinds (one connection each, connecting again
    // at once), count of them from addrs addresses, own of them on the
    // shared address, in procs processes, against 3 clients looping on each
    // of yxps, yxp and the console from the shared address and the fresh
    // ones.
    auto attack = [&](const std::string &kinds, int count, int addrs, int own, int procs) {
        return "\"count\": " + std::to_string(count) + ", \"addrs\": " + std::to_string(addrs) +
               ", \"own\": " + std::to_string(own) + ", \"kinds\": [" + kinds +
               "], \"procs\": " + std::to_string(procs) + ", \"shared_loops\": 3" + shares + good;
    };
    // The crowd of the late rows, 30 of it on the shared address, against
    // honest clients there that log in over yxps now and then (every 15 to
    // 30 s, four of them): a late address gives each try its chance, and at
    // least one in eight gets in, each within 5 s. By hand: a short row
    // makes no such try.
    auto sparse = [&](const std::string &kinds) {
        return "\"count\": 1030, \"addrs\": 1001, \"own\": 30, \"kinds\": [" + kinds +
               "], \"procs\": 2, \"share\": 0.95, \"sparse\": {\"loops\": 4, \"pause\": "
               "[15, 30], \"limit\": 5.0, \"share\": 0.125}, \"fresh_loops\": 2, "
               "\"pause_s\": 0.3" +
               limit;
    };
    const std::string lately = "\"init2_idle\", \"init2_repeat\", \"init2_drip\", "
                               "\"flights_drip\", \"hello_slow\"";
    const struct {
        const char *what;
        std::string kinds;
    } late_kinds[] = {
        {"INIT2 answered, then silent", "\"init2_idle\""},
        {"an answered INIT2 every 0.45 s", "\"init2_repeat\""},
        {"TLS finished, then INIT2 dripped 1 byte every 0.3 s", "\"init2_drip\""},
        {"a whole ClientHello, then the later flights dripped 1 byte every 0.4 s",
         "\"flights_drip\""},
        {"a ClientHello dripped 1 byte every 0.45 s", "\"hello_slow\""},
        {"all of these at once", lately},
    };
    // Rows on daemons with a descriptor limit of their own: the scenario, its
    // values and the limit.
    const struct {
        const char *name;
        const char *scenario;
        std::string values;
        int nofile;
    } limited[] = {
        {"whole, half and first bytes of ClientHellos, then a close, from 64 addresses, "
         "under 1024 descriptors",
         "stall",
         "\"count\": 200, \"addrs\": 64, \"kinds\": [\"hello_close\", \"hello_cut_close\", "
         "\"byte_close\"], \"share\": 0.95",
         1024},
        {"whole ClientHellos, then a close, from one process of 10 threads, under 1024 "
         "descriptors",
         "stall", one_process + "{\"kind\": \"hello_close\", \"threads\": 10}, \"share\": 0.95",
         1024},
        {"3 + 3 clients behind one shared address, 1,000 addresses holding a silent connection "
         "each, under 1024 descriptors",
         "stall", shared(3, 0, 1000), 1024},
        {"17 + 17 clients behind one shared address, 1,000 addresses holding a silent "
         "connection each, under 1024 descriptors",
         "stall", shared(17, 0, 1000), 1024},
        {"17 + 17 clients and 50 silent stallers behind one shared address, 1,000 addresses "
         "holding a silent connection each, under 1024 descriptors",
         "stall", shared(17, 50, 1000), 1024},
        {"17 + 17 clients and 50 silent stallers behind one shared address, 8,000 silent "
         "connections held from 1,000 addresses, under 20000 descriptors",
         "stall", shared(17, 50, 8000), 20000},
        {"300 logins at once over yxps, each refused one told why, under 256 descriptors", "told",
         "\"count\": 300, \"tls\": true", 256},
        {"300 logins at once over yxp, each refused one told why, under 256 descriptors", "told",
         "\"count\": 300, \"tls\": false", 256},
        {"300 logins at once over yxps, each refused one told why, under 1024 descriptors", "told",
         "\"count\": 300, \"tls\": true", 1024},
        {"300 logins at once over yxp, each refused one told why, under 1024 descriptors", "told",
         "\"count\": 300, \"tls\": false", 1024},
    };
    // A daemon that has served once: its waiting cap and what it holds idle.
    auto ready = [](live_yxd &d, int *cap, held *start) {
        ASSERT_TRUE(d.up()) << yxd_run::read_file(d.out + ".err");
        ASSERT_EQ(d.run("good"), "ok");
        *cap = waiting_cap_of(d);
        ASSERT_GT(*cap, 0) << d.log_text();
        *start = held::idle(d.pid);
    };
    {
        live_yxd d(s, "stall", "max_clients=32\n", 0, SANITIZER_KEEPS_NOTHING, true, true);
        int cap = 0;
        held start;
        ready(d, &cap, &start);
        if (HasFatalFailure()) return;
        // The allocator keeps what a row used for the next, so memory is
        // held to what the first pass of rows (from 200 addresses) left at
        // most: the second pass, the same loads again, stays within a
        // quarter above it. The floods, loads of their own, come after.
        long first_pass_kib = 0;
        for (int addrs : {200, 64}) {
            for (const auto &m : modes) {
                std::string name =
                    std::string(m.name) + ", from " + std::to_string(addrs) + " addresses";
                if (skipped(name)) continue;
                held after = stall_row(d, start, cap, name,
                                       ", \"count\": 200, \"addrs\": " + std::to_string(addrs) +
                                           ", \"own\": 20, \"kinds\": [" + m.kinds + "]",
                                       secs);
                if (addrs == 200) {
                    first_pass_kib = std::max(first_pass_kib, after.rss_kib);
                } else if (first_pass_kib) {
                    EXPECT_LE(after.rss_kib, first_pass_kib + std::max(first_pass_kib / 4, 16384L))
                        << name << ": rss_kib after the first pass at most " << first_pass_kib;
                }
            }
        }
        for (const auto &f : floods)
            if (!skipped(f.name)) stall_row(d, start, cap, f.name, ", " + f.values, secs);
        EXPECT_EQ(d.stop(), 0);
    }
    const std::string big_name = "INIT2 answered, then silent, 3,000 attackers from 1,000 "
                                 "addresses, under 20000 descriptors";
    for (int nofile : {1024, 256, 20000}) {
        auto here = [&](const auto &r) { return r.nofile == nofile && !skipped(r.name); };
        // Attackers that look like logins under way, from 1,000 addresses
        // and then 200 of them on the shared address: under 1024
        // descriptors in CI, under 256 by hand too.
        std::vector<std::pair<std::string, std::string>> late;
        if (nofile == 20000 && v && !skipped(big_name))
            late.emplace_back(big_name, attack("\"init2_idle\"", 3000, 1000, 0, 3));
        const std::string sparse_name = "a yxps login every 15 to 30 s from an address shared "
                                        "with 30 of the crowd, 1,000 attackers from 1,000 "
                                        "addresses, under " +
                                        std::to_string(nofile) + " descriptors";
        if (v && nofile == 1024 && !skipped(sparse_name))
            late.emplace_back(sparse_name, sparse(lately));
        if (nofile == 1024 || (nofile == 256 && v))
            for (const auto &k : late_kinds)
                for (bool on_shared : {false, true}) {
                    if (on_shared && k.kinds != lately) continue;
                    std::string name = std::string(k.what) +
                                       (on_shared ? ", 200 attackers on the shared address"
                                                  : ", 1,000 attackers from 1,000 addresses") +
                                       ", under " + std::to_string(nofile) + " descriptors";
                    if (!skipped(name))
                        late.emplace_back(name, on_shared ? attack(k.kinds, 200, 1, 200, 1)
                                                          : attack(k.kinds, 1000, 1000, 0, 2));
                }
        if (late.empty() && std::none_of(std::begin(limited), std::end(limited), here)) continue;
        // A limit above this process's own needs the right to raise it.
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max < rlim_t(nofile) && geteuid() != 0) {
            std::printf("rows under %d descriptors left out: the hard limit is %llu\n", nofile,
                        (unsigned long long)rl.rlim_max);
            continue;
        }
        SCOPED_TRACE("a daemon under " + std::to_string(nofile) + " descriptors");
        live_yxd d(s, "stall_" + std::to_string(nofile), "max_clients=32\n", nofile,
                   SANITIZER_KEEPS_NOTHING, true, true);
        int cap = 0;
        held start;
        ready(d, &cap, &start);
        if (HasFatalFailure()) return;
        // Said at the start (long rows rotate the log away).
        EXPECT_NE(d.log_text().find("open files limit=" + std::to_string(nofile)),
                  std::string::npos);
        for (const auto &r : limited)
            if (here(r)) stall_row(d, start, cap, r.name, ", " + r.values, secs, r.scenario);
        for (const auto &[name, values] : late)
            stall_row(d, start, cap, name, ", " + values, secs);
        EXPECT_EQ(d.stop(), 0);
    }
}

// Clients that log in at once, 16 or 64 from one address or 64 from 64
// addresses, over yxp and over yxps, each staying logged in until all have
// their answer: all of them get in up to max_clients, and every other is
// told that max_clients refused it; then the daemon is back to what it held.
TEST(yxd_fairshare, login_bursts_get_in_up_to_max_clients)
{
    site s;
    if (!make_cert(s.dir)) GTEST_SKIP() << "openssl could not make a certificate";
    live_yxd d(s, "bursts", "max_clients=32\n", 0, SANITIZER_KEEPS_NOTHING, true);
    ASSERT_TRUE(d.up()) << yxd_run::read_file(d.out + ".err");
    ASSERT_EQ(d.run("good"), "ok");
    const held start = held::idle(d.pid);
    const struct {
        int count, addrs;
    } rows[] = {{16, 1}, {64, 1}, {64, 64}};
    for (bool tls : {false, true}) {
        for (const auto &r : rows) {
            std::string name = std::to_string(r.count) + " at once from " +
                               std::to_string(r.addrs) + " address(es) over " +
                               (tls ? "yxps" : "yxp");
            SCOPED_TRACE(name);
            std::string out = d.run("logins", ", \"count\": " + std::to_string(r.count) +
                                                  ", \"addrs\": " + std::to_string(r.addrs) +
                                                  ", \"tls\": " + (tls ? "true" : "false") +
                                                  ", \"max_clients\": 32");
            EXPECT_EQ(out.substr(0, 2), "ok") << out;
            std::string figures = out + " | after: " + back_to_start(d.pid, start).text() +
                                  " (start: " + start.text() + ")";
            std::printf("%s: %s\n", name.c_str(), figures.c_str());
            RecordProperty(name, figures);
        }
    }
    EXPECT_EQ(d.stop(), 0);
}

// Eight rounds of 200 clients, each from an address of its own, that log
// in, read their own part of a file in 64 KiB reads and disconnect: the
// daemon's memory stops growing.
TEST(yxd_fairshare, memory_comes_back_after_load)
{
    site s;
    // Under AddressSanitizer the allocator is its own: freed memory is
    // reused at once instead of kept in quarantine, so that what grows is
    // what this program keeps.
    live_yxd d(s, "memory", "", 0, "export ASAN_OPTIONS=\"$ASAN_OPTIONS:quarantine_size_mb=0\"");
    ASSERT_TRUE(d.up()) << yxd_run::read_file(d.out + ".err");
    std::string out = d.run("memory", ", \"clients\": 200, \"rounds\": 8");
    std::istringstream in(out);
    std::vector<long> rss;
    for (long v; in >> v;)
        rss.push_back(v);
    ASSERT_EQ(rss.size(), 8u) << out;
    // The last round stays within a quarter above the highest of the first
    // four. Each round opens 200 sessions with a 1 MiB receive buffer each,
    // so a session that kept its buffer passes the bound by far, and so
    // does 64 KiB of its own kept for four rounds. Below that the figure
    // moves with the machine's load (how many sessions overlap, and the
    // allocator's arenas with them): one round's RSS swings by a third.
    long early = *std::max_element(rss.begin(), rss.begin() + 4);
    EXPECT_LT(rss[7], early + early / 4) << "RSS (KiB) after each round: " << out;
    RecordProperty("rss_kib", out);
    std::printf("RSS (KiB) after each round: %s\n", out.c_str());
    EXPECT_EQ(d.stop(), 0);
}
