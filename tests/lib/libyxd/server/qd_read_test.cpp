// The data requests over the wire (python3 client with python3-lz4), their
// trace lines and the transfer-rate limiter.
#include "libyxd/server/qd_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "lib/libyxd/server/race_readers.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/log/log2.h"
#include "libpal/basic/atomic_field.h"
#include "libpal/basic/clock.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"
#include "libyxd/server/qd_lease.h"
#include "libyxd/client/qd_client.h"
#include "libpal/os/open_flags.h"

using namespace yxd_test;

namespace
{

// A file of random bytes, last changed an hour ago as a file a client
// reads mostly is (a file changed lately takes no read lease).
std::string make_random(const tmp_dir &d, const std::string &name, int mib)
{
    std::string f = d.file(name);
    run("head -c " + std::to_string(mib) + "M /dev/urandom > " + sq(f) + " && touch -m -d '-1 hour' " + sq(f));
    return f;
}

std::string sha(const std::string &f)
{
    return run("sha256sum " + sq(f) + " | cut -d' ' -f1");
}

bool line_at(const log_capture &cap, int32_t level, const std::string &text)
{
    for (const auto &l : cap.lines())
        if (l.level == level && l.text.find(text) != std::string::npos) return true;
    return false;
}

} // namespace

TEST(qd_read, reads_and_writes_from_a_python_client)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    std::string f = make_random(s.d, "data.bin", 1);
    std::string big = make_random(s.d, "big.bin", 16);
    EXPECT_EQ(s.client("rw", ", \"file\": \"" + f + "\", \"big\": \"" + big + "\""), "ok");
    // The packed 4096 bytes landed at 4096.
    EXPECT_EQ(run("cmp -n 4096 -i 0:4096 " + sq(s.d.file("written.bin")) + " " + sq(f) +
                  " && echo same"),
              "same");
    EXPECT_EQ(run("head -c 104 " + sq(f) + " | tail -c 4"), "WXYZ");
}

TEST(qd_read, readonly_refuses_writes_before_unpacking)
{
    rw_server s("readonly=1\n");
    ASSERT_TRUE(s.started);
    std::string f = make_random(s.d, "data.bin", 1);
    std::string before = sha(f);
    EXPECT_EQ(s.client("readonly", ", \"file\": \"" + f + "\""), "ok");
    EXPECT_EQ(sha(f), before);
}

TEST(qd_read, foreign_closed_and_unknown_handles)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    std::string f = make_random(s.d, "data.bin", 1);
    EXPECT_EQ(s.client("handles", ", \"file\": \"" + f + "\""), "ok");
}

// Plain replies sent from the file (plain TCP) and with TLS records
// collected are byte for byte those of the buffered paths: short reads at
// the end, odd lengths with padding (also of replies read in several
// slices, ending in either of their two places), reads from the file's
// position and requests that arrive together.
TEST(qd_read, replies_from_the_file_are_the_buffered_bytes)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    std::string f = s.d.file("odd.bin");
    run("head -c " + std::to_string((17 << 20) + 4097) + " /dev/urandom > " + sq(f) +
        " && touch -m -d '-1 hour' " + sq(f));
    const std::string extra = ", \"file\": \"" + f + "\"";
    uint64_t before = qd_read_file_replies();
    std::string fast = s.client("wire", extra);
    uint64_t sent_from_file = qd_read_file_replies() - before;
    bool ff = qd_read_set_from_file(false);
    bool collect = ssl_set_collect_records(false);
    std::string slow = s.client("wire", extra);
    qd_read_set_from_file(ff);
    ssl_set_collect_records(collect);
    ASSERT_EQ(fast.find("FAIL"), std::string::npos) << fast;
    ASSERT_EQ(fast.find("ERROR"), std::string::npos) << fast;
    EXPECT_EQ(fast, slow);
    EXPECT_EQ(std::count(fast.begin(), fast.end(), '\n') + 1, 2 * 18);
    // Where the file system allows it, the large plain reads went from the file.
    if (run("stat -f -c %T " + sq(f)) == "ext2/ext3" || run("stat -f -c %T " + sq(f)) == "tmpfs") {
        EXPECT_GE(sent_from_file, 9u);
    }
}

// Under TLS, plain replies from a file go from the page cache where the
// kernel makes the records (its TLS), and are read in slices and sent
// through records made in user space where it has none; either way the
// bytes are those of the buffered path.
TEST(qd_read, yxps_replies_from_the_file_through_the_kernel_tls_where_it_has_one)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    std::string f = s.d.file("odd.bin");
    run("head -c " + std::to_string((17 << 20) + 4097) + " /dev/urandom > " + sq(f));
    uint64_t before = qd_read_tls_file_replies();
    std::string fast = s.client("wire", ", \"file\": \"" + f + "\"");
    uint64_t from_file = qd_read_tls_file_replies() - before;
    ASSERT_EQ(fast.find("FAIL"), std::string::npos) << fast;
    ASSERT_EQ(fast.find("ERROR"), std::string::npos) << fast;
    std::string ulp = run("cat /proc/sys/net/ipv4/tcp_available_ulp");
    if (from_file > 0) {
        printf("yxps: %llu replies sent from the file through the kernel's TLS\n",
               static_cast<unsigned long long>(from_file));
        return;
    }
    EXPECT_EQ(ulp.find("tls"), std::string::npos)
        << "the kernel lists tls, yet no yxps reply went from the file";
    GTEST_SKIP() << "the kernel offers no TLS (\"tls\" is not in /proc/sys/net/ipv4/tcp_available_ulp: "
                 << ulp << "): yxps replies went through records made in user space";
}

// A client that asks for large reads and leaves before (or while) the reply
// goes out ends only its own session.
TEST(qd_read, a_client_that_leaves_mid_reply)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    std::string f = make_random(s.d, "data.bin", 17);
    EXPECT_EQ(s.client("drop", ", \"file\": \"" + f + "\""), "ok");
}

