#include "libpal/os/os_pread_exact.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/statfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <linux/magic.h>

#include "common/exact_rows.h"
#include "vfile_peer.h"

using namespace vfile_test;

namespace
{

// Every byte of a test file follows from its offset, and none is zero.
uint8_t byte_at(int64_t off)
{
    return uint8_t(1 + off % 251);
}

std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = char(byte_at(int64_t(i)));
    return s;
}

// The first offset in got (read at off) that breaks the pattern; -1 if none.
int64_t first_wrong(const void *got, int64_t n, int64_t off)
{
    for (int64_t i = 0; i < n; i++)
        if (static_cast<const uint8_t *>(got)[i] != byte_at(off + i)) return i;
    return -1;
}

bool on_tmpfs(const std::string &dir)
{
    struct statfs s;
    return statfs(dir.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
}

// The writer cuts the file within this much of its end, and the reads
// cross that stretch: the more cuts, the more reads meet one.
constexpr int64_t CUT = 2 << 20;

// A python3 writer that changes path until <path>.stop appears: "hold" keeps
// the file open, cuts it to odd sizes and writes the rest back; "reopen"
// opens it with O_TRUNC and writes it whole each round, as a shell's > does;
// "rotate" copies it aside and truncates it, as log rotation does, then
// writes it again. <path>.ready tells that it runs.
class writer
{
  public:
    writer(const std::string &path, const char *mode, size_t size) : path_(path)
    {
        const std::string cmd =
            "python3 -c \"import os,random,shutil,sys\n"
            "p,mode,size,cut=sys.argv[1],sys.argv[2],int(sys.argv[3]),int(sys.argv[4])\n"
            "data=(bytes(range(1,252))*(size//251+1))[:size]\n"
            "fd=os.open(p,os.O_RDWR)\n"
            "open(p+'.ready','w').close()\n"
            "while not os.path.exists(p+'.stop'):\n"
            "  k=size-random.randrange(1,cut)|1\n"
            "  if mode=='hold':\n"
            "    os.ftruncate(fd,k); os.pwrite(fd,data[k:],k)\n"
            "  elif mode=='reopen':\n"
            "    f=os.open(p,os.O_WRONLY|os.O_TRUNC); os.write(f,data[:k]); os.close(f)\n"
            "  else:\n"
            "    shutil.copyfile(p,p+'.1'); os.ftruncate(fd,0); os.pwrite(fd,data[:k],0)\n"
            "\" " +
            q(path) + " " + mode + " " + std::to_string(size) + " " + std::to_string(CUT);
        pipe_ = popen(cmd.c_str(), "r");
        while (pipe_ && access((path + ".ready").c_str(), F_OK) != 0)
            usleep(2000);
    }
    ~writer()
    {
        write_file(path_ + ".stop", "");
        if (pipe_) pclose(pipe_);
    }
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;
    explicit operator bool() const { return pipe_ != nullptr; }

  private:
    std::string path_;
    FILE *pipe_ = nullptr;
};

struct race_count {
    long reads = 0, short_reads = 0, again = 0, zero_reads = 0, wrong_reads = 0;
    long zero_bytes = 0, wrong_bytes = 0;
};

constexpr size_t RACE_LENS[] = {size_t(1) << 20, size_t(8) << 20};

using read_fn = int64_t (*)(int, void *, size_t, int64_t);

int64_t exact(int fd, void *buf, size_t len, int64_t off)
{
    return os_pread_exact(fd, buf, len, off, nullptr);
}

int64_t plain(int fd, void *buf, size_t len, int64_t off)
{
    return pread(fd, buf, len, off);
}

// Reads of 1 MiB and 8 MiB at random offsets, a quarter of them unaligned,
// for about the given seconds; every byte checked against the pattern. The
// counts by length, as RACE_LENS.
std::array<race_count, 2> race(int fd, read_fn read, int64_t size, double seconds)
{
    std::array<race_count, 2> by_len;
    std::mt19937_64 rng(76);
    std::vector<char> buf(8 << 20);
    // At least 64 reads when a loaded machine makes them slow, up to four
    // times as long.
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    const auto last = start + std::chrono::duration<double>(4 * seconds);
    for (long reads = 0;; reads++) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= last || (now >= until && reads >= 64)) break;
        race_count &c = by_len[rng() % 2];
        const size_t len = RACE_LENS[&c - by_len.data()];
        // Half of them across the stretch where the writer cuts, half
        // anywhere (where a writer that starts from 0 writes).
        int64_t off = rng() % 2 ? size - int64_t(len) / 2 - int64_t(rng() % uint64_t(CUT))
                                : int64_t(rng() % uint64_t(size));
        if (rng() % 4) off &= ~int64_t(4095);
        const int64_t n = read(fd, buf.data(), len, off);
        c.reads++;
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN) << "read of " << len << " at " << off;
            c.again++;
            continue;
        }
        if (size_t(n) < len) c.short_reads++;
        long zeros = 0, wrong = 0;
        for (int64_t i = 0; i < n; i++) {
            const uint8_t b = uint8_t(buf[size_t(i)]);
            if (b == byte_at(off + i)) continue;
            (b == 0 ? zeros : wrong)++;
        }
        c.zero_bytes += zeros;
        c.wrong_bytes += wrong;
        c.zero_reads += zeros != 0;
        c.wrong_reads += wrong != 0;
    }
    return by_len;
}

