// Reads through the daemon answer wherever a local pread answers, with only
// bytes the file held, while another process changes the file (the rows of
// common/exact_rows.h): the project's client with and without resume and
// the raw client of yxd_rw.py, on yxp, yxps and lz4, the local pread beside
// them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/exact_rows.h"
#include "common/tmp_files.h"
#include "lib/libyxd/server/race_readers.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/os/open_flags.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/client/qd_client.h"

using namespace yxd_test;
using namespace exact_rows;

namespace
{

struct xr_reader {
    race_by by;
    std::string channel, url;
    row_count fig;
    uint64_t failed_64k = 0;
    std::string name() const { return race_reader_name(by, channel); }
};

// The raw client's lines (yxd_rw.py race): channel, reads, short, failed,
// failed of 64 KiB, bad replies, zero runs a/b/c/d/e, zero bytes, other
// bytes | first failure | first wrong byte.
void xr_add_raw(const std::string &out, std::vector<xr_reader> *readers)
{
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        xr_reader r{race_by::raw, "", "", {}};
        const size_t bar = line.find(" | "), bar2 = line.find(" | ", bar + 1);
        std::istringstream in(line.substr(0, bar));
        uint64_t bad = 0;
        std::string runs;
        in >> r.channel >> r.fig.reads >> r.fig.short_reads >> r.fig.failed >> r.failed_64k >>
            bad >> runs >> r.fig.zero_bytes >> r.fig.other_bytes;
        std::istringstream by_size(runs);
        for (std::string k; std::getline(by_size, k, '/');)
            r.fig.zero_runs += std::strtoull(k.c_str(), nullptr, 10);
        if (!in || bar2 == std::string::npos) {
            ADD_FAILURE() << "yxd_rw.py race: " << out;
            return;
        }
        r.fig.first_failure = line.substr(bar + 3, bar2 - bar - 3);
        r.fig.first_wrong = line.substr(bar2 + 3);
        readers->push_back(std::move(r));
    }
}

