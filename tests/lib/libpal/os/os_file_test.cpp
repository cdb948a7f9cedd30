#include "libpal/os/os_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file_local.h"
#include "libpal/os/os_stat.h"
#include "vfile_peer.h"

using namespace vfile_test;

namespace
{

// ---- a test driver served through a resolver ----
// "bare:<x>" has init and exit only; "mem:<x>" is an in-memory file whose
// positioned writes move at most `max_write` bytes and fail from `fail_at`
// on, whose punches fail with EOPNOTSUPP when `no_punch` is set, and whose
// ioctl records the last command and int argument.
struct mem_state {
    std::vector<uint8_t> data;
    uint32_t max_write = 0xFFFFFFFF;
    int64_t fail_at = -1;
    bool no_punch = false;
    int punches = 0;
    uint64_t punched = 0;
    int writes = 0;
    int32_t last_cmd = -1;
    int32_t last_int = 0;
};
mem_state g_mem;

void *mem_init(const char *, uint32_t)
{
    return &g_mem;
}
bool mem_exit(void *)
{
    return true;
}
int32_t mem_pwrit(void *, const void *buf, uint32_t len, int64_t off)
{
    ++g_mem.writes;
    if (g_mem.fail_at >= 0 && off >= g_mem.fail_at) {
        errno = EIO;
        return -1;
    }
    uint32_t n = std::min(len, g_mem.max_write);
    if (g_mem.data.size() < size_t(off) + n) g_mem.data.resize(size_t(off) + n);
    memcpy(g_mem.data.data() + off, buf, n);
    return int32_t(n);
}
bool mem_truncate(void *, int64_t len)
{
    g_mem.data.resize(size_t(len));
    return true;
}
int64_t mem_size(void *)
{
    return int64_t(g_mem.data.size());
}
bool mem_sync(void *)
{
    return true;
}
bool mem_ioctl(void *, int32_t cmd, void *arg, uint32_t)
{
    g_mem.last_cmd = cmd;
    if (cmd == OS_FILE_READ_TIMEOUT || cmd == OS_FILE_WRITE_TIMEOUT) {
        g_mem.last_int = *static_cast<int32_t *>(arg);
        return true;
    }
    if (cmd == OS_FILE_SPARSE_SUPPORT) return true;
    if (cmd == OS_FILE_ZERO_RANGE) {
        if (g_mem.no_punch) {
            errno = EOPNOTSUPP;
            return false;
        }
        const auto *r = static_cast<const os_file_range *>(arg);
        size_t end = std::min(g_mem.data.size(), size_t(r->offset + r->length));
        if (r->offset < end) memset(g_mem.data.data() + r->offset, 0, end - r->offset);
        ++g_mem.punches;
        g_mem.punched += r->length;
        return true;
    }
    errno = EPERM;
    return false;
}

const os_file_ops bare_ops = {.name = "bare", .init = mem_init, .exit = mem_exit};
const os_file_ops mem_ops = {
    .name = "mem",
    .init = mem_init,
    .exit = mem_exit,
    .pwrit = mem_pwrit,
    .sync = mem_sync,
    .truncate = mem_truncate,
    .size = mem_size,
    .ioctl = mem_ioctl,
};

const os_file_ops *test_resolve(const char *name)
{
    if (!strncmp(name, "bare:", 5)) return &bare_ops;
    if (!strncmp(name, "mem:", 4)) return &mem_ops;
    return nullptr;
}

void register_test_driver()
{
    static const os_file_resolver r = {"vfile_test", test_resolve};
    static const int rc = os_file_add_resolver(&r);
    ASSERT_EQ(rc, 0);
}

// An in-memory file of `garbage` 0xFF bytes.
os_file *open_mem(uint32_t max_write = 0xFFFFFFFF, int64_t fail_at = -1, bool no_punch = false,
                  size_t garbage = 0)
{
    register_test_driver();
    g_mem = mem_state{};
    g_mem.data.assign(garbage, 0xFF);
    g_mem.max_write = max_write;
    g_mem.fail_at = fail_at;
    g_mem.no_punch = no_punch;
    return os_file_open("mem:x", PL_OF_WO | PL_OF_SPARSE_W);
}

std::string zz(std::initializer_list<std::string> items)
{
    std::string s;
    for (const auto &i : items) {
        s += i;
        s.push_back('\0');
    }
    s.push_back('\0');
    return s;
}

} // namespace