double race_seconds()
{
    const char *s = getenv("YXD_EXACT_READ_SECONDS");
    return s ? atof(s) : 0.5;
}

void print(const char *what, const std::string &dir, const char *mode,
           const std::array<race_count, 2> &by_len)
{
    for (size_t i = 0; i < by_len.size(); i++) {
        const race_count &c = by_len[i];
        printf("%s %zu MiB on %s (%s writer): %ld reads, %ld short, %ld EAGAIN, %ld with zeros "
               "(%ld bytes), %ld with wrong bytes (%ld bytes)\n",
               what, RACE_LENS[i] >> 20, on_tmpfs(dir) ? "tmpfs" : dir.c_str(), mode, c.reads,
               c.short_reads, c.again, c.zero_reads, c.zero_bytes, c.wrong_reads, c.wrong_bytes);
    }
}

// The file systems at hand: the tests' temporary directory and /dev/shm when
// it is tmpfs (its reads have no lock that holds writers back).
std::vector<std::string> fs_dirs(const temp_dir &dir)
{
    std::vector<std::string> dirs{dir.path()};
    if (on_tmpfs("/dev/shm")) dirs.push_back("/dev/shm");
    return dirs;
}

} // namespace

TEST(os_pread_exact, stamp_distinct)
{
    struct row {
        int64_t sec;
        uint32_t nsec;
        bool fine;
        int64_t coarse_sec;
        uint32_t coarse_nsec;
        bool distinct;
    } rows[] = {
        {100, 5, false, 100, 6, true},  // an earlier tick: the next change moves it
        {100, 6, false, 100, 6, false}, // this tick: the next change may stamp the same
        {100, 9, false, 100, 6, false}, // fine-grained, ahead of the coarse clock
        {100, 9, true, 100, 6, true},   // a change after a look is stamped finely
        {99, 999999999, false, 100, 0, true},
        {98, 0, true, 100, 0, true},  // whole seconds: two seconds back are safe
        {99, 0, true, 100, 5, false}, // whole seconds repeat within the second
        {99, 0, false, 100, 999999999, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(os_read_stamp_distinct(r.sec, r.nsec, r.fine, r.coarse_sec, r.coarse_nsec),
                  r.distinct)
            << r.sec << "." << r.nsec << " fine " << r.fine << " coarse " << r.coarse_sec << "."
            << r.coarse_nsec;
}

TEST(os_pread_exact, stamp_keep)
{
    const os_read_stamp a{100, 5, 1000};
    struct row {
        os_read_stamp after;
        int64_t off, got, keep;
    } rows[] = {
        {{100, 5, 1000}, 0, 500, 500},
        {{100, 6, 1000}, 0, 500, -1}, // changed under the read
        {{101, 5, 1000}, 0, 500, -1},
        {{100, 5, 300}, 0, 500, 300},    // cut before the change time moved
        {{100, 5, 300}, 400, 500, 0},    // the piece now lies past the end
        {{100, 5, 2000}, 800, 500, 200}, // the end as first seen still bounds it
        {{100, 5, 1000}, 900, 100, 100},
    };
    for (const row &r : rows)
        EXPECT_EQ(os_read_stamp_keep(a, r.after, r.off, r.got), r.keep)
            << "size " << r.after.size << " off " << r.off;
}

// Ranges that cross pieces, alignments and the end, on each file system,
// by the whole read and by the direct way alone where there is one.
TEST(os_pread_exact, edges)
{
    temp_dir tmp;
    const int64_t size = (3 << 20) + 333;
    const std::string data = pattern(size_t(size));
    struct row {
        int64_t off;
        size_t len;
        int64_t got; // -1: EINVAL
    } rows[] = {
        {0, 0, 0},
        {0, 4096, 4096},
        {1, 4095, 4095},
        {4095, 2, 2},
        {3 * 4096 + 7, (1 << 20) + 5000, (1 << 20) + 5000}, // crosses a piece
        {0, size_t(size), size},
        {size - 10, 100, 10},
        {size - 8525, 8525, 8525}, // ends at the end exactly
        {size, 10, 0},
        {size + 5000, 10, 0},
        {INT64_MAX - 4095, 1 << 20, -1}, // past the largest offset
        {INT64_MAX, 1, -1},
        {-1, 1, -1},
    };
    std::vector<char> buf(size_t(size) + 8192);
    for (const std::string &dir : fs_dirs(tmp)) {
        const std::string path = dir + "/yxd_exact_edges_" + std::to_string(getpid());
        write_file(path, data);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int flags = fcntl(fd, F_GETFL);
        // tmpfs has no direct way that holds writers back.
        const bool direct = os_pread_direct(fd, buf.data(), 1, 0) >= 0;
        EXPECT_EQ(direct, !on_tmpfs(dir)) << dir;
        if (!direct) EXPECT_EQ(errno, ENOTSUP) << dir;
        for (read_fn way : {exact, direct ? os_pread_direct : exact}) {
            for (const row &r : rows) {
                const int64_t n = way(fd, buf.data() + 1, r.len, r.off); // an unaligned buffer
                SCOPED_TRACE(dir + " off " + std::to_string(r.off) + " len " +
                             std::to_string(r.len) + (way == exact ? " exact" : " direct"));
                EXPECT_EQ(n, r.got);
                if (r.got < 0) EXPECT_EQ(errno, EINVAL);
                if (n > 0) EXPECT_EQ(first_wrong(buf.data() + 1, n, r.off), -1);
            }
            // Straight into an aligned buffer.
            void *aligned = aligned_alloc(4096, 1 << 20);
            ASSERT_NE(aligned, nullptr);
            EXPECT_EQ(way(fd, aligned, 1 << 20, 1 << 20), 1 << 20);
            EXPECT_EQ(first_wrong(aligned, 1 << 20, 1 << 20), -1);
            free(aligned);
        }
        EXPECT_EQ(fcntl(fd, F_GETFL), flags) << "the descriptor's flags as they were";
        close(fd);
        unlink(path.c_str());
    }
    errno = 0;
    EXPECT_EQ(os_pread_exact(-1, buf.data(), 10, 0, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

// Another process cuts and rewrites the file while exact reads run: no zero
// and no wrong byte. A plain pread beside them shows the fault is there.
TEST(os_pread_exact, racing_writer)
{
    temp_dir tmp;
    const int64_t size = 16 << 20;
    const std::string data = pattern(size_t(size));
    const double seconds = race_seconds();
    for (const std::string &dir : fs_dirs(tmp)) {
        for (const char *mode : {"hold", "reopen", "rotate"}) {
            SCOPED_TRACE(dir + " " + mode);
            const std::string path = dir + "/yxd_exact_race_" + std::to_string(getpid());
            write_file(path, data);
            {
                writer w(path, mode, size_t(size));
                ASSERT_TRUE(w);
                const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const auto by_len = race(fd, exact, size, seconds);
                print("exact", dir, mode, by_len);
                for (const race_count &c : by_len) {
                    EXPECT_EQ(c.zero_reads, 0);
                    EXPECT_EQ(c.wrong_reads, 0);
                    EXPECT_GT(c.reads, c.again) << "some reads answered";
                    if (!on_tmpfs(dir)) EXPECT_EQ(c.again, 0) << "the direct way never gives up";
                }
                if (!strcmp(mode, "hold"))
                    print("plain", dir, mode, race(fd, plain, size, seconds));
                close(fd);
            }
            unlink(path.c_str());
            unlink((path + ".1").c_str());
            unlink((path + ".ready").c_str());
            unlink((path + ".stop").c_str());
        }
    }
}

namespace
{

// A reader of an exact-read row: the exact read or a plain pread, until
// the given time (at least 20 reads).
exact_rows::row_count exact_row_reader(exact_rows::row_kind k, int fd, bool is_exact,
                                       std::chrono::steady_clock::time_point until, uint64_t seed)
{
    exact_rows::row_count c;
    std::vector<uint8_t> buf(1 << 20);
    uint64_t rnd = seed;
    while (std::chrono::steady_clock::now() < until || c.reads < 20) {
        int64_t off;
        int32_t len;
        exact_rows::row_next(&rnd, c.reads, exact_rows::row_readable(k), &off, &len);
        c.reads++;
        const int64_t n = is_exact ? os_pread_exact(fd, buf.data(), size_t(len), off, nullptr)
                                   : pread(fd, buf.data(), size_t(len), off);
        if (n < 0) {
            if (c.failed++ == 0)
                c.first_failure = "a read of " + std::to_string(len) + " at " +
                                  std::to_string(off) + ": " + strerror(errno);
            continue;
        }
        if (n < len) c.short_reads++;
        exact_rows::row_check(k, buf.data(), n, off, &c);
    }
    return c;
}

double exact_row_seconds()
{
    const char *s = getenv("YXD_EXACT_ROW_SECONDS");
    return s && atof(s) > 0 ? atof(s) : 2;
}

} // namespace

// The exact read answers wherever a local pread answers, with only bytes the
// file held, while another process changes the file: a disk image on tmpfs
// whose last 8 MiB are written some 15,000 times a second, read in its
// first 64 MiB (holes, written zeros and data: no read there may fail); a
// file written through a shared mapping and cut (ext4's direct read meets
// EIO there). Each row runs YXD_EXACT_ROW_SECONDS (2; 60 by hand), the
// writer's pace YXD_EXACT_ROW_RATE (15000); its counts are printed.
TEST(os_pread_exact, answers_where_pread_answers_under_a_writer)
{
    using namespace exact_rows;
    temp_dir tmp;
    const char *rate_env = getenv("YXD_EXACT_ROW_RATE");
    const long rate = rate_env && atol(rate_env) > 0 ? atol(rate_env) : 15000;
    struct row {
        row_kind kind;
        std::string dir;
        const char *what;
    } rows[] = {
        {row_kind::image, "/dev/shm", "disk image, writer in its last 8 MiB"},
        {row_kind::mapped, tmp.path(), "writer through a shared mapping that also cuts"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.kind == row_kind::image && !on_tmpfs(r.dir)) {
            printf("no tmpfs at %s: the disk image row is left out\n", r.dir.c_str());
            continue;
        }
        const std::string path = r.dir + "/yxd_exact_row_" + std::to_string(getpid());
        ASSERT_EQ(row_make_file(r.kind, path), 0) << path;
        {
            row_writer w(r.kind, path, rate);
            ASSERT_TRUE(w.running());
            // Each its own descriptor: the exact read sets O_DIRECT on its own.
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const int pfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_GE(pfd, 0);
            const double secs = exact_row_seconds();
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(secs));
            const uint64_t changes0 = w.changes();
            row_count ex, pl;
            std::thread plain_reader([&] { pl = exact_row_reader(r.kind, pfd, false, until, 2); });
            ex = exact_row_reader(r.kind, fd, true, until, 1);
            plain_reader.join();
            const uint64_t changes = w.changes() - changes0;
            for (const auto &[name, c] : {std::pair{"exact", &ex}, std::pair{"pread", &pl}})
                printf("%s on %s: %llu changes (%.0f/s); %s: %llu reads, %llu short, %llu failed, "
                       "%llu zero runs (%llu bytes), %llu other bytes\n",
                       r.what, on_tmpfs(r.dir) ? "tmpfs" : r.dir.c_str(),
                       (unsigned long long)changes, double(changes) / secs, name,
                       (unsigned long long)c->reads, (unsigned long long)c->short_reads,
                       (unsigned long long)c->failed, (unsigned long long)c->zero_runs,
                       (unsigned long long)c->zero_bytes, (unsigned long long)c->other_bytes);
            fflush(stdout);
            EXPECT_GT(changes, 0u);
            EXPECT_EQ(pl.failed, 0u) << "the control: " << pl.first_failure;
            EXPECT_EQ(pl.other_bytes, 0u) << pl.first_wrong;
            EXPECT_EQ(ex.failed, 0u) << ex.first_failure;
            EXPECT_EQ(ex.zero_runs, 0u) << ex.first_wrong;
            EXPECT_EQ(ex.other_bytes, 0u) << ex.first_wrong;
            close(fd);
            close(pfd);
        }
        unlink(path.c_str());
    }
}