bool xr_on_tmpfs(const std::string &dir)
{
    struct statfs s;
    return statfs(dir.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
}

// A directory of its own under /dev/shm, removed with what it holds.
struct xr_shm_dir {
    std::string path;
    xr_shm_dir()
    {
        char tpl[] = "/dev/shm/yxd_exact_XXXXXX";
        if (mkdtemp(tpl)) path = tpl;
    }
    ~xr_shm_dir()
    {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    xr_shm_dir(const xr_shm_dir &) = delete;
    xr_shm_dir &operator=(const xr_shm_dir &) = delete;
};

} // namespace

// Rows: a disk image on tmpfs whose last 8 MiB another process writes some
// 15,000 times a second (YXD_EXACT_ROW_RATE), read in its first 64 MiB of
// data, holes and written zeros, which never change: no read fails there,
// on any channel, with resume or without. A file written through a shared
// mapping and cut on the temporary directory's file system (ext4: a direct
// read meets EIO there): no read fails that resumes, no plain 64 KiB read
// fails (a larger plain reply may be cut, ending its session). Nowhere a
// zero run the file never held. Each row runs YXD_EXACT_ROW_SECONDS (2; 60
// by hand); its counts are printed.
TEST(qd_read_exact_rows, reads_answer_where_pread_answers_while_another_process_writes)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    ssl_cli_set_trust_file(s.crt.c_str());
    const char *env = getenv("YXD_EXACT_ROW_SECONDS");
    const double seconds = env && atof(env) > 0 ? atof(env) : 2;
    const char *rate_env = getenv("YXD_EXACT_ROW_RATE");
    const long rate = rate_env && atol(rate_env) > 0 ? atol(rate_env) : 15000;
    const uint64_t min_reads = 20;
    xr_shm_dir shm;
    struct xr_row {
        row_kind kind;
        std::string dir;
        const char *what;
    } rows[] = {
        {row_kind::image, shm.path, "a disk image, written in its last 8 MiB"},
        {row_kind::mapped, s.d.str(), "a file written through a shared mapping and cut"},
    };
    const std::string who = "admin:adminpw@";
    const std::string plain = "yxp://" + who + "127.0.0.1:" + std::to_string(s.port);
    const std::pair<const char *, std::string> channels[] = {
        {"yxp", plain + "/?pack=none"},
        {"yxps", "yxps://" + who + "localhost:" + std::to_string(s.tls_port) + "/?pack=none"},
        {"lz4", plain + "/?pack=lz4"},
    };
    int seed = 1;
    for (const xr_row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.dir.empty() || (row.kind == row_kind::image && !xr_on_tmpfs(row.dir))) {
            printf("no tmpfs at /dev/shm: the disk image row is left out\n");
            continue;
        }
        const std::string f = row.dir + "/exact_row.bin", ref = s.d.file("exact_row.ref");
        ASSERT_EQ(row_make_file(row.kind, f), 0);
        {
            const std::vector<uint8_t> want = row_bytes(row.kind, 0, row_readable(row.kind));
            write_file(ref, std::string(want.begin(), want.end()));
        }
        std::vector<xr_reader> readers;
        readers.push_back({race_by::local, "", "", {}});
        for (const auto &[name, url] : channels)
            for (race_by by : {race_by::client, race_by::resume})
                readers.push_back({by, name, url, {}});
        {
            row_writer w(row.kind, f, rate);
            ASSERT_TRUE(w.running());
            const uint64_t changes0 = w.changes();
            const auto start = std::chrono::steady_clock::now();
            auto go_on = [&](uint64_t reads) {
                const double t =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                return t < 60 && (t < seconds || reads < min_reads);
            };
            std::string raw_out;
            std::vector<std::thread> threads;
            const int64_t held_zeros =
                row.kind == row_kind::mapped ? MAPPED_SIZE - MAPPED_CUT : row_size(row.kind);
            threads.emplace_back([&] {
                raw_out =
                    s.client("race", ", \"file\": \"" + f +
                                         "\", \"size\": " + std::to_string(row_size(row.kind)) +
                                         ", \"ref\": \"" + ref +
                                         "\", \"span\": " + std::to_string(row_readable(row.kind)) +
                                         ", \"zeros_from\": " + std::to_string(held_zeros) +
                                         ", \"seconds\": " + std::to_string(seconds) +
                                         ", \"min_reads\": " + std::to_string(min_reads) +
                                         ", \"min_rounds\": 0, \"seed\": " + std::to_string(seed));
            });
            for (size_t k = 0; k < readers.size(); k++) {
                threads.emplace_back([&, k] {
                    xr_reader &r = readers[k];
                    std::vector<uint8_t> buf(1 << 20);
                    uint64_t rnd = uint64_t(seed) * 100 + k;
                    const int fd =
                        r.by == race_by::local ? open(f.c_str(), O_RDONLY | O_CLOEXEC) : -1;
                    race_client c(r.url, f, r.by == race_by::resume, 1 << 20);
                    while (go_on(r.fig.reads)) {
                        int64_t off;
                        int32_t len;
                        row_next(&rnd, r.fig.reads, row_readable(row.kind), &off, &len);
                        r.fig.reads++;
                        std::string why;
                        int64_t n;
                        if (r.by == race_by::local) {
                            n = fd < 0 ? -2 : pread(fd, buf.data(), size_t(len), off);
                            if (n < 0) why = strerror(errno);
                        } else {
                            n = c.read(buf.data(), len, off, &why);
                        }
                        if (n < 0 || n > len) {
                            r.failed_64k += len == 64 << 10;
                            if (r.fig.failed++ == 0)
                                r.fig.first_failure = "a read of " + std::to_string(len) + " at " +
                                                      std::to_string(off) + " answered " +
                                                      std::to_string(n) + ": " + why;
                            if (n == -2) break;
                            continue;
                        }
                        if (n < len) r.fig.short_reads++;
                        row_check(row.kind, buf.data(), n, off, &r.fig);
                    }
                    if (fd >= 0) close(fd);
                });
            }
            for (std::thread &t : threads)
                t.join();
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const uint64_t changes = w.changes() - changes0;
            xr_add_raw(raw_out, &readers);
            EXPECT_EQ(readers.size(), 1 + 3 * 3u) << raw_out;
            printf("%s on %s: %llu changes (%.0f/s) in %.1f s\n  %-19s %7s %7s %7s %9s %10s "
                   "%10s %6s\n",
                   row.what, xr_on_tmpfs(row.dir) ? "tmpfs" : row.dir.c_str(),
                   static_cast<unsigned long long>(changes), double(changes) / secs, secs, "reader",
                   "reads", "short", "failed", "of 64 KiB", "zero runs", "zero bytes", "other");
            for (const xr_reader &r : readers)
                printf("  %-19s %7llu %7llu %7llu %9llu %10llu %10llu %6llu\n", r.name().c_str(),
                       static_cast<unsigned long long>(r.fig.reads),
                       static_cast<unsigned long long>(r.fig.short_reads),
                       static_cast<unsigned long long>(r.fig.failed),
                       static_cast<unsigned long long>(r.failed_64k),
                       static_cast<unsigned long long>(r.fig.zero_runs),
                       static_cast<unsigned long long>(r.fig.zero_bytes),
                       static_cast<unsigned long long>(r.fig.other_bytes));
            for (const xr_reader &r : readers)
                if (r.fig.failed)
                    printf("  %s, first failure: %s\n", r.name().c_str(),
                           r.fig.first_failure.c_str());
            fflush(stdout);
            EXPECT_GT(changes, 0u);
            for (const xr_reader &r : readers) {
                SCOPED_TRACE(r.name());
                EXPECT_GE(r.fig.reads, min_reads);
                EXPECT_EQ(r.fig.other_bytes, 0u) << r.fig.first_wrong;
                if (r.by == race_by::local) {
                    EXPECT_EQ(r.fig.failed, 0u) << "the control: " << r.fig.first_failure;
                    continue;
                }
                EXPECT_EQ(r.fig.zero_runs, 0u) << r.fig.first_wrong;
                if (row.kind == row_kind::image || r.by == race_by::resume || r.channel == "lz4")
                    EXPECT_EQ(r.fig.failed, 0u) << r.fig.first_failure;
                else
                    EXPECT_EQ(r.failed_64k, 0u) << r.fig.first_failure;
            }
        }
        unlink(f.c_str());
        unlink(ref.c_str());
        seed++;
    }
    ssl_cli_set_trust_file(nullptr);
}