TEST(os_file, dev_names_reach_the_in_process_drivers)
{
    temp_dir dir;
    struct row {
        const char *name;
        const char *driver;
    };
    const row rows[] = {
        {"/DEV/null", "null"},     {"/dev/null", "null"},     {"/Dev/zero", "zero"},
        {"/dev/random", "random"}, {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"},
        {"/dev/stdin", "stdin"},   {"/dev/urandom", "file"},  {"\\dev\\zero", "zero"},
    };
    for (const row &r : rows) {
        os_file *f = os_file_open(r.name, PL_OF_RW);
        ASSERT_NE(f, nullptr) << r.name;
        EXPECT_STREQ(f->ops->name, r.driver) << r.name;
        EXPECT_TRUE(os_file_close(f));
    }

    // "null": a 1 MiB write is swallowed whole and nothing is created.
    os_file *f = os_file_open("/DEV/null", PL_OF_WO | PL_OF_CREAT);
    ASSERT_NE(f, nullptr);
    std::vector<char> mib(1 << 20, 'x');
    EXPECT_EQ(os_file_write(f, mib.data(), uint32_t(mib.size())), 1048576);
    EXPECT_EQ(os_file_pwrit(f, mib.data(), 10, 5), 10);
    EXPECT_EQ(os_file_size(f), 0);
    EXPECT_EQ(os_file_seek(f, 100, SEEK_SET), 0);
    EXPECT_EQ(os_file_offset(f), 0);
    os_file_info info{};
    EXPECT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, 3u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_STREQ(info.model, "");
    os_file_close(f);
    struct stat st;
    EXPECT_NE(stat("/DEV/null", &st), 0);

    // Case counts after the prefix: the OS path, which does not exist.
    errno = 0;
    EXPECT_EQ(os_file_open("/dev/NULL", PL_OF_RO), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // "zero" and "random".
    f = os_file_open("/dev/zero", PL_OF_RO);
    std::vector<uint8_t> buf(8192, 0xEE);
    EXPECT_EQ(os_file_read(f, buf.data(), uint32_t(buf.size())), 8192);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
    os_file_close(f);
    f = os_file_open("/dev/random", PL_OF_RO);
    std::vector<uint8_t> r1(4096), r2(4096);
    EXPECT_EQ(os_file_read(f, r1.data(), 4096), 4096);
    EXPECT_EQ(os_file_pread(f, r2.data(), 4096, 0), 4096);
    EXPECT_NE(r1, r2);
    EXPECT_GT(std::count(r1.begin(), r1.end(), 0), 0); // about 16 of 4096 are zero
    EXPECT_LT(std::count(r1.begin(), r1.end(), 0), 100);
    EXPECT_EQ(os_file_size(f), 0);
    os_file_close(f);

    // A standard stream stays open when its file is closed.
    f = os_file_open("/dev/stdout", PL_OF_WO);
    EXPECT_EQ(os_file_fd(f), 1);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_NE(fcntl(1, F_GETFD), -1);
}

TEST(os_file, names_are_prepared)
{
    temp_dir dir;
    write_file(dir.file("x"), "hello");
    mkdir(dir.file("sub").c_str(), 0755);
    write_file(dir.file("sub/y"), "why");
    write_file(dir.file("sub\\y"), "backslash"); // a name of its own here
    struct row {
        std::string name;
        uint32_t flags;
        std::string expect_name;
        std::string content;
    };
    const row rows[] = {
        {"file://" + dir.file("x"), 0, dir.file("x"), "hello"},
        {"file://" + dir.file("x"), PL_OF_NAME_NO_FMT, dir.file("x"), "hello"},
        {dir.path() + "/sub\\y", PL_OF_NAME_NO_FMT, dir.file("sub\\y"), "backslash"},
        {dir.path() + "/sub\\y", 0, dir.file("sub/y"), "why"},
        {"  " + dir.path() + "//sub///y  ", 0, dir.file("sub/y"), "why"},
    };
    for (const row &r : rows) {
        os_file *f = os_file_open(r.name.c_str(), PL_OF_RO | r.flags);
        ASSERT_NE(f, nullptr) << r.name;
        EXPECT_EQ(os_file_name(f), r.expect_name);
        char buf[16] = {};
        EXPECT_EQ(os_file_read(f, buf, sizeof buf), int32_t(r.content.size()));
        EXPECT_EQ(std::string(buf), r.content);
        os_file_close(f);
    }
    // A write under NAME_NO_FMT lands in the file named, not in its look-alike.
    os_file *w = os_file_open((dir.path() + "/sub\\y").c_str(),
                              PL_OF_WO | PL_OF_TRUNC | PL_OF_NAME_NO_FMT);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(os_file_write(w, "new", 3), 3);
    os_file_close(w);
    EXPECT_EQ(read_file(dir.file("sub\\y")), "new");
    EXPECT_EQ(read_file(dir.file("sub/y")), "why");
    char out[4096];
    EXPECT_STREQ(os_file_name_prepare("..\\..\\etc\\x", 0, out, sizeof out), "../../etc/x");
    EXPECT_STREQ(os_file_name_prepare("file:\\\\\\?\\C:\\x", PL_OF_NAME_NO_FMT, out, sizeof out),
                 "C:\\x");
    EXPECT_STREQ(os_file_name_prepare(" a\\b ", PL_OF_NAME_NO_FMT, out, sizeof out), " a\\b ");
    // A name too long for the buffers becomes "" and fails.
    std::string huge(5000, 'a');
    log_capture cap;
    EXPECT_EQ(os_file_open(huge.c_str(), PL_OF_RO), nullptr);
}

TEST(os_file, double_nul_specs)
{
    temp_dir dir;
    write_file(dir.file("f"), "data");
    struct row {
        std::string spec;
        int32_t status; // 0: opens
    };
    const row rows[] = {
        {zz({dir.file("f")}), 0},
        {zz({dir.file("f"), "S", "stream"}), VERR_NOT_SUPPORTED},
        {zz({dir.file("f"), "A", "x"}), VERR_NOT_SUPPORTED},
        {zz({dir.file("f"), "Q"}), VERR_NOT_SUPPORTED},
        {zz({dir.file("f"), "X", "user.a", "more"}), VERR_INVALID_PARAMETER},
        {std::string("\0\0", 2), VERR_INVALID_PARAMETER},
    };
    for (const row &r : rows) {
        log_capture cap;
        errno = 0;
        os_file *f = os_file_open(r.spec.c_str(), PL_OF_RO | PL_OF_NAME_ZZ_END);
        if (r.status == 0) {
            ASSERT_NE(f, nullptr);
            EXPECT_STREQ(f->ops->name, "file");
            EXPECT_EQ(os_file_name(f), dir.file("f"));
            os_file_close(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(errno, os_verr_to_errno(r.status));
        }
    }
    EXPECT_EQ(os_file_zz_type(zz({"/p"}).c_str()), 0);
    EXPECT_EQ(os_file_zz_type(zz({"/p", "S"}).c_str()), 1);
    EXPECT_EQ(os_file_zz_type(zz({"/p", "A", "n"}).c_str()), 2);
    EXPECT_EQ(os_file_zz_type(zz({"/p", "X", "n"}).c_str()), 3);
    EXPECT_EQ(os_file_zz_type(zz({"/p", "x", "n"}).c_str()), -1);
    EXPECT_EQ(os_file_zz_type(std::string("\0\0", 2).c_str()), -1);
    log_capture cap;
    EXPECT_EQ(os_file_zz_type(zz({"/p", "X", "n", "4"}).c_str()), -1);

    if (!has_user_xattr(dir.path())) GTEST_SKIP() << "no user xattrs on this file system";
    ASSERT_EQ(setxattr(dir.file("f").c_str(), "user.a", "v", 1, 0), 0);
    std::string spec = zz({dir.file("f"), "X", "user.a"});
    os_file *f = os_file_open(spec.c_str(), PL_OF_RO | PL_OF_NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "xattr");
    EXPECT_EQ(memcmp(os_file_name(f), spec.data(), spec.size()), 0); // the whole spec
    EXPECT_FALSE(f->sparse);
    os_file_close(f);
}

TEST(os_file, empty_slots_fail_with_their_check)
{
    register_test_driver();
    os_file *n = os_file_open("/dev/null", PL_OF_RW);
    os_file *z = os_file_open("/dev/zero", PL_OF_RW);
    os_file *b = os_file_open("bare:1", PL_OF_RW);
    ASSERT_TRUE(n && z && b);
    char buf[16];
    iovec iov{buf, sizeof buf};
    struct row {
        const char *slot;
        int64_t got;
        int64_t want;
    };
    log_capture cap;
    const row rows[] = {
        {"ctx->ops->read", os_file_read(n, buf, 1), -1},
        {"ctx->ops->pread", os_file_pread(n, buf, 1, 0), -1},
        {"ctx->ops->readv", os_file_readv(n, &iov, 1), -1},
        {"ctx->ops->preadv", os_file_preadv(n, &iov, 1, 0), -1},
        {"ctx->ops->writ", os_file_write(z, buf, 1), -1},
        {"ctx->ops->pwrit", os_file_pwrit(z, buf, 1, 0), -1},
        {"ctx->ops->writv", os_file_writv(z, &iov, 1), -1},
        {"ctx->ops->pwritv", os_file_pwritv(z, &iov, 1, 0), -1},
        {"ctx->ops->sync", os_file_fsync(z), false},
        {"ctx->ops->truncate", os_file_ftruncate(z, 0), false},
        {"ctx->ops->seek", os_file_seek(b, 0, 0), -1},
        {"ctx->ops->offset", os_file_offset(b), -1},
        {"ctx->ops->size", os_file_size(b), -1},
        {"ctx->ops->ioctl", os_file_ioctl(b, 0, nullptr, 0), false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.got, r.want) << r.slot;
        EXPECT_TRUE(cap.contains(std::string("expr[") + r.slot + "]: chk_assert failed")) << r.slot;
    }
    // Commands the in-process drivers do not know fail without errno.
    errno = 0;
    EXPECT_FALSE(os_file_lock(n, 2, 0, 1));
    EXPECT_EQ(errno, 0);
    os_file_close(n);
    os_file_close(z);
    os_file_close(b);

    cap.clear();
    EXPECT_FALSE(os_file_ioctl(nullptr, 0, nullptr, 0));
    EXPECT_TRUE(cap.lines().empty());
}

namespace
{
// Fills the resolver table of a fresh process: four fit, a fifth does not.
int fill_resolvers()
{
    static const os_file_resolver rs[5] = {{"a", test_resolve},
                                           {"b", test_resolve},
                                           {"c", test_resolve},
                                           {"d", test_resolve},
                                           {"e", test_resolve}};
    int ok = 0;
    for (const auto &r : rs)
        ok += os_file_add_resolver(&r) == 0;
    return ok == 4 && os_file_add_resolver(&rs[0]) == -1 ? 0 : 1;
}
} // namespace

TEST(os_file, a_fifth_resolver_is_refused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(fill_resolvers()), ::testing::ExitedWithCode(0), "");
}

TEST(os_file, timeouts_are_clamped)
{
    register_test_driver();
    os_file *f = os_file_open("mem:t", PL_OF_RW);
    ASSERT_NE(f, nullptr);
    struct row {
        int32_t ms;
        bool read;
        int32_t sent;
        const char *warning;
    };
    const row rows[] = {
        {500, true, 2000, "timeout=0s fix=2s error: too short"},
        {700000, false, 600000, "timeout=700s fix=600s error: too long"},
        {5000, true, 5000, nullptr},
        {2000, false, 2000, nullptr},
        {600000, true, 600000, nullptr},
        {-1, true, -1, nullptr}, // no limit passes as it is
    };
    for (const row &r : rows) {
        log_capture cap;
        EXPECT_TRUE(r.read ? os_file_read_timeout(f, r.ms) : os_file_write_timeout(f, r.ms));
        EXPECT_EQ(g_mem.last_cmd, r.read ? OS_FILE_READ_TIMEOUT : OS_FILE_WRITE_TIMEOUT);
        EXPECT_EQ(g_mem.last_int, r.sent) << r.ms;
        if (r.warning)
            EXPECT_TRUE(cap.contains(r.warning)) << r.ms;
        else
            EXPECT_FALSE(cap.contains("timeout=")) << r.ms;
    }
    os_file_close(f);
}

TEST(os_file, open_variants_and_error_records)
{
    temp_dir dir;
    std::string p = dir.file("w");
    // Windows-style: create new, then create new again.
    os_file *f = os_file_wopen(p.c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_NEW, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    os_file_close(f);
    errno = 0;
    EXPECT_EQ(os_file_wopen(p.c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_NEW, 0), nullptr);
    EXPECT_EQ(errno, EEXIST);
    f = os_file_wopen(p.c_str(), OS_GENERIC_READ, 0, nullptr, OS_OPEN_EXISTING, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_size(f), 3);
    os_file_close(f);

    // POSIX-style with a mode.
    std::string q2 = dir.file("o");
    mode_t old = umask(022);
    f = os_file_open_oflags(q2.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_EXCL, 0640);
    umask(old);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(trim(run("stat -c %a " + q(q2))), "640");
    os_file_close(f);
    EXPECT_EQ(os_file_open_oflags(q2.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_EXCL, 0640), nullptr);
    EXPECT_EQ(errno, EEXIST);

    errp e{};
    EXPECT_EQ(os_file_open2s(dir.file("missing").c_str(), PL_OF_RO, 0, &e), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(e.code, os_verr_get(ENOENT));
    EXPECT_NE(std::string(e.msg).find(strerror(ENOENT)), std::string::npos);

    errno = EIO;
    EXPECT_EQ(os_last_verr(), os_verr_get(EIO));
}

TEST(os_file, error_classes)
{
    struct row {
        int32_t source, code;
        uint32_t cls;
    };
    const row rows[] = {
        {2, 0, 0}, {2, ENXIO, 2}, {2, EIO, 1}, {2, ENOENT, 3}, {1, 0, 0},
        {1, 2, 2}, {1, 55, 2},    {1, 23, 1},  {1, 1117, 1},   {1, 5, 3},
    };
    for (const row &r : rows)
        EXPECT_EQ(os_err_class(r.source, r.code), r.cls) << r.code;
}

TEST(os_file, sparse_writes_leave_holes)
{
    temp_dir dir;
    if (!punches_holes(dir.path())) GTEST_SKIP() << "no hole punching on this file system";
    std::string p = dir.file("img");
    os_file *f = os_file_open(p.c_str(), PL_OF_WO | PL_OF_CREAT | PL_OF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->sparse);
    std::vector<uint8_t> buf(192 * 1024, 0);
    std::fill(buf.begin(), buf.begin() + 65536, 0xAA);
    std::fill(buf.end() - 65536, buf.end(), 0xBB);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), uint32_t(buf.size()), 0), 196608);
    std::vector<uint8_t> zeros(65536, 0);
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), 65536, 1 << 20), 65536);
    {
        log_capture cap;
        EXPECT_EQ(os_file_pwrit(f, zeros.data(), 16, -1), -1);
        EXPECT_TRUE(cap.contains("sparse off=-1 not support!"));
    }
    EXPECT_EQ(os_file_size(f), 196608); // short until the close
    EXPECT_TRUE(os_file_close(f));

    EXPECT_EQ(trim(run("stat -c %s " + q(p))), "1114112");
    const char *py =
        "import os,sys\n"
        "fd=os.open(sys.argv[1],os.O_RDONLY); end=os.fstat(fd).st_size; off=0; out=[]\n"
        "while off<end:\n"
        "  try: d=os.lseek(fd,off,os.SEEK_DATA)\n"
        "  except OSError: break\n"
        "  h=os.lseek(fd,d,os.SEEK_HOLE); out.append('%d-%d'%(d,h)); off=h\n"
        "print(' '.join(out))\n";
    write_file(dir.file("segs.py"), py);
    EXPECT_EQ(trim(run("python3 " + q(dir.file("segs.py")) + " " + q(p))), "0-65536 131072-196608");
    run("python3 -c \"import sys; open(sys.argv[1],'wb').write(b'\\xaa'*65536+bytes(65536)+"
        "b'\\xbb'*65536+bytes(1114112-196608))\" " +
        q(dir.file("ref")));
    EXPECT_EQ(run("sha256sum < " + q(p)), run("sha256sum < " + q(dir.file("ref"))));
}

