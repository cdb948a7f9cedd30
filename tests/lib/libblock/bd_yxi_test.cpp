// RAID projects through the block layer: the "yxi" driver opens a ".yxi"
// project by name, its members go through the block layer, a caller's path
// check reaches every path the project names, nested projects too, and
// large reads take local members side by side but never a remote one.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bd_test_util.h"
#include "common/server_proc.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/os/open_flags.h"

using namespace bdt;

namespace
{

constexpr uint32_t BDEV_RW = PL_OF_RW | PL_OF_BDEV;

void project(const std::string &path, const std::string &type, const std::vector<std::string> &m,
             const std::string &chunk = "4K")
{
    std::string t = "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=" + type + "\nchunk=" + chunk +
                    "\n\n[raid_dlist]\n";
    for (size_t i = 0; i < m.size(); i++)
        t += std::to_string(i) + "=" + m[i] + "\n";
    write_file(path, bytes(t.begin(), t.end()));
}

// Allows what lies under one directory, judged on the path made absolute
// and free of "..".
struct dir_rule {
    std::string dir;
    int calls = 0;
};
int32_t dir_check(void *ctx, const char *path, uint32_t, errp *e)
{
    auto *r = static_cast<dir_rule *>(ctx);
    r->calls++;
    std::string p = std::filesystem::weakly_canonical(std::filesystem::absolute(path)).string();
    if (p.compare(0, r->dir.size() + 1, r->dir + "/") == 0) return 0;
    ERRP_SET(e, -10, "Permission denied (blocked by rule)");
    return -10;
}

// A read buffer whose pages the kernel fills on demand through a
// userfaultfd that a watcher thread serves, so the test sees which threads
// write into it (reads from a file into the buffer included) and how many
// are held at once. Holding: the first thread to fault waits until a
// fault of another thread is pending as well (at most 10 s, a bound that
// only tells a hang), then the buffer is let go whole. Otherwise every
// fault is served at once. Threads are kernel thread ids.
class fault_watch
{
  public:
    fault_watch(size_t len, bool hold) : len_(len), hold_(hold)
    {
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            why_ = std::string("mmap: ") + strerror(errno);
            return;
        }
        buf_ = static_cast<uint8_t *>(p);
        uffd_ = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
        if (uffd_ < 0) {
            why_ = std::string("userfaultfd for faults in the kernel: ") + strerror(errno);
            return;
        }
        uffdio_api api{};
        api.api = UFFD_API;
        api.features = UFFD_FEATURE_THREAD_ID;
        uffdio_register reg{};
        reg.range = {reinterpret_cast<uint64_t>(buf_), len_};
        reg.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (ioctl(uffd_, UFFDIO_API, &api) != 0 || ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0) {
            why_ = std::string("userfaultfd registration: ") + strerror(errno);
            return;
        }
        watcher_ = std::thread([this] { watch(); });
    }
    ~fault_watch()
    {
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
        if (uffd_ >= 0) close(uffd_);
        if (buf_) munmap(buf_, len_);
    }
    // Empty when the buffer is watched; else why not.
    const std::string &why_not() const { return why_; }
    uint8_t *data() { return buf_; }
    std::set<pid_t> threads()
    {
        std::lock_guard<std::mutex> g(mu_);
        return threads_;
    }
    int peak()
    {
        std::lock_guard<std::mutex> g(mu_);
        return peak_;
    }