namespace
{

// The channels a reader of the test server comes by, logged in as admin:
// plain yxp and yxps sending data as it is, and (with_lz4) yxp packing it.
struct channel {
    const char *name;
    std::string url;
};

std::vector<channel> channels_of(const rw_server &s, bool with_lz4)
{
    const std::string who = "admin:adminpw@";
    const std::string plain = "yxp://" + who + "127.0.0.1:" + std::to_string(s.port);
    std::vector<channel> v = {
        {"yxp", plain + "/?pack=none"},
        {"yxps", "yxps://" + who + "localhost:" + std::to_string(s.tls_port) + "/?pack=none"},
    };
    if (with_lz4) v.push_back({"lz4", plain + "/?pack=lz4"});
    return v;
}

// The content of the shrinking file: a byte of each offset, never shifted
// by a page or a slice.
uint8_t pattern_at(uint64_t off)
{
    return static_cast<uint8_t>((off % 251) ^ ((off >> 12) & 0xff));
}

void put_pattern(int fd, int64_t from, int64_t to)
{
    std::vector<uint8_t> b(1 << 20);
    for (int64_t at = from; at < to;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(to - at, static_cast<int64_t>(b.size())));
        for (size_t i = 0; i < n; i++)
            b[i] = pattern_at(static_cast<uint64_t>(at) + i);
        ASSERT_EQ(pwrite(fd, b.data(), n, at), static_cast<ssize_t>(n));
        at += static_cast<int64_t>(n);
    }
}

struct shrink_figures {
    int preads = 0, short_preads = 0, truncations = 0, resumes = 0, cut_zeros = 0;
    uint64_t cuts = 0, from_file = 0;
};

// The largest block of the page cache that a cut may zero the rest of: a
// truncate zeroes the cut block past the new end in place before it drops
// or splits it, and the kernel's read of that block, racing the cut, may
// copy those zeros with the length of the file before the cut (a page
// reference on its way to a socket shows them too). A local read gets them
// as a read through yxd does: they are no fault of the server, and are
// counted apart.
constexpr uint64_t CUT_BLOCK_MAX = 2 << 20;

// The cuts of the writer, in order, each noted before its truncate begins.
struct cut_log {
    std::mutex mu;
    std::vector<int64_t> at;
    size_t count()
    {
        std::lock_guard<std::mutex> g(mu);
        return at.size();
    }
    void add(int64_t cut)
    {
        std::lock_guard<std::mutex> g(mu);
        at.push_back(cut);
    }
    // Whether a zero at off may come from one of the cuts [from, to) or
    // from the one under way when they began.
    bool zeroed_by_cut(uint64_t off, size_t from, size_t to)
    {
        std::lock_guard<std::mutex> g(mu);
        for (size_t k = from > 0 ? from - 1 : 0; k < to && k < at.size(); k++) {
            auto c = static_cast<uint64_t>(at[k]);
            if (off >= c && off < (c / CUT_BLOCK_MAX + 1) * CUT_BLOCK_MAX) return true;
        }
        return false;
    }
};

// Unpacked 8 MiB preads of one handle for about two seconds (and for at
// least 30 preads and 30 cuts, however slow the build) while another writer
// cuts the file to an odd length and grows it back with the same bytes
// every 10 ms: every byte read is the file's at its offset, and the session
// with its handle lives on (resume on: a reply that could only be cut short
// would cost a reconnect, counted in resumes).
void preads_of_a_shrinking_file(const rw_server &s, const std::string &url, shrink_figures *fig)
{
    const int64_t size = 24 << 20;
    const int32_t len = 8 << 20;
    std::string f = s.d.file("shrinking.bin");
    int wfd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(wfd, 0);
    put_pattern(wfd, 0, size);
    int32_t level = log2_default_level.exchange(LOG_LV_VERB);
    log_capture cap;
    errp e{};
    yxd_cli *cli = yxd_cli_connect_default(url.c_str(), &e);
    ASSERT_NE(cli, nullptr) << errp_str(&e);
    ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&e);
    yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RO);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    uint64_t cuts = qd_read_cut_replies(), from_file = qd_read_file_replies();
    std::atomic<bool> stop{false};
    std::atomic<int> truncations{0};
    cut_log cut_at;
    std::thread writer([&] {
        std::mt19937 rnd(7);
        while (!stop.load()) {
            int64_t cut = static_cast<int64_t>(rnd() % static_cast<uint32_t>(size - (1 << 20))) | 1;
            cut_at.add(cut);
            EXPECT_EQ(ftruncate(wfd, cut), 0);
            truncations++;
            usleep(5000);
            put_pattern(wfd, cut, size);
            usleep(5000);
        }
    });
    std::vector<uint8_t> buf(static_cast<size_t>(len));
    std::mt19937 rnd(11);
    // A minute at most, whatever comes.
    const uint64_t start = os_clock_ms();
    auto go_on = [&] {
        uint64_t now = os_clock_ms();
        return now - start < 60000 &&
               (now - start < 2000 || fig->preads < 30 || truncations.load() < 30);
    };
    int wrong = 0;
    while (go_on() && !cli->dead) {
        int64_t off = static_cast<int64_t>(rnd() % static_cast<uint32_t>(size - len + 1));
        uint32_t packed = 0;
        const size_t cuts_before = cut_at.count();
        int64_t n = yxd_cli_read_raw(h, buf.data(), buf.size(), buf.size(), &packed, off);
        const size_t cuts_after = cut_at.count();
        fig->preads++;
        if (n < 0) {
            ADD_FAILURE() << "pread at " << off << ": " << errp_str(&e);
            break;
        }
        EXPECT_EQ(packed, static_cast<uint32_t>(n));
        if (n < len) fig->short_preads++;
        for (int64_t i = 0; i < n; i++) {
            const uint8_t got = buf[static_cast<size_t>(i)];
            const auto at = static_cast<uint64_t>(off + i);
            if (got == pattern_at(at)) continue;
            if (got == 0 && cut_at.zeroed_by_cut(at, cuts_before, cuts_after)) {
                fig->cut_zeros++;
                continue;
            }
            if (wrong++ < 5)
                ADD_FAILURE() << "byte " << at << " of a pread at " << off << " is " << int(got)
                              << ", the file's is " << int(pattern_at(at));
        }
    }
    stop = true;
    writer.join();
    fig->truncations = truncations.load();
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(cli->dead);
    fig->cuts = qd_read_cut_replies() - cuts;
    fig->from_file = qd_read_file_replies() - from_file;
    for (const auto &l : cap.lines())
        if (l.text.find(" fix ok") != std::string::npos) fig->resumes++;
    // The same handle reads on, whole, once the file stands still.
    put_pattern(wfd, 0, size);
    uint32_t packed = 0;
    EXPECT_EQ(yxd_cli_read_raw(h, buf.data(), buf.size(), buf.size(), &packed, 4097), len)
        << errp_str(&e);
    EXPECT_TRUE(
        std::equal(buf.begin(), buf.end(), buf.begin(), [&, i = 0](uint8_t a, uint8_t) mutable {
            return a == pattern_at(4097 + static_cast<uint64_t>(i++));
        }));
    EXPECT_EQ(yxd_cli_get_size(h), size);
    EXPECT_EQ(yxd_cli_exit(cli), 0);
    close(wfd);
    log2_default_level = level;
    printf(
        "%d preads (%d short), %d truncations, %llu replies from the file, %llu cut, %d resumes, "
        "%d zeros of a cut racing a read\n",
        fig->preads, fig->short_preads, fig->truncations,
        static_cast<unsigned long long>(fig->from_file), static_cast<unsigned long long>(fig->cuts),
        fig->resumes, fig->cut_zeros);
}

} // namespace

