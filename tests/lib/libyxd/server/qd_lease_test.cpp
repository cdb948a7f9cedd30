// Read leases under load: many leases of one file broken at once, with the
// kernel's queue of notices full (the user's pending-signal limit) or the
// wake pipe full. The daemon lives, every lease is given up, and the
// writer that broke them goes on well before the kernel's own break time.
#include "libyxd/server/qd_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/os/open_flags.h"
#include "libyxd/client/qd_client.h"
#include "libyxd/server/qd_read.h"

using namespace yxd_test;

namespace
{

// A file last changed an hour ago, as a file a client reads mostly is (a
// file changed lately takes no read lease).
void lease_storm_backdate(const std::string &f)
{
    timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
}

void lease_storm_old_file(const std::string &f, size_t size)
{
    write_file(f, std::string(size, 'r'));
    lease_storm_backdate(f);
}

double lease_storm_ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A soft limit of the process for one scope.
struct lease_storm_rlimit {
    int what;
    rlimit was{};
    bool set = false;
    lease_storm_rlimit(int resource, rlim_t soft) : what(resource)
    {
        if (getrlimit(what, &was) != 0) return;
        rlimit r = was;
        r.rlim_cur = soft;
        if (r.rlim_max != RLIM_INFINITY && r.rlim_max < soft) r.rlim_max = soft;
        set = setrlimit(what, &r) == 0;
    }
    ~lease_storm_rlimit()
    {
        if (set) setrlimit(what, &was);
    }
};

// Sessions holding count read-only handles of f, each with its lease (its
// 64 KiB replies go without a copy once the session's pace is known).
struct lease_storm_clients {
    std::deque<errp> errs; // each session reports into its own for its life
    std::vector<yxd_cli *> clis;
    std::vector<yxd_cli_handle *> handles;
    ~lease_storm_clients()
    {
        for (yxd_cli *c : clis)
            yxd_cli_exit(c);
    }
};

constexpr int LEASE_STORM_PER_SESSION = 1000;

// Accounts besides admin, so that no account meets its share of the
// handle budget (half of all): "l0" to "l2", password "leasepw".
constexpr int LEASE_STORM_ACCOUNTS = 3;

std::string lease_storm_users(const tmp_dir &t, const std::string &dir)
{
    std::string users = t.file("users.ini");
    std::string text;
    for (int a = 0; a < LEASE_STORM_ACCOUNTS; a++)
        text += "[l" + std::to_string(a) + "]\npasswd=leasepw\npath_allow_rule=" + dir + "/\n";
    write_file(users, text);
    return users;
}

void lease_storm_take(const rw_server &s, const std::string &f, int count, lease_storm_clients *lc)
{
    std::vector<uint8_t> buf(64 << 10);
    for (int i = 0; i < count; i++) {
        if (i % LEASE_STORM_PER_SESSION == 0) {
            // The sessions take turns among admin and the other accounts.
            const int a = int(lc->clis.size()) % (LEASE_STORM_ACCOUNTS + 1);
            const std::string login = a == 0 ? "admin:adminpw" : "l" + std::to_string(a - 1) + ":leasepw";
            const std::string url =
                "yxp://" + login + "@127.0.0.1:" + std::to_string(s.port) + "/?pack=none";
            errp &e = lc->errs.emplace_back();
            yxd_cli *cli = yxd_cli_connect_default(url.c_str(), &e);
            ASSERT_NE(cli, nullptr) << errp_str(&e);
            lc->clis.push_back(cli);
        }
        yxd_cli_handle *h = yxd_cli_open(lc->clis.back(), f.c_str(), PL_OF_RO);
        ASSERT_NE(h, nullptr) << i;
        lc->handles.push_back(h);
        // The session's first reply shows its pace; every later one of 64
        // KiB goes without a copy, under its handle's lease (unless a
        // loaded machine made the pace look slow: then once more).
        const uint64_t taken = qd_lease_get_figures().taken;
        for (int r = 0; r < 4 && qd_lease_get_figures().taken == taken; r++) {
            uint32_t packed = 0;
            ASSERT_EQ(yxd_cli_read_raw(h, buf.data(), buf.size(), buf.size(), &packed, 0),
                      int64_t(buf.size()));
        }
    }
}

struct lease_storm_row {
    rlim_t sigpending; // the user's pending-signal limit (ulimit -i); 0: as it is
    int handles;
    bool by_hand;   // only with YXD_TEST_LEASE_STORM=1
    int wake_room;  // the lease thread's wake pipe, bytes; 0: as it is
};

} // namespace