  private:
    void let_go()
    {
        uffdio_range r{reinterpret_cast<uint64_t>(buf_), len_};
        ioctl(uffd_, UFFDIO_UNREGISTER, &r); // wakes every held thread
        released_ = true;
    }
    void serve(uint64_t addr)
    {
        const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
        uffdio_zeropage z{};
        z.range = {addr & ~(page - 1), page};
        if (ioctl(uffd_, UFFDIO_ZEROPAGE, &z) != 0 && errno == EEXIST) {
            uffdio_range w = z.range;
            ioctl(uffd_, UFFDIO_WAKE, &w);
        }
    }
    void watch()
    {
        std::set<pid_t> held;
        auto first = std::chrono::steady_clock::now();
        while (!stop_) {
            if (hold_ && !released_ && !held.empty() &&
                std::chrono::steady_clock::now() - first > std::chrono::seconds(10))
                let_go();
            pollfd pf{uffd_, POLLIN, 0};
            if (poll(&pf, 1, 20) <= 0) continue;
            uffd_msg m{};
            if (read(uffd_, &m, sizeof m) != sizeof m || m.event != UFFD_EVENT_PAGEFAULT) continue;
            const pid_t tid = pid_t(m.arg.pagefault.feat.ptid);
            {
                std::lock_guard<std::mutex> g(mu_);
                threads_.insert(tid);
            }
            if (!hold_ || released_) {
                serve(m.arg.pagefault.address);
                continue;
            }
            if (held.empty()) first = std::chrono::steady_clock::now();
            held.insert(tid);
            {
                std::lock_guard<std::mutex> g(mu_);
                peak_ = std::max(peak_, int(held.size()));
            }
            if (held.size() >= 2) let_go();
        }
        if (hold_ && !released_) let_go();
    }

    size_t len_;
    bool hold_;
    uint8_t *buf_ = nullptr;
    int uffd_ = -1;
    std::string why_;
    std::thread watcher_;
    std::atomic<bool> stop_{false};
    bool released_ = false; // the watcher's
    std::mutex mu_;
    std::set<pid_t> threads_;
    int peak_ = 0;
};

// A raid5_ls set of three 4 MiB member files with 64 KiB chunks; make()
// writes the project, the third member named as given (the file "m2" or a
// URL that serves it), and fills the set with the pattern through itself.
struct raid5_set {
    tmp_dir d;
    std::string yxi = d.file("set.yxi");
    bytes data;
    raid5_set()
    {
        for (const char *m : {"m0", "m1", "m2"})
            write_file(d.file(m), bytes(4 << 20, 0));
    }
    void make(const std::string &third)
    {
        project(yxi, "raid5_ls", {"m0", "m1", third}, "64K");
        bd_dev *dev = open_ok(yxi, BDEV_RW);
        ASSERT_TRUE(dev);
        data = pattern_bytes(size_t(bd_size(dev)));
        ASSERT_EQ(bd_pwrite(dev, data.data(), uint32_t(data.size()), 0), int64_t(data.size()));
        EXPECT_EQ(bd_close(dev), 0);
    }
};

} // namespace

TEST(BdYxi, LargeReadsTakeLocalMembersSideBySide)
{
    raid5_set s;
    s.make("m2");
    const size_t len = 1 << 20;
    fault_watch w(len, true);
    if (!w.why_not().empty()) GTEST_SKIP() << w.why_not();
    bd_dev *dev = open_ok(s.yxi, PL_OF_RO | PL_OF_BDEV);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_pread(dev, w.data(), uint32_t(len), 256 << 10), int64_t(len));
    EXPECT_EQ(0, memcmp(w.data(), s.data.data() + (256 << 10), len));
    EXPECT_GE(w.peak(), 2) << "member reads were never two in flight";
    EXPECT_GE(w.threads().size(), 2u);
    EXPECT_EQ(bd_close(dev), 0);
}

TEST(BdYxi, RemoteMembersKeepReadsOnTheCallersThread)
{
    raid5_set s;
    const int port = free_port();
    server_proc nbd({"nbdkit", "-f", "-i", "127.0.0.1", "-p", std::to_string(port), "file", s.d.file("m2")},
                    s.d.file("nbdkit.log"));
    ASSERT_TRUE(wait_port(port));
    s.make("nbd://127.0.0.1:" + std::to_string(port) + "/m2");
    const size_t len = 1 << 20;
    fault_watch w(len, false);
    if (!w.why_not().empty()) GTEST_SKIP() << w.why_not();
    bd_dev *dev = open_ok(s.yxi, PL_OF_RO | PL_OF_BDEV);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_pread(dev, w.data(), uint32_t(len), 256 << 10), int64_t(len));
    EXPECT_EQ(0, memcmp(w.data(), s.data.data() + (256 << 10), len));
    EXPECT_EQ(w.threads(), std::set<pid_t>{pid_t(gettid())});
    EXPECT_EQ(bd_close(dev), 0);
}