// A writer cutting a shared file under other readers' large preads costs
// them no session. A large reply is sized by the file's length just before
// it goes out, its data sent from the page cache (yxp, the kernel's TLS) or
// read slice by slice as it goes (yxps with records made here): when the
// file shrank under it, the frame is left unfinished and the client's
// resume fetches the reply read again; that handle's later replies are
// read before they are sized, so it happens once.
TEST(qd_read, a_file_shrinking_under_preads_ends_no_session)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    ssl_cli_set_trust_file(s.crt.c_str());
    for (const channel &r : channels_of(s, false)) {
        SCOPED_TRACE(r.name);
        shrink_figures fig;
        preads_of_a_shrinking_file(s, r.url, &fig);
        EXPECT_GT(fig.truncations, 10);
        EXPECT_GT(fig.preads, 10);
        EXPECT_EQ(static_cast<uint64_t>(fig.resumes), fig.cuts);
        EXPECT_LE(fig.cuts, 1u);
    }
    ssl_cli_set_trust_file(nullptr);
}

namespace
{

// Another process that changes a file in rounds (yxd_cutter.py in one of
// its modes), and the rounds it began.
struct cutter {
    pid_t pid = -1;
    uint64_t *rounds = nullptr;

    cutter(const rw_server &s, const std::string &file, const char *mode, int seed)
    {
        std::string log = s.d.file("rounds.bin");
        unlink(log.c_str());
        std::string script =
            std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_cutter.py";
        std::string py = py3(), arg = std::to_string(seed);
        pid = fork();
        if (pid == 0) {
            execlp(py.c_str(), py.c_str(), script.c_str(), file.c_str(), log.c_str(), mode,
                   arg.c_str(), nullptr);
            _exit(127);
        }
        // The file appears whole (renamed into place); then the first round.
        struct stat st {
        };
        for (int i = 0; i < 1000 && stat(log.c_str(), &st) != 0; i++)
            usleep(10000);
        int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
        void *m = fd >= 0 ? mmap(nullptr, 8, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0) close(fd);
        if (m == MAP_FAILED) return;
        rounds = static_cast<uint64_t *>(m);
        for (int i = 0; i < 1000 && count() == 0; i++)
            usleep(10000);
    }
    ~cutter()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (rounds) munmap(rounds, 8);
    }
    cutter(const cutter &) = delete;
    cutter &operator=(const cutter &) = delete;

    uint64_t count() const { return rounds ? std::atomic_ref<uint64_t>(*rounds).load() : 0; }
};

constexpr int64_t RACE_FILE = 16 << 20;

// What each reader asks for in turn, the largest last: small reads and
// large ones, which plain yxp sends in different ways (through the
// session's pipe what it holds, by sendfile the rest).
constexpr int32_t RACE_SIZES[] = {64 << 10, 100 << 10, (128 << 10) + 1, 1 << 20, 8 << 20};
constexpr size_t RACE_KINDS = sizeof RACE_SIZES / sizeof RACE_SIZES[0];
constexpr int32_t RACE_READ_MAX = RACE_SIZES[RACE_KINDS - 1];

// The racing file's bytes: the only bytes its writer ever writes there.
const std::vector<uint8_t> &race_pattern()
{
    static const std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(static_cast<size_t>(RACE_FILE));
        for (size_t i = 0; i < v.size(); i++)
            v[i] = pattern_at(i);
        return v;
    }();
    return p;
}

struct race_figures {
    uint64_t reads = 0, short_reads = 0, failed = 0, failed_64k = 0, bad_replies = 0,
             zero_bytes = 0, other_bytes = 0;
    std::array<uint64_t, RACE_KINDS> zero_runs{}; // by RACE_SIZES
    uint64_t all_zero_runs() const
    {
        return std::accumulate(zero_runs.begin(), zero_runs.end(), uint64_t(0));
    }
    std::string first_failure, first_wrong;
};

// Counts the bytes of a reply of n bytes (asked: RACE_SIZES[kind] at off)
// that the file never held there: zeros, with the runs of zeros that hold
// them, apart from the others.
void race_check(const uint8_t *got, size_t n, int64_t off, size_t kind, race_figures *fig)
{
    const int32_t len = RACE_SIZES[kind];
    const uint8_t *want = race_pattern().data() + off;
    if (memcmp(got, want, n) == 0) return;
    fig->bad_replies++;
    size_t run_end = 0;
    for (size_t i = 0; i < n; i++) {
        if (got[i] == want[i]) continue;
        if (fig->first_wrong.empty())
            fig->first_wrong = "byte " + std::to_string(off + static_cast<int64_t>(i)) +
                               " of a read of " + std::to_string(len) + " at " +
                               std::to_string(off) + " is " + std::to_string(got[i]) +
                               ", the file's " + std::to_string(want[i]);
        if (got[i] != 0) {
            fig->other_bytes++;
            continue;
        }
        fig->zero_bytes++;
        if (i >= run_end) {
            fig->zero_runs[kind]++;
            for (run_end = i; run_end < n && got[run_end] == 0; run_end++) {
            }
        }
    }
}

// A reader's reads until go_on(reads) says no: RACE_SIZES in turn at random
// offsets, a quarter of them unaligned. read(buf, len, off, why) answers the
// bytes read; -1 (why told) for a failed read, after which the reader
// starts again, -2 when it cannot.
using race_read = std::function<int64_t(uint8_t *, int32_t, int64_t, std::string *)>;