// Each row: handles leases of one file, then one local open for writing,
// under a pending-signal limit that holds fewer notices than breaks (the
// kernel sends SIGIO for the rest) or more than the lease thread's wake
// pipe holds, and past 16,384 leases, more breaks than that pipe once held. Printed: the writer's wait and the longest
// break; bounded far below the kernel's 45 s, which would mean a lease was
// forgotten.
TEST(qd_lease, a_storm_of_breaks_ends_every_lease_and_the_daemon_lives)
{
    const bool by_hand = getenv("YXD_TEST_LEASE_STORM") != nullptr;
    // The rows' files live to the end: a file broken in one row takes no
    // lease for a while, and a new file must not take its inode number.
    tmp_dir t;
    int row_no = 0;
    const lease_storm_row rows[] = {
        {16, 300, false, 0},   {64, 300, false, 0},  {3800, 4500, false, 0},
        {16, 4500, true, 0},   {64, 4500, true, 0},  {3800, 300, true, 0},
        {0, 16500, false, 0},  {0, 4500, false, 4096},
    };
    for (const lease_storm_row &r : rows) {
        if (r.by_hand && !by_hand) continue;
        SCOPED_TRACE("ulimit -i " + std::to_string(r.sigpending) + ", " +
                     std::to_string(r.handles) + " handles, wake pipe " +
                     std::to_string(r.wake_room));
        // Descriptors for the handles within the server's budget of them
        // (a sixteenth and the waiting connections are kept aside).
        const rlim_t need = rlim_t(r.handles) + rlim_t(r.handles) / 15 + 4500;
        lease_storm_rlimit files(RLIMIT_NOFILE, need);
        rlimit nofile{};
        getrlimit(RLIMIT_NOFILE, &nofile);
        if (nofile.rlim_cur < need) {
            printf("row of %d handles skipped: the descriptor limit is %llu, %llu needed (no "
                   "right to raise it)\n",
                   r.handles, static_cast<unsigned long long>(nofile.rlim_cur),
                   static_cast<unsigned long long>(need));
            continue;
        }
        rw_server s("user_conf=" + lease_storm_users(t, t.str()) + "\n");
        ASSERT_TRUE(s.started);
        if (!leases_here(t.str())) GTEST_SKIP() << "no read leases on " << t.str();
        yxd_cli_init();
        const std::string f = t.file("leased" + std::to_string(row_no++) + ".bin");
        lease_storm_old_file(f, 128 << 10);
        lease_storm_clients lc;
        qd_lease_forget_past();
        const qd_lease_figures before = qd_lease_get_figures();
        lease_storm_take(s, f, r.handles, &lc);
        {
            const qd_lease_figures got = qd_lease_get_figures();
            ASSERT_EQ(got.taken - before.taken, uint64_t(r.handles))
                << "refused " << got.refused - before.refused << ", held back "
                << got.held_back - before.held_back;
        }
        // (A client that met a time-out on a loaded machine reopens its
        // handle elsewhere: the leases counted are those held.)
        const uint64_t held = qd_lease_get_figures().held;
        double wait_ms = 0;
        int room = 0;
        {
            if (r.wake_room) room = qd_lease_set_wake_room(r.wake_room);
            lease_storm_rlimit pending(RLIMIT_SIGPENDING, r.sigpending ? r.sigpending : RLIM_INFINITY);
            if (r.sigpending) ASSERT_TRUE(pending.set);
            const auto t0 = std::chrono::steady_clock::now();
            int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
            wait_ms = lease_storm_ms_since(t0);
            if (r.wake_room) qd_lease_set_wake_room(1 << 20);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        const qd_lease_figures after = qd_lease_get_figures();
        printf("ulimit -i %llu, wake pipe %d bytes, %d leases of one file: the writer waited %.1f ms; notices lost "
               "%llu times, %llu breaks found by looking, %llu socket table lookups, %llu given "
               "up at the limit, longest break so far %.1f ms\n",
               static_cast<unsigned long long>(r.sigpending), room, r.handles, wait_ms,
               static_cast<unsigned long long>(after.lost - before.lost),
               static_cast<unsigned long long>(after.rechecked - before.rechecked),
               static_cast<unsigned long long>(after.lookups - before.lookups),
               static_cast<unsigned long long>(after.late - before.late), after.worst_us / 1e3);
        EXPECT_GE(held, uint64_t(r.handles) * 99 / 100);
        EXPECT_EQ(after.breaks - before.breaks, held);
        EXPECT_EQ(after.held, 0u);
        // More breaks than the queue holds: some notices came as SIGIO; or
        // more than the wake pipe holds. Either way the file's leases began
        // their breaks with its first notice (or were found by looking),
        // and every one ended (above).
        if ((r.sigpending && rlim_t(r.handles) > r.sigpending) ||
            (r.wake_room && r.handles * 16 > room))
            EXPECT_GT(after.lost, before.lost);
        // Every client read all it was sent: the socket table was asked
        // once per session and pass, not once per lease, and no lease
        // waited for its limit.
        EXPECT_LT(after.lookups - before.lookups, uint64_t(r.handles));
        EXPECT_EQ(after.late, before.late);
        EXPECT_LT(wait_ms, 20000.0);
        // The sessions read on.
        std::vector<uint8_t> buf(64 << 10);
        for (size_t i = 0; i < lc.handles.size(); i += LEASE_STORM_PER_SESSION) {
            uint32_t packed = 0;
            EXPECT_EQ(yxd_cli_read_raw(lc.handles[i], buf.data(), buf.size(), buf.size(), &packed,
                                       0),
                      int64_t(buf.size()));
        }
    }
}

namespace
{

struct lease_hold_row {
    int handles, files, per_session;
    bool by_hand;
    rlim_t sigpending; // the user's pending-signal limit (ulimit -i); 0: as it is
};

// Runs yxd_rw.py's lease_holders until "ready"; stop() lets it close.
struct lease_holders {
    FILE *p = nullptr;
    std::string stop_file;
    bool ready = false;
    lease_holders(const rw_server &s, const std::vector<std::string> &files, int handles, int per,
                  const std::string &stop)
        : stop_file(stop)
    {
        std::string list;
        for (const std::string &f : files)
            list += (list.empty() ? "\"" : ", \"") + f + "\"";
        const std::string script =
            std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_rw.py";
        const std::string cmd =
            py3() + " " + script + " lease_holders " +
            sq(s.cfg(", \"files\": [" + list + "], \"handles\": " + std::to_string(handles) +
                     ", \"per\": " + std::to_string(per) + ", \"unread\": true, \"stop\": \"" +
                     stop + "\""));
        p = popen(cmd.c_str(), "r");
        char line[512];
        while (p && fgets(line, sizeof line, p)) {
            if (std::string(line).rfind("ready", 0) == 0) {
                ready = true;
                break;
            }
            fprintf(stderr, "lease_holders: %s", line);
        }
    }
    std::string stop()
    {
        write_file(stop_file, "");
        std::string out;
        char line[512];
        while (p && fgets(line, sizeof line, p))
            out += line;
        if (p) pclose(p);
        p = nullptr;
        return out;
    }
    ~lease_holders()
    {
        if (p) stop();
    }
};

} // namespace

// Sessions that take leases and then stop reading (one reply left unread
// each) hold every writer for the drain limit at most, counted from each
// file's first break signal, however many leases break at once, and with
// most notices lost: each writer's worst wait is printed; bounded in CI far
// below the kernel's 45 s.
TEST(qd_lease, writers_wait_the_drain_limit_at_most_for_readers_that_stop)
{
    const bool by_hand = getenv("YXD_TEST_LEASE_STORM") != nullptr;
    const lease_hold_row rows[] = {
        {7900, 1, 1000, false, 0},
        {4000, 40, 100, false, 0},
        // Fewer notices queue than files break: most files' notices come
        // as SIGIO, and their leases are found by looking.
        {4000, 40, 100, false, 16},
    };
    tmp_dir t; // the rows' files live to the end (see above)
    int row_no = 0;
    for (const lease_hold_row &r : rows) {
        if (r.by_hand && !by_hand) continue;
        SCOPED_TRACE(std::to_string(r.handles) + " handles of " + std::to_string(r.files) +
                     " files");
        rw_server s;
        ASSERT_TRUE(s.started);
        if (!leases_here(t.str())) GTEST_SKIP() << "no read leases on " << t.str();
        std::vector<std::string> files;
        for (int i = 0; i < r.files; i++) {
            files.push_back(t.file("held" + std::to_string(row_no) + "_" + std::to_string(i) + ".bin"));
            lease_storm_old_file(files.back(), 128 << 10);
        }
        row_no++;
        qd_lease_forget_past();
        const qd_lease_figures before = qd_lease_get_figures();
        lease_holders holders(s, files, r.handles, r.per_session, s.d.file("stop"));
        ASSERT_TRUE(holders.ready) << holders.stop();
        ASSERT_GE(qd_lease_get_figures().taken - before.taken, uint64_t(r.handles) * 99 / 100);
        const uint64_t held = qd_lease_get_figures().held;
        // One writer per file, all at once.
        std::vector<double> waits(files.size());
        {
            lease_storm_rlimit pending(RLIMIT_SIGPENDING, r.sigpending ? r.sigpending : RLIM_INFINITY);
            if (r.sigpending) ASSERT_TRUE(pending.set);
            std::vector<std::thread> writers;
            for (size_t i = 0; i < files.size(); i++)
                writers.emplace_back([&, i] {
                    const auto t0 = std::chrono::steady_clock::now();
                    int fd = open(files[i].c_str(), O_WRONLY | O_CLOEXEC);
                    waits[i] = lease_storm_ms_since(t0);
                    if (fd >= 0) close(fd);
                });
            for (std::thread &t : writers)
                t.join();
        }
        const qd_lease_figures after = qd_lease_get_figures();
        const double worst = *std::max_element(waits.begin(), waits.end());
        const double best = *std::min_element(waits.begin(), waits.end());
        const size_t over = size_t(std::count_if(waits.begin(), waits.end(), [](double w) {
            return w > QD_LEASE_DRAIN_MAX_MS + 100.0;
        }));
        printf("%d leases of %d files, every session with a reply unread, ulimit -i %llu: %d "
               "writers waited %.1f to %.1f ms (%zu over the drain limit + 100 ms); %llu given up "
               "at the limit, %llu found by looking, %llu socket table lookups, longest break so "
               "far %.1f ms\n",
               r.handles, r.files, static_cast<unsigned long long>(r.sigpending), r.files, best,
               worst, over,
               static_cast<unsigned long long>(after.late - before.late),
               static_cast<unsigned long long>(after.rechecked - before.rechecked),
               static_cast<unsigned long long>(after.lookups - before.lookups),
               after.worst_us / 1e3);
        if (r.sigpending && rlim_t(r.files) > r.sigpending) {
            EXPECT_GT(after.lost, before.lost);
            EXPECT_GT(after.rechecked, before.rechecked);
        }
        // Each session's connection ended at the limit (its client left
        // with a reply unread); its leases went at the limit, or at their
        // handles' close as the session ended.
        EXPECT_GE(held, uint64_t(r.handles) * 99 / 100);
        EXPECT_EQ(after.held, 0u);
        const uint64_t sessions = uint64_t((r.handles + r.per_session - 1) / r.per_session);
        EXPECT_GE(after.late - before.late, sessions);
        EXPECT_EQ(after.resets - before.resets, sessions);
        EXPECT_LT(worst, 20000.0);
        EXPECT_EQ(holders.stop().rfind("ok", 0), 0u);
    }
}

// Clients that read one file at full speed (preads of 1 MiB, one after
// another, each checked against the file): a local open for writing now and
// then waits only for what is on their connections. Printed: the worst wait
// (with YXD_TEST_LEASE_STORM, 100 clients for 60 s); bounded in CI far
// below the kernel's 45 s.
TEST(qd_lease, honest_readers_hold_a_writer_briefly)
{
    const bool by_hand = getenv("YXD_TEST_LEASE_STORM") != nullptr;
    const int clients = by_hand ? 100 : 20;
    const double seconds = by_hand ? 60 : 3;
    rw_server s;
    ASSERT_TRUE(s.started);
    if (!leases_here(s.d.str())) GTEST_SKIP() << "no read leases on " << s.d.str();
    yxd_cli_init();
    const std::string f = s.d.file("read.bin");
    std::string content(16 << 20, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = char(i * 2654435761u >> 24);
    write_file(f, content);
    lease_storm_backdate(f);
    const std::string url =
        "yxp://admin:adminpw@127.0.0.1:" + std::to_string(s.port) + "/?pack=none";
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, wrong{0}, cut_off{0};
    std::vector<std::thread> readers;
    for (int c = 0; c < clients; c++)
        readers.emplace_back([&, c] {
            errp e{};
            yxd_cli *cli = yxd_cli_connect_default(url.c_str(), &e);
            if (!cli) {
                wrong++;
                return;
            }
            yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RO);
            std::vector<uint8_t> buf(1 << 20);
            for (int64_t off = int64_t(c % 16) << 20; h && !stop.load();
                 off = (off + (1 << 20)) % int64_t(content.size())) {
                uint32_t packed = 0;
                int64_t n = yxd_cli_read_raw(h, buf.data(), buf.size(), buf.size(), &packed, off);
                // A client that a loaded machine kept from reading for the
                // whole drain limit loses its connection at a break.
                if (n < 0 && cli->dead) {
                    cut_off++;
                    break;
                }
                if (n != int64_t(buf.size()) ||
                    memcmp(buf.data(), content.data() + off, buf.size()) != 0) {
                    if (wrong++ == 0)
                        fprintf(stderr, "read at %lld: %lld [%s]\n", static_cast<long long>(off),
                                static_cast<long long>(n), errp_str(&e));
                }
                reads++;
            }
            yxd_cli_exit(cli);
        });
    qd_lease_forget_past();
    usleep(500000);
    const qd_lease_figures before = qd_lease_get_figures();
    const uint64_t zc = qd_read_zero_copy_replies();
    double worst = 0, total = 0;
    int opens = 0;
    const auto t_start = std::chrono::steady_clock::now();
    while (lease_storm_ms_since(t_start) < seconds * 1000) {
        const auto t0 = std::chrono::steady_clock::now();
        int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
        const double w = lease_storm_ms_since(t0);
        if (fd >= 0) close(fd);
        worst = std::max(worst, w);
        total += w;
        opens++;
        usleep(200000);
    }
    stop = true;
    for (std::thread &t : readers)
        t.join();
    const qd_lease_figures after = qd_lease_get_figures();
    printf("%d clients reading at full speed (%llu reads of 1 MiB, %llu without a copy): %d "
           "opens for writing waited %.1f ms at worst, %.1f ms on average; %llu breaks, %llu "
           "given up at the limit (%llu clients cut off)\n",
           clients, static_cast<unsigned long long>(reads.load()),
           static_cast<unsigned long long>(qd_read_zero_copy_replies() - zc), opens, worst,
           total / opens, static_cast<unsigned long long>(after.breaks - before.breaks),
           static_cast<unsigned long long>(after.late - before.late),
           static_cast<unsigned long long>(cut_off.load()));
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(cut_off.load(), after.resets - before.resets);
    EXPECT_LT(worst, 20000.0);
}

namespace
{

struct fresh_handle_row {
    const char *writer; // "appender": opens, appends a line, closes; "rewriter": opens, writes its bytes again, closes
    int every_ms;
    int sessions;
};

} // namespace

// The fresh-handle attack: sessions open a fresh handle of a file each
// cycle, take a lease with their second read and leave one more reply
// unread for 3 s, while a local program writes the file now and then. The
// file's breaks and changes, not the handle's, decide whether it is leased:
// the writer is held back at most once, never past the drain limit. Printed:
// the share of the run the writer was blocked and its worst wait
// (YXD_TEST_LEASE_STORM: 60 s a row; else 5 s).
TEST(qd_lease, fresh_handles_do_not_hold_a_writer_often)
{
    const double seconds = getenv("YXD_TEST_LEASE_STORM") ? 60 : 5;
    const fresh_handle_row rows[] = {{"appender", 50, 1}, {"rewriter", 200, 4}};
    tmp_dir t;
    int row_no = 0;
    for (const fresh_handle_row &r : rows) {
        SCOPED_TRACE(r.writer);
        rw_server s;
        ASSERT_TRUE(s.started);
        if (!leases_here(t.str())) GTEST_SKIP() << "no read leases on " << t.str();
        const std::string f = t.file("written" + std::to_string(row_no++) + ".log");
        const std::string line(100, 'l');
        lease_storm_old_file(f, 256 << 10);
        qd_lease_forget_past();
        const qd_lease_figures before = qd_lease_get_figures();
        std::string out;
        std::thread attack([&] {
            out = s.client("fresh_handles", ", \"file\": \"" + f + "\", \"seconds\": " +
                                                std::to_string(seconds) + ", \"sessions\": " +
                                                std::to_string(r.sessions) + ", \"hold\": 3");
        });
        const std::string content(256 << 10, 'r');
        double blocked = 0, worst = 0;
        int writes = 0;
        const auto t_start = std::chrono::steady_clock::now();
        while (lease_storm_ms_since(t_start) < seconds * 1000) {
            const auto t0 = std::chrono::steady_clock::now();
            const bool append = std::string(r.writer) == "appender";
            int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : 0));
            ASSERT_GE(fd, 0);
            if (append)
                EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
            else
                EXPECT_EQ(pwrite(fd, content.data(), content.size(), 0), ssize_t(content.size()));
            close(fd);
            const double w = lease_storm_ms_since(t0);
            blocked += w;
            worst = std::max(worst, w);
            writes++;
            usleep(useconds_t(r.every_ms) * 1000);
        }
        const double run_ms = lease_storm_ms_since(t_start);
        attack.join();
        const qd_lease_figures after = qd_lease_get_figures();
        printf("fresh-handle attack of %d session(s) against a %s every %d ms, %.0f s: %s; %d "
               "writes blocked %.2f%% of the run, worst wait %.1f ms; %llu leases taken, %llu "
               "breaks, %llu held back\n",
               r.sessions, r.writer, r.every_ms, run_ms / 1000, out.c_str(), writes,
               100 * blocked / run_ms, worst,
               static_cast<unsigned long long>(after.taken - before.taken),
               static_cast<unsigned long long>(after.breaks - before.breaks),
               static_cast<unsigned long long>(after.held_back - before.held_back));
        EXPECT_EQ(out.rfind("ok", 0), 0u) << out;
        // The file changes all the time: once its first break is past, it
        // is never leased again while the writer goes on.
        EXPECT_LE(after.breaks - before.breaks, 1u);
        EXPECT_LT(worst, 20000.0);
    }
}