TEST(BdYxi, RaidProjectOpensByNameAndWritesEveryMirror)
{
    tmp_dir d;
    write_file(d.file("a.img"), bytes(1 << 20, 0));
    write_file(d.file("b.img"), bytes(1 << 20, 0));
    write_file(d.file("c.img"), bytes(1 << 20, 0));
    // Relative and absolute members; the second set holds the first as a member.
    project(d.file("m.yxi"), "raid1", {"a.img", d.file("b.img")});
    project(d.file("j.yxi"), "jbod", {"m.yxi", "c.img"});

    bd_dev *dev = open_ok(d.file("j.yxi"), BDEV_RW);
    ASSERT_TRUE(dev);
    EXPECT_EQ(bd_size(dev), 2u << 20);
    bytes w = pattern_bytes(8192, 3);
    // Across the end of the mirror into the plain member.
    EXPECT_EQ(bd_pwrite(dev, w.data(), uint32_t(w.size()), (1 << 20) - 4096), 8192);
    bytes r(w.size());
    EXPECT_EQ(bd_pread(dev, r.data(), uint32_t(r.size()), (1 << 20) - 4096), 8192);
    EXPECT_EQ(r, w);
    EXPECT_EQ(bd_close(dev), 0);

    for (const char *m : {"a.img", "b.img"}) {
        bytes f = read_file(d.file(m));
        EXPECT_TRUE(std::equal(w.begin(), w.begin() + 4096, f.end() - 4096)) << m;
    }
    bytes c = read_file(d.file("c.img"));
    EXPECT_TRUE(std::equal(w.begin() + 4096, w.end(), c.begin()));
}

TEST(BdYxi, PathCheckReachesEveryNamedPath)
{
    tmp_dir d, out;
    const std::string in = d.file("in");
    std::filesystem::create_directory(in);
    for (const std::string &f : {in + "/a.img", in + "/b.img", out.file("x.img")})
        write_file(f, bytes(65536, 1));
    project(in + "/ok.yxi", "raid0", {"a.img", "b.img"});
    project(out.file("inner.yxi"), "raid0", {"x.img", "x.img"});
    project(in + "/inner_ok.yxi", "raid0", {out.file("x.img"), "a.img"});

    struct row {
        const char *name;
        std::string open;
        std::vector<std::string> members; // written as in/p.yxi when not empty
        bool allowed;
    } rows[] = {
        {"members inside", in + "/ok.yxi", {}, true},
        {"relative member climbing out", in + "/p.yxi", {"a.img", "../../" + out.p.filename().string() + "/x.img"}, false},
        {"absolute member outside", in + "/p.yxi", {"a.img", out.file("x.img")}, false},
        {"member project outside", in + "/p.yxi", {"a.img", out.file("inner.yxi")}, false},
        {"nested project naming an outside member", in + "/p.yxi", {"inner_ok.yxi", "b.img"}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.members.empty()) project(in + "/p.yxi", "jbod", r.members);
        dir_rule rule{std::filesystem::canonical(in).string()};
        errp e;
        errp_reset(&e);
        bd_dev *dev = bd_open2s_chk(r.open.c_str(), BDEV_RW, nullptr, dir_check, &rule, "tester", &e);
        EXPECT_GT(rule.calls, 0);
        if (r.allowed) {
            ASSERT_TRUE(dev) << errp_str(&e);
            bd_close(dev);
        } else {
            EXPECT_FALSE(dev);
            if (dev) bd_close(dev);
            EXPECT_EQ(e.code, -10) << errp_str(&e);
            EXPECT_STREQ(errp_str(&e), "Permission denied (blocked by rule)");
        }
    }
    // Opens without a check stay unchecked afterwards.
    bd_dev *dev = open_ok(in + "/inner_ok.yxi", BDEV_RW);
    if (dev) bd_close(dev);
}