void race_reads(const race_read &read, uint32_t seed, const std::function<bool(uint64_t)> &go_on,
                race_figures *fig)
{
    std::vector<uint8_t> buf(static_cast<size_t>(RACE_READ_MAX));
    std::mt19937_64 rnd(seed);
    while (go_on(fig->reads)) {
        const size_t kind = fig->reads % RACE_KINDS;
        const int32_t len = RACE_SIZES[kind];
        int64_t off = static_cast<int64_t>(rnd() % ((RACE_FILE - len) / 4096 + 1)) * 4096;
        if (fig->reads % 4 == 3)
            off = std::min<int64_t>(off + 1 + static_cast<int64_t>(rnd() % 4095), RACE_FILE - len);
        fig->reads++;
        std::string why;
        int64_t n = read(buf.data(), len, off, &why);
        if (n < 0 || n > len) {
            if (kind == 0) fig->failed_64k++;
            if (fig->failed++ == 0)
                fig->first_failure = "a read of " + std::to_string(len) + " at " +
                                     std::to_string(off) + " answered " + std::to_string(n) +
                                     (why.empty() ? "" : ": " + why);
            if (n == -2) break;
            continue;
        }
        if (n < len) fig->short_reads++;
        race_check(buf.data(), static_cast<size_t>(n), off, kind, fig);
    }
}

// How another process changes the racing file (yxd_cutter.py's modes).
struct race_row {
    const char *mode, *what;
};

// The readers of a row, all at once: a local pread (the control), the
// project's client with and without resume on every channel, and the raw
// client of yxd_rw.py on every channel.
struct race_reader {
    race_by by;
    std::string channel, url;
    race_figures fig;
    std::string name() const { return race_reader_name(by, channel); }
};

// The raw client's figures as readers: yxd_rw.py race prints a line per
// channel, the channel and its figures in race_figures' order (the zero
// runs as a/b/c/d/e), " | " the first failure, " | " the first wrong byte.
void add_raw_readers(const std::string &out, std::vector<race_reader> *readers)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        race_reader r{race_by::raw, "", "", {}};
        const size_t bar = line.find(" | "), bar2 = line.find(" | ", bar + 1);
        std::istringstream in(line.substr(0, bar));
        race_figures &g = r.fig;
        std::string runs;
        in >> r.channel >> g.reads >> g.short_reads >> g.failed >> g.failed_64k >>
            g.bad_replies >> runs >> g.zero_bytes >> g.other_bytes;
        std::istringstream by_size(runs);
        char slash = 0;
        for (size_t k = 0; k < RACE_KINDS; k++) {
            if (k) by_size >> slash;
            by_size >> g.zero_runs[k];
        }
        if (!in || !by_size || bar2 == std::string::npos) {
            ADD_FAILURE() << "yxd_rw.py race: " << out;
            return;
        }
        g.first_failure = line.substr(bar + 3, bar2 - bar - 3);
        g.first_wrong = line.substr(bar2 + 3);
        readers->push_back(std::move(r));
    }
}

void print_race_row(const std::string &head, const std::vector<race_reader> &readers)
{
    printf("%s\n  %-19s %7s %7s %7s %9s %6s %22s %10s %6s\n", head.c_str(), "reader", "reads",
           "short", "failed", "of 64 KiB", "bad", "zero runs (by size)", "zero bytes", "other");
    for (const race_reader &r : readers) {
        const race_figures &g = r.fig;
        std::string runs = std::to_string(g.all_zero_runs()) + " (";
        for (size_t k = 0; k < RACE_KINDS; k++)
            runs += (k ? "/" : "") + std::to_string(g.zero_runs[k]);
        printf("  %-19s %7llu %7llu %7llu %9llu %6llu %22s %10llu %6llu\n", r.name().c_str(),
               static_cast<unsigned long long>(g.reads),
               static_cast<unsigned long long>(g.short_reads),
               static_cast<unsigned long long>(g.failed),
               static_cast<unsigned long long>(g.failed_64k),
               static_cast<unsigned long long>(g.bad_replies), (runs + ")").c_str(),
               static_cast<unsigned long long>(g.zero_bytes),
               static_cast<unsigned long long>(g.other_bytes));
    }
    fflush(stdout);
}

} // namespace