// A client with a small receive buffer stops reading in the middle of a
// reply sent under a read lease; a local program cuts the file. At the
// drain limit the connection ends with what the daemon's socket had not
// sent dropped, before the lease goes and the cut runs: the client then
// reads at most what its own socket had received, and no byte past those
// differs from the file's; read again in a new session, the range is the
// cut file's.
TEST(qd_lease, a_stalled_reader_loses_its_connection_not_its_bytes)
{
    tmp_dir t;
    rw_server s;
    ASSERT_TRUE(s.started);
    if (!leases_here(t.str())) GTEST_SKIP() << "no read leases on " << t.str();
    const std::string f = t.file("cut.bin"), orig = t.file("orig.bin");
    run("head -c 8M /dev/urandom > " + sq(f) + " && cp " + sq(f) + " " + sq(orig));
    lease_storm_backdate(f);
    qd_lease_forget_past();
    const qd_lease_figures before = qd_lease_get_figures();
    const std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_rw.py";
    const std::string cmd = py3() + " " + script + " stalled_reader " +
                            sq(s.cfg(", \"file\": \"" + f + "\", \"orig\": \"" + orig +
                                     "\", \"piece\": 4194304, \"cut\": \"" + t.file("cut") +
                                     "\""));
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = "";
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    ASSERT_EQ(std::string(line).rfind("stalled", 0), 0u) << line;
    usleep(200000);
    const qd_lease_figures mid = qd_lease_get_figures();
    // A cut at an odd place past what the client received: its block is
    // zeroed in place from there.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(truncate(f.c_str(), 4 * 65536 + 40001), 0);
    const double wait_ms = lease_storm_ms_since(t0);
    write_file(t.file("cut"), "");
    std::string out;
    while (fgets(line, sizeof line, p))
        out += line;
    pclose(p);
    const qd_lease_figures after = qd_lease_get_figures();
    printf("a reader stopped mid-reply: the cut waited %.1f ms; client: %s", wait_ms, out.c_str());
    EXPECT_EQ(mid.held, before.held + 1) << "the reply went under a lease";
    EXPECT_EQ(after.late - before.late, 1u);
    EXPECT_EQ(after.resets - before.resets, 1u);
    long long queued = -1, read_after = -1, bad = -1;
    char again[8] = "";
    ASSERT_EQ(sscanf(out.c_str(), "ok queued=%lld after=%lld end=%*s bad=%lld again=%7s", &queued,
                     &read_after, &bad, again),
              4)
        << out;
    EXPECT_LE(read_after, queued);
    EXPECT_EQ(bad, 0);
    // Read again, as a resuming client does, the range answers the cut file.
    EXPECT_STREQ(again, "ok");
    EXPECT_LT(wait_ms, 20000.0);
}

namespace
{

void lease_signal_other_part(int) {}

} // namespace

// The lease signal handled by another part of the process before the lease
// module starts (a process of its own: the start is once per process):
// the module leaves that handler alone, says why, and takes no leases.
TEST(qd_lease, start_refuses_a_signal_another_part_handles)
{
    const int sig = qd_lease_signal();
    ASSERT_GE(sig, SIGRTMIN);
    ASSERT_LE(sig, SIGRTMAX);
    struct sigaction other {}, was {}, now {};
    other.sa_handler = lease_signal_other_part;
    sigemptyset(&other.sa_mask);
    ASSERT_EQ(sigaction(sig, &other, &was), 0);
    log_capture cap;
    EXPECT_FALSE(qd_lease_init());
    EXPECT_EQ(qd_lease_set_wake_room(4096), -1) << "no lease thread";
    ASSERT_EQ(sigaction(sig, &was, &now), 0);
    EXPECT_EQ(now.sa_handler, lease_signal_other_part);
    EXPECT_TRUE(cap.contains("signal " + std::to_string(sig) + " is another part's"));
}