TEST(os_file, sparse_mode_keeps_plain_writes_and_truncates)
{
    temp_dir dir;
    if (!punches_holes(dir.path())) GTEST_SKIP() << "no hole punching on this file system";
    std::vector<uint8_t> data(65536, 0x11);
    struct row {
        const char *what;
        int64_t want_size;
    };
    // Bytes written past the logical size with the plain write survive.
    std::string a = dir.file("a");
    os_file *f = os_file_open(a.c_str(), PL_OF_RW | PL_OF_CREAT | PL_OF_SPARSE_W);
    ASSERT_TRUE(f && f->sparse);
    EXPECT_EQ(os_file_pwrit(f, data.data(), 65536, 0), 65536);
    EXPECT_EQ(os_file_seek(f, 262144, SEEK_SET), 262144);
    {
        log_capture cap;
        EXPECT_EQ(os_file_write(f, data.data(), 1000), 1000);
        EXPECT_TRUE(cap.contains("sparse_mode, maybe bug!"));
        iovec iov{data.data(), 500};
        EXPECT_EQ(os_file_pwritv(f, &iov, 1, 300000), 500);
    }
    os_file_close(f);
    EXPECT_EQ(trim(run("stat -c %s " + q(a))), "300500");

    // A growing truncate survives; a shrinking one is kept too.
    std::string b = dir.file("b");
    f = os_file_open(b.c_str(), PL_OF_WO | PL_OF_CREAT | PL_OF_SPARSE_W);
    ASSERT_TRUE(f && f->sparse);
    EXPECT_EQ(os_file_pwrit(f, data.data(), 4096, 0), 4096);
    EXPECT_TRUE(os_file_ftruncate(f, 1 << 20));
    os_file_close(f);
    EXPECT_EQ(trim(run("stat -c %s " + q(b))), "1048576");
    f = os_file_open(b.c_str(), PL_OF_WO | PL_OF_SPARSE_W);
    ASSERT_TRUE(f && f->sparse);
    EXPECT_EQ(f->logical_size, 1048576u); // the size at open
    EXPECT_EQ(os_file_pwrit(f, data.data(), 65536, 0), 65536);
    EXPECT_TRUE(os_file_ftruncate(f, 10));
    os_file_close(f);
    EXPECT_EQ(trim(run("stat -c %s " + q(b))), "10");

    // A read-only open never enters sparse mode.
    f = os_file_open(b.c_str(), PL_OF_RO | PL_OF_SPARSE_W);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->sparse);
    os_file_close(f);
}