// Every byte a read answers is one the file held at that offset, on every
// channel, whatever another process does to the file: it holds the file
// open, cuts it at odd places and writes it back; it opens, cuts, writes
// and closes it each round; or it rotates it by copy and truncate. A reply
// may be short (the file was shorter then); it never holds zeros the file
// never held there (a cut zeroes the rest of its page-cache block in place,
// in pages a reply may still have on their way). A local pread is the
// control: its other bytes are always the file's, its zeros are counted
// only (the kernel's own read of more than a block may copy those of a cut
// racing it). A reader that resumes never sees a read fail, nor one of lz4;
// a plain 64 KiB read ends no session, a read past 1 MiB may. Each row
// reads for YXD_TEST_CUT_SECONDS (default 2; 60 for a run by hand), and for
// at least 40 reads per reader and 30 rounds of the writer, a minute at
// most; its counts are printed.
TEST(qd_read, every_byte_read_is_one_the_file_held_while_another_process_changes_it)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    ssl_cli_set_trust_file(s.crt.c_str());
    const char *env = getenv("YXD_TEST_CUT_SECONDS");
    const double seconds = env && atof(env) > 0 ? atof(env) : 2;
    const uint64_t min_reads = 40, min_rounds = 30;
    const race_row rows[] = {
        {"hold", "holds the file open, cuts it at odd places and writes it back"},
        {"reopen", "opens, cuts (O_TRUNC or at an odd place), writes and closes it each round"},
        {"rotate", "copies it aside and cuts it to nothing, a logger appending it back"},
    };
    int seed = 1;
    for (const race_row &row : rows) {
        SCOPED_TRACE(row.mode);
        const std::string f = s.d.file(std::string("race_") + row.mode + ".bin");
        {
            int wfd = open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(wfd, 0);
            put_pattern(wfd, 0, RACE_FILE);
            close(wfd);
        }
        std::vector<race_reader> readers;
        readers.push_back({race_by::local, "", "", {}});
        for (const channel &c : channels_of(s, true))
            for (race_by by : {race_by::client, race_by::resume})
                readers.push_back({by, c.name, c.url, {}});
        cutter cut(s, f, row.mode, seed);
        ASSERT_GT(cut.count(), 0u) << "yxd_cutter.py " << row.mode << " did not start";
        const uint64_t zero_copy_before = qd_read_zero_copy_replies(),
                       file_before = qd_read_file_replies();
        const uint64_t start = os_clock_ms();
        auto go_on = [&](uint64_t reads) {
            const uint64_t t = os_clock_ms() - start;
            return t < 60000 &&
                   (t < seconds * 1000 || reads < min_reads || cut.count() < min_rounds);
        };
        std::string raw_out;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            raw_out = s.client("race", ", \"file\": \"" + f +
                                           "\", \"size\": " + std::to_string(RACE_FILE) +
                                           ", \"rounds\": \"" + s.d.file("rounds.bin") +
                                           "\", \"seconds\": " + std::to_string(seconds) +
                                           ", \"min_reads\": " + std::to_string(min_reads) +
                                           ", \"min_rounds\": " + std::to_string(min_rounds) +
                                           ", \"seed\": " + std::to_string(seed));
        });
        for (size_t k = 0; k < readers.size(); k++) {
            threads.emplace_back([&, k] {
                race_reader &r = readers[k];
                const auto rseed = static_cast<uint32_t>(seed * 100 + static_cast<int>(k));
                if (r.by == race_by::local) {
                    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
                    race_reads(
                        [&](uint8_t *buf, int32_t len, int64_t off, std::string *why) -> int64_t {
                            ssize_t n = pread(fd, buf, static_cast<size_t>(len), off);
                            if (n < 0) *why = strerror(errno);
                            return fd < 0 ? -2 : n;
                        },
                        rseed, go_on, &r.fig);
                    if (fd >= 0) close(fd);
                    return;
                }
                race_client c(r.url, f, r.by == race_by::resume, RACE_READ_MAX);
                race_reads([&](uint8_t *buf, int32_t len, int64_t off,
                               std::string *why) { return c.read(buf, len, off, why); },
                           rseed, go_on, &r.fig);
            });
        }
        for (std::thread &t : threads)
            t.join();
        const uint64_t rounds = cut.count();
        add_raw_readers(raw_out, &readers);
        EXPECT_EQ(readers.size(), 1 + 3 * 3u) << raw_out;
        std::string head = std::string(row.mode) + ": another process " + row.what + "; " +
                           std::to_string(rounds) + " rounds, " +
                           std::to_string(qd_read_zero_copy_replies() - zero_copy_before) +
                           " replies without a copy, " +
                           std::to_string(qd_read_file_replies() - file_before) + " from the file";
        print_race_row(head, readers);
        EXPECT_GE(rounds, min_rounds);
        for (const race_reader &r : readers) {
            SCOPED_TRACE(r.name());
            const race_figures &g = r.fig;
            EXPECT_GE(g.reads, min_reads);
            // The file was shorter than some of the ranges asked.
            EXPECT_GT(g.short_reads, 0u);
            // The writer writes the file's own bytes only: another byte read
            // locally would be the harness's fault.
            EXPECT_EQ(g.other_bytes, 0u) << g.first_wrong;
            if (r.by == race_by::local) continue;
            EXPECT_EQ(g.all_zero_runs(), 0u) << g.first_wrong;
            if (r.by == race_by::resume || r.channel == "lz4") {
                EXPECT_EQ(g.failed, 0u) << g.first_failure;
            } else {
                // A plain 64 KiB reply ends no session: it goes under a read
                // lease, which no cut passes, or it is read whole first.
                EXPECT_EQ(g.failed_64k, 0u) << g.first_failure;
            }
        }
        seed++;
    }
    ssl_cli_set_trust_file(nullptr);
}

// A handle's replies follow its file's length as it changes, on the
// server's word alone: a read past the end the handle saw before gets what a
// local writer appended since, and a cut made through this server (by the
// handle, by path, by an open that truncates) is seen before the next reply
// is sized, within the length the handle saw too. Every reply is the bytes
// coreutils read there, and the session lives on without a resume.
TEST(qd_read, replies_follow_a_file_that_grows_or_is_cut)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    const std::string url =
        "yxp://admin:adminpw@127.0.0.1:" + std::to_string(s.port) + "/?pack=none";
    constexpr int64_t K64 = 64 << 10;
    struct read_at {
        int64_t off, want;
    };
    struct change_case {
        const char *name;
        std::function<void(yxd_cli *, yxd_cli_handle *, const std::string &)> change;
        std::vector<read_at> reads;
    } cases[] = {
        {"a local append",
         [](yxd_cli *, yxd_cli_handle *, const std::string &f) {
             run("head -c 300000 /dev/urandom >> " + sq(f));
         },
         {{3 * K64, K64}, {200000, K64}, {500000 - 1, 1}, {500000, 0}}},
        {"a cut through the handle",
         [](yxd_cli *, yxd_cli_handle *h, const std::string &) {
             EXPECT_EQ(yxd_cli_ftruncate(h, 70001), 0);
         },
         {{K64, 70001 - K64}, {2 * K64, 0}, {0, K64}}},
        {"a cut by path",
         [](yxd_cli *cli, yxd_cli_handle *, const std::string &f) {
             EXPECT_EQ(yxd_cli_truncate(cli, f.c_str(), 70001), 0);
         },
         {{K64, 70001 - K64}, {2 * K64, 0}}},
        {"an open that truncates, then a local append",
         [](yxd_cli *cli, yxd_cli_handle *, const std::string &f) {
             yxd_cli_handle *t = yxd_cli_open(cli, f.c_str(), PL_OF_RW | PL_OF_TRUNC);
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(yxd_cli_close(t), 0);
             run("head -c 70001 /dev/urandom >> " + sq(f));
         },
         {{K64, 70001 - K64}, {2 * K64, 0}, {0, K64}}},
    };
    std::vector<uint8_t> buf(static_cast<size_t>(K64));
    const uint64_t cut_before = qd_read_cut_replies();
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = s.d.file("changing.bin");
        run("head -c 200000 /dev/urandom > " + sq(f));
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(url.c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RW);
        ASSERT_NE(h, nullptr);
        // The handle learns the length: reads inside it and one that ends
        // short at it.
        auto check = [&](const read_at &r) {
            uint32_t packed = 0;
            int64_t n = yxd_cli_read_raw(h, buf.data(), buf.size(), static_cast<size_t>(K64),
                                         &packed, r.off);
            ASSERT_EQ(n, r.want) << "pread at " << r.off;
            write_file(s.d.file("got.bin"),
                       std::string(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n)));
            EXPECT_EQ(run("tail -c +" + std::to_string(r.off + 1) + " " + sq(f) + " | head -c " +
                          std::to_string(K64) + " | cmp - " + sq(s.d.file("got.bin")) +
                          " && echo same"),
                      "same")
                << "pread at " << r.off;
        };
        for (const read_at &r :
             {read_at{0, K64}, read_at{2 * K64, K64}, read_at{3 * K64, 200000 - 3 * K64}})
            check(r);
        c.change(cli, h, f);
        for (const read_at &r : c.reads)
            check(r);
        EXPECT_FALSE(cli->dead);
        EXPECT_EQ(yxd_cli_exit(cli), 0);
    }
    EXPECT_EQ(qd_read_cut_replies(), cut_before);
}