TEST(BdYxi, BadProjectsFailWithTheirCause)
{
    tmp_dir d;
    write_file(d.file("t.yxi"), bytes{'[', 'b', 'a', 's', 'e', ']', '\n', 't', 'y', 'p', 'e', '=', 'x', '\n'});
    project(d.file("none.yxi"), "raid0", {});
    struct row {
        std::string path;
        const char *text;
    } rows[] = {
        {d.file("t.yxi"), "Unsupported type=[x]"},
        {d.file("none.yxi"), "no disk list"},
        {d.file("absent.yxi"), "conf_load ["},
    };
    for (const row &r : rows) {
        std::string got = open_fail(r.path, BDEV_RW);
        EXPECT_NE(got.find(r.text), std::string::npos) << r.path << ": " << got;
    }
}

// A write cache in front of an enciphered image: the cache holds ciphertext
// like the base, the volume deciphers once, and the project written beside
// the cache reopens it when given the key again.
TEST(BdYxi, WriteCacheOverAnEncipheredImage)
{
    tmp_dir d;
    const std::string cache = d.file("cache");
    setenv("YX_CACHE", cache.c_str(), 1);
    const std::string key(64, 'a'), q = "?alg=aes&key=" + key;
    write_file(d.file("base.img"), bytes(2 << 20, 0));
    const bytes plain = pattern_bytes(1 << 20, 5);
    bd_dev *dev = open_ok(d.file("base.img") + q, BDEV_RW);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_pwrite(dev, plain.data(), uint32_t(plain.size()), 0), int64_t(plain.size()));
    bd_close(dev);
    const bytes base_before = read_file(d.file("base.img"));

    dev = open_ok(d.file("base.img") + q + "&wcache=c.cache", BDEV_RW);
    ASSERT_TRUE(dev);
    bytes r(plain.size());
    ASSERT_EQ(bd_pread(dev, r.data(), uint32_t(r.size()), 0), int64_t(r.size()));
    EXPECT_EQ(r, plain);
    const bytes w = pattern_bytes(4096, 9);
    ASSERT_EQ(bd_pwrite(dev, w.data(), uint32_t(w.size()), 8192), 4096);
    bd_close(dev);
    EXPECT_EQ(read_file(d.file("base.img")), base_before);

    bytes want = plain;
    std::copy(w.begin(), w.end(), want.begin() + 8192);
    dev = open_ok(cache + "/c.yxi" + q, PL_OF_RO | PL_OF_BDEV);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_pread(dev, r.data(), uint32_t(r.size()), 0), int64_t(r.size()));
    EXPECT_EQ(r, want);
    bd_close(dev);

    // A remote user's wcache value is a plain name.
    dir_rule rule{std::filesystem::canonical(d.p).string()};
    for (const char *val : {"sub/c.cache", "..", "%25HOME%25"}) {
        errp e;
        errp_reset(&e);
        const std::string name = d.file("base.img") + "?wcache=" + val;
        dev = bd_open2s_chk(name.c_str(), BDEV_RW, nullptr, dir_check, &rule, "tester", &e);
        EXPECT_FALSE(dev) << val;
        if (dev) bd_close(dev);
        EXPECT_EQ(e.code, -10) << val << ": " << errp_str(&e);
    }
}