TEST(os_file, sparse_runs_are_written_whole_or_counted_from_the_start)
{
    std::vector<uint8_t> buf(6 * 65536, 0);
    // data, data, zero, zero, data, zero
    std::fill(buf.begin(), buf.begin() + 2 * 65536, 0x5A);
    std::fill(buf.begin() + 4 * 65536, buf.begin() + 5 * 65536, 0xA5);
    buf[4 * 65536 + 65535] = 0; // a data chunk may end in zeros

    // Over old data: short writes are carried on, zero runs are punched,
    // everything lands.
    os_file *f = open_mem(40000, -1, false, 8 * 65536);
    ASSERT_TRUE(f && f->sparse);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), uint32_t(buf.size()), 100), int32_t(buf.size()));
    EXPECT_EQ(g_mem.punches, 2); // adjacent zero chunks go out as one punch
    EXPECT_EQ(g_mem.punched, 3 * 65536u);
    ASSERT_EQ(g_mem.data.size(), 8 * 65536u);
    EXPECT_EQ(memcmp(g_mem.data.data() + 100, buf.data(), buf.size()), 0);
    EXPECT_EQ(g_mem.data[99], 0xFF);
    EXPECT_EQ(f->logical_size, 8 * 65536u); // the size at open is larger
    os_file_close(f);
    EXPECT_EQ(g_mem.data.size(), 8 * 65536u);

    // Past the end nothing needs punching; a run across the end is punched
    // up to it. The close gives the trailing hole its length.
    f = open_mem(40000, -1, false, 100 + 3 * 65536);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), uint32_t(buf.size()), 100), int32_t(buf.size()));
    EXPECT_EQ(g_mem.punches, 1);
    EXPECT_EQ(g_mem.punched, 65536u);
    EXPECT_EQ(f->logical_size, 100 + buf.size());
    os_file_close(f);
    ASSERT_EQ(g_mem.data.size(), 100 + buf.size());
    EXPECT_EQ(memcmp(g_mem.data.data() + 100, buf.data(), buf.size()), 0);

    // A failure inside the second data run: only what stands contiguously
    // from the start counts.
    f = open_mem(40000, 100 + 4 * 65536 + 30000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), uint32_t(buf.size()), 100), 4 * 65536 + 40000);
    EXPECT_EQ(f->logical_size, 100 + 4 * 65536 + 40000u);
    os_file_close(f);

    // A failure at the first byte: -1 and no logical growth.
    f = open_mem(40000, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), uint32_t(buf.size()), 0), -1);
    EXPECT_EQ(f->logical_size, 0u);
    os_file_close(f);

    // A file system that cannot punch: the zeros are written instead.
    f = open_mem(0xFFFFFFFF, -1, true, buf.size());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_pwrit(f, buf.data(), uint32_t(buf.size()), 0), int32_t(buf.size()));
    EXPECT_EQ(g_mem.data, buf);
    os_file_close(f);
}