// The way of a plain reply, by what it rests on: without a copy only from
// read-only handles that can hold a read lease, on connections that send
// from files, to clients that read it within QD_ZERO_COPY_DRAIN_MS at the
// pace they showed, and whose lease can be had now; else read whole up to
// 1 MiB, in slices past it.
TEST(qd_read, reply_way_table)
{
    constexpr int32_t K = 1024, M = 1024 * 1024;
    constexpr uint64_t FAST = 1000000000;
    using way = qd_reply_way;
    struct row {
        const char *name;
        // len, local file, read-only, sendfile, far end, slow at a break, pace
        qd_reply_facts f;
        way want;
    } rows[] = {
        {"small", {4 * K, true, true, true, false, false, FAST}, way::read_whole},
        {"64 KiB", {64 * K, true, true, true, false, false, FAST}, way::zero_copy},
        {"1 MiB", {M, true, true, true, false, false, FAST}, way::zero_copy},
        {"past 1 MiB", {M + 1, true, true, true, false, false, FAST}, way::zero_copy},
        {"8 MiB", {8 * M, true, true, true, false, false, FAST}, way::zero_copy},
        {"8 MiB at 100 MB/s: 84 ms", {8 * M, true, true, true, false, false, 100000000},
         way::slices},
        {"read-write 64 KiB", {64 * K, true, false, true, false, false, FAST}, way::read_whole},
        {"read-write 1 MiB", {M, true, false, true, false, false, FAST}, way::read_whole},
        {"read-write past 1 MiB", {M + 1, true, false, true, false, false, FAST}, way::slices},
        {"one slice, read-write", {512 * K, true, false, true, false, false, FAST},
         way::read_whole},
        {"TLS in user space", {64 * K, true, true, false, false, false, FAST}, way::read_whole},
        {"TLS in user space, 1 MiB", {M, true, true, false, false, false, FAST}, way::read_whole},
        {"TLS in user space, 8 MiB", {8 * M, true, true, false, false, false, FAST}, way::slices},
        {"past the largest offset", {M, true, true, true, true, false, FAST}, way::read_whole},
        {"past the largest offset, 8 MiB", {8 * M, true, true, true, true, false, FAST},
         way::read_whole},
        {"slow at a break", {64 * K, true, true, true, false, true, FAST}, way::read_whole},
        {"slow at a break, 1 MiB", {M, true, true, true, false, true, FAST}, way::read_whole},
        {"pace not known yet", {64 * K, true, true, true, false, false, 0}, way::read_whole},
        {"64 KiB at 1 MB/s: 66 ms", {64 * K, true, true, true, false, false, 1000000},
         way::read_whole},
        {"64 KiB at 1.4 MB/s: 47 ms", {64 * K, true, true, true, false, false, 1400000},
         way::zero_copy},
        {"1 MiB at 20 MB/s: 52 ms", {M, true, true, true, false, false, 20000000},
         way::read_whole},
        {"1 MiB at 21 MB/s: 50 ms", {M, true, true, true, false, false, 21000000},
         way::zero_copy},
        {"no local file", {8 * M, false, true, true, false, false, FAST}, way::read_whole},
    };
    // The lease is asked for only where the way rests on it; a reply that
    // would go without a copy but cannot have its lease is read whole, at
    // any size.
    for (const row &r : rows) {
        for (bool had : {true, false}) {
            int asked = 0;
            const way got = qd_read_way(r.f, [&] {
                asked++;
                return had;
            });
            EXPECT_EQ(got, r.want == way::zero_copy && !had ? way::read_whole : r.want)
                << r.name << (had ? "" : ", lease refused");
            EXPECT_EQ(asked, r.want == way::zero_copy ? 1 : 0) << r.name;
        }
    }
}

// A pread whose range passes the largest file offset is refused as a local
// pread refuses it (-2), on every channel, the plain ones included, whose
// replies are otherwise sized by the file's length.
TEST(qd_read, a_pread_past_the_largest_offset_is_refused_on_every_channel)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    ssl_cli_set_trust_file(s.crt.c_str());
    std::string f = make_random(s.d, "data.bin", 1);
    struct row {
        int64_t off;
        size_t len;
        int64_t want; // -1: refused
    } rows[] = {{INT64_MAX - 4095, 1 << 20, -1},
                {INT64_MAX - 4095, 64 << 10, -1},
                {INT64_MAX - (1 << 20), 1 << 20, 0},
                {INT64_MAX - (64 << 10) + 1, 64 << 10, -1}};
    std::vector<uint8_t> buf(2 << 20);
    int lfd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lfd, 0);
    for (const row &r : rows) {
        errno = 0;
        EXPECT_EQ(pread(lfd, buf.data(), r.len, r.off), r.want) << r.off;
        if (r.want < 0) EXPECT_EQ(errno, EINVAL);
    }
    close(lfd);
    for (const channel &c : channels_of(s, true)) {
        SCOPED_TRACE(c.name);
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(c.url.c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        for (const row &r : rows) {
            uint32_t packed = 0;
            EXPECT_EQ(yxd_cli_read_raw(h, buf.data(), buf.size(), r.len, &packed, r.off), r.want)
                << r.off << " " << r.len;
            if (r.want < 0) EXPECT_EQ(e.code, VERR_INVALID_PARAMETER) << errp_str(&e);
        }
        // The handle reads on.
        uint32_t packed = 0;
        EXPECT_EQ(yxd_cli_read_raw(h, buf.data(), buf.size(), 64 << 10, &packed, 0), 64 << 10);
        EXPECT_FALSE(cli->dead);
        EXPECT_EQ(yxd_cli_exit(cli), 0);
    }
    ssl_cli_set_trust_file(nullptr);
}