// The volumes report a fixed size while their handles keep type 0, so a
// caller's reads and writes reach them whole, not split into sectors: a
// mirror takes unaligned ones, a write cache refuses them (-2) and keeps
// its bytes.
TEST(BdYxi, VolumesTakeTheCallersIoWhole)
{
    tmp_dir d;
    setenv("YX_CACHE", d.file("cache").c_str(), 1);
    const bytes base = pattern_bytes(1 << 20, 11);
    write_file(d.file("base.img"), base);
    write_file(d.file("a.img"), bytes(1 << 20, 0));
    write_file(d.file("b.img"), bytes(1 << 20, 0));
    project(d.file("m.yxi"), "raid1", {"a.img", "b.img"});

    struct row {
        const char *name;
        std::string open;
        bytes want;
        bool unaligned;                 // takes unaligned I/O
        std::vector<std::string> files; // hold want after the close
    } rows[] = {
        {"write cache", d.file("base.img") + "?wcache=c.cache", base, false, {}},
        {"mirror", d.file("m.yxi"), bytes(1 << 20, 0), true, {d.file("a.img"), d.file("b.img")}},
    };
    const bytes w = pattern_bytes(8192, 12), odd = pattern_bytes(1000, 13);
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        bd_dev *dev = open_ok(r.open, BDEV_RW);
        ASSERT_TRUE(dev);
        EXPECT_STREQ(bd_get_drv_name(dev), "yxi");
        EXPECT_EQ(dev->dev_type, 0u);
        bd_dev_info info{};
        ASSERT_EQ(bd_get_info(dev, &info), 0);
        EXPECT_EQ(info.type, uint32_t(BD_TYPE_BDEV));
        EXPECT_EQ(info.size_type, BLOCK_SIZE_FIXED);
        ASSERT_EQ(bd_pwrite(dev, w.data(), uint32_t(w.size()), 4096), int32_t(w.size())) << bd_errstr(dev);
        std::copy(w.begin(), w.end(), r.want.begin() + 4096);
        if (r.unaligned) {
            ASSERT_EQ(bd_pwrite(dev, odd.data(), uint32_t(odd.size()), 5001), int32_t(odd.size()));
            std::copy(odd.begin(), odd.end(), r.want.begin() + 5001);
            bytes got(3000);
            ASSERT_EQ(bd_pread(dev, got.data(), uint32_t(got.size()), 4003), int32_t(got.size()));
            EXPECT_TRUE(std::equal(got.begin(), got.end(), r.want.begin() + 4003));
        } else {
            EXPECT_EQ(bd_pwrite(dev, odd.data(), uint32_t(odd.size()), 5001), -1);
            EXPECT_EQ(bd_errno(dev), -2);
            bytes got(3000);
            EXPECT_EQ(bd_pread(dev, got.data(), uint32_t(got.size()), 4003), -1);
            EXPECT_EQ(bd_errno(dev), -2);
        }
        bytes got(16384);
        ASSERT_EQ(bd_pread(dev, got.data(), uint32_t(got.size()), 0), int32_t(got.size()));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), r.want.begin()));
        // Reads stop at the end; sync is the volume's, a size change is refused.
        EXPECT_EQ(bd_pread(dev, got.data(), 1024, (1 << 20) - 512), 512);
        EXPECT_EQ(bd_fsync(dev), 0) << bd_errstr(dev);
        EXPECT_EQ(bd_ftruncate(dev, 4096), -1);
        EXPECT_EQ(bd_errno(dev), -37);
        EXPECT_EQ(bd_size(dev), 1u << 20);
        EXPECT_EQ(bd_close(dev), 0);
        for (const std::string &f : r.files)
            EXPECT_TRUE(read_file(f) == r.want) << f;
    }
    EXPECT_TRUE(read_file(d.file("base.img")) == base);
    bd_dev *dev = open_ok(d.file("cache") + "/c.yxi", PL_OF_RO | PL_OF_BDEV);
    ASSERT_TRUE(dev);
    bytes all(1 << 20);
    ASSERT_EQ(bd_pread(dev, all.data(), uint32_t(all.size()), 0), int32_t(all.size()));
    EXPECT_TRUE(all == rows[0].want);
    bd_close(dev);
}