TEST(os_file, redirect_touches_only_its_own_file)
{
    temp_dir dir;
    write_file(dir.file("a"), "AAAA");
    write_file(dir.file("b"), "BBBB");
    os_file *a = os_file_open(dir.file("a").c_str(), PL_OF_RW);
    os_file *b = os_file_open(dir.file("b").c_str(), PL_OF_RW);
    ASSERT_TRUE(a && b);
    static int redirected_reads;
    redirected_reads = 0;
    auto fake_read = [](void *h, void *buf, uint32_t len) -> int32_t {
        ++redirected_reads;
        memset(buf, 'R', len);
        return int32_t(len);
    };
    os_file_io_save save{};
    void *old_handle = a->handle;
    ASSERT_TRUE(
        os_file_swap_io(a, reinterpret_cast<void *>(intptr_t(99)), fake_read, nullptr, &save));
    EXPECT_EQ(save.handle, old_handle);
    EXPECT_EQ(save.read, os_local_file_read);
    EXPECT_EQ(save.writ, os_local_file_writ);
    char buf[5] = {};
    EXPECT_EQ(os_file_read(a, buf, 4), 4);
    EXPECT_STREQ(buf, "RRRR");
    EXPECT_EQ(a->ops->writ, os_local_file_writ); // NULL left the slot alone
    // The shared table and the other file are untouched.
    EXPECT_EQ(os_local_file_ops.read, os_local_file_read);
    EXPECT_EQ(os_file_read(b, buf, 4), 4);
    EXPECT_STREQ(buf, "BBBB");
    EXPECT_EQ(redirected_reads, 1);
    // Put back from the save record.
    ASSERT_TRUE(os_file_swap_io(a, save.handle, save.read, save.writ, nullptr));
    EXPECT_EQ(os_file_read(a, buf, 4), 4);
    EXPECT_STREQ(buf, "AAAA");
    EXPECT_TRUE(os_file_close(a));
    EXPECT_TRUE(os_file_close(b));
}