namespace
{

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// Plain replies of a file opened read-only go without a copy under the
// handle's read lease. A writer breaks it and goes on once the bytes sent
// under it were read: another session's open for writing of this server
// (whose thread waits in the kernel meanwhile), a local open for writing and
// a local truncate by path; the handle's next replies are what the file
// holds then. Each change is bounded well below the kernel's own break time
// (/proc/sys/fs/lease-break-time), which would mean the lease was not given
// up.
TEST(qd_read, a_read_lease_gives_way_to_writers)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    if (!leases_here(s.d.str())) GTEST_SKIP() << "no read leases on " << s.d.str();
    yxd_cli_init();
    const std::string url =
        "yxp://admin:adminpw@127.0.0.1:" + std::to_string(s.port) + "/?pack=none";
    constexpr int64_t K64 = 64 << 10;
    struct change_case {
        const char *name;
        std::function<void(yxd_cli *, const std::string &)> change;
        int64_t off, want;
    } cases[] = {
        {"another session's open for writing and write",
         [](yxd_cli *cli, const std::string &f) {
             yxd_cli_handle *w = yxd_cli_open(cli, f.c_str(), PL_OF_RW);
             ASSERT_NE(w, nullptr);
             std::string b(64 << 10, 'w');
             EXPECT_EQ(yxd_cli_write(w, b.data(), b.size(), 4096), int64_t{64 << 10});
             EXPECT_EQ(yxd_cli_close(w), 0);
         },
         0, K64},
        {"a local open for writing and append",
         [](yxd_cli *, const std::string &f) { run("head -c 70001 /dev/urandom >> " + sq(f)); },
         (1 << 20) - K64, K64},
        {"a local truncate by path",
         [](yxd_cli *, const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 100001), 0); },
         K64, 100001 - K64},
    };
    std::vector<uint8_t> buf(static_cast<size_t>(K64));
    int file_no = 0;
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The account starts as a new one in each case (and in the first:
        // breaks of earlier tests leave nothing): a drain of the last case's
        // break that a loaded machine slowed past the slow mark would keep
        // its replies copied for a while.
        qd_lease_forget_past();
        // A file of its own: the file broken in a case takes no lease for a while.
        std::string f = make_random(s.d, "leased" + std::to_string(file_no++) + ".bin", 1);
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(url.c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        yxd_cli *other = yxd_cli_connect_default(url.c_str(), &e);
        ASSERT_NE(other, nullptr) << errp_str(&e);
        yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RO);
        ASSERT_NE(h, nullptr);
        // Each reply is the bytes a local pread finds there (the client
        // reads on at once: the pace it shows is its own).
        auto check = [&](int64_t off, int64_t want, int64_t len) {
            uint32_t packed = 0;
            int64_t n = yxd_cli_read_raw(h, buf.data(), buf.size(), static_cast<size_t>(len),
                                         &packed, off);
            ASSERT_EQ(n, want) << "pread at " << off;
            std::vector<uint8_t> local(static_cast<size_t>(len));
            int lfd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(lfd, 0);
            EXPECT_EQ(pread(lfd, local.data(), local.size(), off), n);
            close(lfd);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, local.begin()))
                << "pread at " << off;
        };
        // A reply at off that goes without a copy. The pace the client
        // shows is the time from one reply to its next request, checks
        // included; a loaded machine may stall one past the drain time, and
        // that reply is copied: a few tries.
        auto zero_copy_reply = [&](int64_t off) {
            for (int tries = 0; tries < 10; tries++) {
                const uint64_t zc = qd_read_zero_copy_replies();
                check(off, K64, K64);
                if (qd_read_zero_copy_replies() == zc + 1) return true;
            }
            return false;
        };
        const qd_lease_figures before = qd_lease_get_figures();
        // The first reply shows the client's pace; the others go without a
        // copy, but for a small one, copied, which a plain read under the
        // lease proves.
        check(0, K64, K64);
        EXPECT_TRUE(zero_copy_reply(K64));
        uint64_t lr = qd_read_lease_reads();
        check(K64 + 1, 4096, 4096);
        EXPECT_EQ(qd_read_lease_reads(), lr + 1);
        EXPECT_TRUE(zero_copy_reply(c.off));
        EXPECT_EQ(qd_lease_get_figures().taken, before.taken + 1);
        const auto t0 = std::chrono::steady_clock::now();
        c.change(other, f);
        EXPECT_LT(seconds_since(t0), 10.0);
        check(c.off, c.want, K64);
        EXPECT_EQ(qd_lease_get_figures().breaks, before.breaks + 1);
        // The lease is gone: the exact read proves a copied reply again.
        lr = qd_read_lease_reads();
        check(1, 4096, 4096);
        EXPECT_EQ(qd_read_lease_reads(), lr);
        EXPECT_FALSE(cli->dead);
        EXPECT_EQ(yxd_cli_exit(cli), 0);
        EXPECT_EQ(yxd_cli_exit(other), 0);
    }
}

// While a slow client (1 MB/s, a small receive buffer) reads, a local
// program's open for writing and its truncate by path wait no longer than
// the bytes sent under a lease take to be read: its replies are read
// before they are sent, since its pace shows it takes more than
// QD_ZERO_COPY_DRAIN_MS to read them, so no lease holds a writer back.
// Prints the worst waits; bounded only far below the kernel's own break
// time.
TEST(qd_read, writers_wait_little_for_a_slow_reader)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    if (!leases_here(s.d.str())) GTEST_SKIP() << "no read leases on " << s.d.str();
    std::string f = make_random(s.d, "slow.bin", 24);
    const off_t size = 24 << 20;
    struct row {
        int piece;
        double seconds; // one read at least
    } rows[] = {{8 << 20, 0.1}, {1 << 20, 2}, {64 << 10, 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.piece);
        std::string out;
        std::atomic<bool> done{false};
        std::thread reader([&] {
            out = s.client("slow_reader", ", \"file\": \"" + f + "\", \"piece\": " +
                                              std::to_string(r.piece) +
                                              ", \"rate\": 1000000, \"seconds\": " +
                                              std::to_string(r.seconds));
            done = true;
        });
        usleep(300000);
        double worst_open = 0, worst_cut = 0;
        int tries = 0;
        for (int i = 0; i < 2000 && !done.load(); i++) {
            auto t0 = std::chrono::steady_clock::now();
            int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
            worst_open = std::max(worst_open, seconds_since(t0));
            if (fd >= 0) close(fd);
            t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(truncate(f.c_str(), size), 0);
            worst_cut = std::max(worst_cut, seconds_since(t0));
            tries++;
            usleep(50000);
        }
        reader.join();
        EXPECT_EQ(out.rfind("ok", 0), 0u) << out;
        printf("slow reader of %d-byte replies (%s): %d opens for writing and truncates, worst "
               "waits %.1f ms and %.1f ms\n",
               r.piece, out.c_str(), tries, worst_open * 1e3, worst_cut * 1e3);
        EXPECT_LT(std::max(worst_open, worst_cut), 10.0);
    }
    const qd_lease_figures fig = qd_lease_get_figures();
    printf("leases: %llu taken, %llu given up at a break (%llu slow), longest break %.1f ms\n",
           static_cast<unsigned long long>(fig.taken), static_cast<unsigned long long>(fig.breaks),
           static_cast<unsigned long long>(fig.slow), fig.worst_us / 1e3);
}

TEST(qd_read, trace_lines)
{
    struct level_guard {
        int32_t saved = log2_get_level(nullptr);
        level_guard() { log2_set_level(nullptr, LOG_LV_VERB); }
        ~level_guard() { log2_set_level(nullptr, saved); }
    } lg;
    std::string f;
    {
        rw_server s("trace_file_access_enable=1\n");
        ASSERT_TRUE(s.started);
        f = make_random(s.d, "data.bin", 1);
        log_capture cap;
        EXPECT_EQ(s.client("handles", ", \"file\": \"" + f + "\""), "ok");
        // A good read at debug level with its time, a failed one at err.
        EXPECT_TRUE(line_at(cap, LOG_LV_DBG, "[" + f + "] fd=0x") && line_at(cap, LOG_LV_DBG, " ms] eno=0 []"));
        EXPECT_TRUE(line_at(cap, LOG_LV_ERR, "fd=0x0 offset=0 len=16 r_len=0 p_len=0 time=["));
        EXPECT_TRUE(line_at(cap, LOG_LV_ERR, "eno=-4 [Invalid handle.]"));
    }
    {
        rw_server s;
        ASSERT_TRUE(s.started);
        f = make_random(s.d, "data.bin", 1);
        log_capture cap;
        EXPECT_EQ(s.client("rw", ", \"file\": \"" + f + "\""), "ok");
        EXPECT_TRUE(line_at(cap, LOG_LV_VERB,
                            "offset=131072 len=65536 r_len=65536 p_len=65536 time=[N/A] eno=0 []"));
        EXPECT_FALSE(line_at(cap, LOG_LV_DBG, "offset=131072 len=65536"));
    }
}

TEST(qd_read, live_upload_limit)
{
    rw_server s("upload_max_rate=1M\n");
    ASSERT_TRUE(s.started);
    std::string f = make_random(s.d, "data.bin", 1);
    std::string out = s.client("timed_reads", ", \"file\": \"" + f +
                                                  "\", \"piece\": 262144, \"total\": 4194304");
    double secs = atof(out.c_str());
    EXPECT_GE(secs, 1.8) << out;
    EXPECT_LE(secs, 4.5) << out;
}

// ---- the limiter through its clock seam ----

namespace
{

uint64_t g_now_us = 0;
uint64_t g_slept_us = 0;
qd_ctx *g_stop_ctx = nullptr;
uint64_t g_stop_after_us = 0;

uint64_t fake_now()
{
    return g_now_us;
}

void fake_sleep(uint64_t us)
{
    g_slept_us += us;
    g_now_us += us;
    if (g_stop_ctx && g_slept_us >= g_stop_after_us)
        pl_atomic_store(g_stop_ctx->nc.req_stop, 2u);
}

struct limiter_case {
    const char *name;
    uint32_t up, down;      // limits
    uint64_t mark_us;       // the session's mark (0: no transfer yet)
    uint64_t elapsed_us;    // since the mark
    uint64_t bytes;
    int32_t dir;
    uint64_t want_sleep_us;
};

} // namespace

TEST(qd_read, rate_limiter_table)
{
    const uint64_t S = 1000000;
    const limiter_case cases[] = {
        {"4 MiB read 1 s after the mark", 1048576, 0, 5 * S, S, 4 << 20, 1, 3 * S},
        {"1.5 MB write 1 s after the mark", 0, 1000000, 5 * S, S, 1500000, 0, 0},
        {"first transfer never sleeps", 1, 1, 0, S, 1 << 30, 1, 0},
        {"elapsed 0 never sleeps", 1, 1, 5 * S, 0, 1 << 30, 1, 0},
        {"no limit", 0, 0, 5 * S, 1, 1 << 30, 1, 0},
        {"limit of the other direction", 0, 1, 5 * S, 1, 1 << 30, 1, 0},
        // 64 KiB in 100 µs against 1 MiB/s: q = 625, 62.4 ms.
        {"under a millisecond", 1048576, 0, 5 * S, 100, 65536, 1, 62400},
        // 8 GiB/s against 4 GiB/s - 1: the full 64-bit rate, q = 2 (its
        // low 32 bits alone would be 0).
        {"above 4 GiB/s", 0xFFFFFFFF, 0, 5 * S, S, 8ull << 30, 1, S},
        // 12 GiB/s against 4 GiB/s - 1: q = 3.
        {"three times a high limit", 0xFFFFFFFF, 0, 5 * S, S, 12ull << 30, 1, 2 * S},
    };
    const pl_clock_source fake = {fake_now, nullptr, fake_sleep};
    pl_clock_set_source(&fake);
    for (const auto &c : cases) {
        qd_ctx *ctx = qd_ctx_new();
        user_rights r{};
        r.upload_max_rate = c.up;
        r.download_max_rate = c.down;
        ctx->rights = &r;
        ctx->rate_mark = c.mark_us;
        g_now_us = (c.mark_us ? c.mark_us : 5 * S) + c.elapsed_us;
        g_slept_us = 0;
        EXPECT_EQ(srv_rate_limit(ctx, c.bytes, c.dir), c.want_sleep_us) << c.name;
        EXPECT_EQ(g_slept_us, c.want_sleep_us) << c.name;
        EXPECT_EQ(ctx->rate_mark, g_now_us) << c.name;
        qd_ctx_free(ctx);
    }
    // Reads and writes share the mark: a write right after a read is
    // measured from the read's end.
    qd_ctx *ctx = qd_ctx_new();
    user_rights r{};
    r.upload_max_rate = 1000000;
    r.download_max_rate = 1000000;
    ctx->rights = &r;
    g_now_us = 10 * S;
    EXPECT_EQ(srv_rate_limit(ctx, 1, 1), 0u); // the first: sets the mark
    g_now_us += S / 2;
    g_slept_us = 0;
    EXPECT_EQ(srv_rate_limit(ctx, 2000000, 0), S / 2 * 3); // 4 MB/s: q = 4
    // A stop request ends the sleep within one slice.
    g_now_us += S;
    g_slept_us = 0;
    g_stop_ctx = ctx;
    g_stop_after_us = S;
    uint64_t slept = srv_rate_limit(ctx, 100000000, 1); // q = 100: 99 s
    EXPECT_GE(slept, S);
    EXPECT_LE(slept, S + QD_RATE_SLICE_US);
    g_stop_ctx = nullptr;
    qd_ctx_free(ctx);
    pl_clock_set_source(nullptr);
}