TEST(os_file, delete_on_close)
{
    temp_dir dir;
    std::string p = dir.file("gone");
    write_file(p, "x");
    os_file *f = os_file_open(p.c_str(), PL_OF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(os_file_set_close_del(f, 0x101)); // the low byte counts
    EXPECT_EQ(f->delete_on_close, 1);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_NE(access(p.c_str(), F_OK), 0);

    // An attribute handle marked for deletion removes the attribute only.
    if (!has_user_xattr(dir.path())) GTEST_SKIP() << "no user xattrs on this file system";
    std::string k = dir.file("keep");
    write_file(k, "content");
    ASSERT_EQ(setxattr(k.c_str(), "user.other", "o", 1, 0), 0);
    std::string spec = zz({k, "X", "user.tmp"});
    f = os_file_open(spec.c_str(), PL_OF_WO | PL_OF_NAME_ZZ_END);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "v", 1), 1);
    os_file_set_close_del(f, 1);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(read_file(k), "content");
    char v[8];
    EXPECT_EQ(getxattr(k.c_str(), "user.tmp", v, sizeof v), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(getxattr(k.c_str(), "user.other", v, sizeof v), 1);
}

TEST(os_file, descriptors_are_not_inherited)
{
    temp_dir dir;
    write_file(dir.file("r"), "r");
    os_file *r = os_file_open(dir.file("r").c_str(), PL_OF_RO);
    os_file *w = os_file_open(dir.file("w").c_str(), PL_OF_WO | PL_OF_CREAT);
    os_file *o = os_file_open_oflags(dir.file("o").c_str(), OS_O_RDWR | OS_O_CREAT, 0600);
    char name[4096];
    os_file *u = os_file_create_unique(dir.file("u").c_str(), name, sizeof name);
    ASSERT_TRUE(r && w && o && u);
    // The child lists its descriptors and where they lead.
    std::string out = run("python3 -c \"import os\n"
                          "for n in sorted(os.listdir('/proc/self/fd'), key=int):\n"
                          "  try: print(n, os.readlink('/proc/self/fd/'+n))\n"
                          "  except OSError: pass\"");
    EXPECT_NE(out, "");
    EXPECT_EQ(out.find(dir.path()), std::string::npos) << out;
    for (os_file *f : {r, w, o, u}) {
        EXPECT_EQ(fcntl(os_file_fd(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        os_file_close(f);
    }
}

namespace
{
// In a child whose standard output is the file at path.
int std_stream_child(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 1) != 1) return 2;
    close(fd);
    os_file *f = os_file_open("/dev/stdout", PL_OF_WO);
    if (!f || strcmp(f->ops->name, "stdout") != 0) return 3;
    if (os_file_write(f, "hello", 5) != 5 || os_file_pwrit(f, "J", 1, 0) != 1) return 4;
    if (os_file_size(f) != 5 || os_file_offset(f) != 5) return 5;
    os_file_info info{};
    if (!os_file_get_info(f, &info) || info.type != 3 || info.size != 5 || info.offset != 5)
        return 6;
    errno = 1234;
    if (os_file_lock(f, 2, 0, 1) || errno != 1234) return 7; // unknown: errno untouched
    if (!os_file_close(f) || fcntl(1, F_GETFD) < 0) return 8;
    os_file *in = os_file_open("/dev/stdin", PL_OF_RO);
    if (!in || os_file_write(in, "x", 1) != -1) return 9; // no writ slot
    os_file_close(in);
    return 0;
}
} // namespace

TEST(os_file, standard_streams)
{
    temp_dir dir;
    std::string p = dir.file("out");
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(std_stream_child(p.c_str()));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(p), "Jello");
}
