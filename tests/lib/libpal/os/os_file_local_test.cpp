#include "libpal/os/os_file_local.h"

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/machine.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "vfile_peer.h"

using namespace vfile_test;

namespace
{

// Waits (without a time limit of its own) until path exists.
void wait_for(const std::string &path)
{
    while (access(path.c_str(), F_OK) != 0)
        usleep(2000);
}

// A python3 process that holds a lockf lock on [0, 100) of path until the
// file <path>.release appears; <path>.ready tells that it holds it.
FILE *start_holder(const std::string &path)
{
    std::string cmd = "python3 -c \"import fcntl,os,sys,time\n"
                      "p=sys.argv[1]; f=open(p,'r+'); fcntl.lockf(f, fcntl.LOCK_EX, 100, 0)\n"
                      "open(p+'.ready','w').close()\n"
                      "while not os.path.exists(p+'.release'): time.sleep(0.005)\n"
                      "\" " +
                      q(path);
    return popen(cmd.c_str(), "r");
}

// "held" when a python3 lockf on [0, 100) of path cannot be had.
std::string probe_lock(const std::string &path)
{
    return trim(run("python3 -c \"import fcntl,sys\n"
                    "f=open(sys.argv[1],'r+')\n"
                    "try: fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB, 100, 0); print('free')\n"
                    "except OSError: print('held')\" " +
                    q(path)));
}

} // namespace

TEST(os_file_local, create_modes)
{
    temp_dir dir;
    std::string p = dir.file("c");
    mode_t old = umask(027);
    os_file *f = os_file_open(p.c_str(), PL_OF_WO | PL_OF_CREAT);
    umask(old);
    ASSERT_NE(f, nullptr);
    os_file_close(f);
    EXPECT_EQ(trim(run("stat -c %a " + q(p))), "640");
    errno = 0;
    EXPECT_EQ(os_file_open(p.c_str(), PL_OF_WO | PL_OF_CREAT | PL_OF_EXCL), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // RO beats WO beats RW; none means read-only.
    struct row {
        uint32_t flags;
        int acc;
    };
    const row rows[] = {{PL_OF_RO | PL_OF_WO | PL_OF_RW, O_RDONLY},
                        {PL_OF_WO | PL_OF_RW, O_WRONLY},
                        {PL_OF_RW, O_RDWR},
                        {0, O_RDONLY}};
    for (const row &r : rows) {
        f = os_file_open(p.c_str(), r.flags);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fcntl(os_file_fd(f), F_GETFL) & O_ACCMODE, r.acc) << r.flags;
        os_file_close(f);
    }
    // TRUNC and APPEND reach the OS.
    write_file(p, "0123456789");
    f = os_file_open(p.c_str(), PL_OF_WO | PL_OF_APPEND);
    EXPECT_EQ(os_file_write(f, "ab", 2), 2);
    os_file_close(f);
    EXPECT_EQ(read_file(p), "0123456789ab");
    f = os_file_open(p.c_str(), PL_OF_WO | PL_OF_TRUNC);
    os_file_close(f);
    EXPECT_EQ(read_file(p), "");
}

TEST(os_file_local, sizes_of_special_files)
{
    // /proc files report 0 and are measured by reading, in whole blocks.
    auto wc = []() { return std::stoll(trim(run("wc -c < /proc/cpuinfo"))) / 4096 * 4096; };
    int64_t before = wc();
    os_file *f = os_file_open("/proc/cpuinfo", PL_OF_RO);
    ASSERT_NE(f, nullptr);
    int64_t size = os_file_size(f);
    int64_t after = wc();
    EXPECT_TRUE(size == before || size == after) << size << " " << before;
    EXPECT_EQ(os_file_offset(f), 0); // the position is put back
    os_file_close(f);

    // An endless device: the probe gives up with 0.
    f = os_file_open("/dev/urandom", PL_OF_RO);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_EQ(os_file_size(f), 0);
    os_file_info info{};
    EXPECT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, 3u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_STREQ(info.model, "");
    os_file_close(f);

    // The probe itself, on regular files: whole readable blocks.
    temp_dir dir;
    struct row {
        size_t len;
        int64_t size;
    };
    const row rows[] = {
        {0, 0},           {100, 0}, {4096, 4096}, {12288 + 100, 12288}, {3 * 65536, 3 * 65536},
        {1000000, 999424}};
    for (const row &r : rows) {
        std::string p = dir.file("p" + std::to_string(r.len));
        write_file(p, std::string(r.len, 'z'));
        int fd = open(p.c_str(), O_RDONLY);
        lseek(fd, 7, SEEK_SET);
        EXPECT_EQ(os_local_file_size_probe(fd), r.size) << r.len;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
        close(fd);
    }
    // A pipe is not read: seeks fail, the data stays.
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    ASSERT_EQ(write(pfd[1], "keep", 4), 4);
    EXPECT_EQ(os_local_file_size_probe(pfd[0]), 0);
    char buf[8] = {};
    EXPECT_EQ(read(pfd[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "keep");
    close(pfd[0]);
    close(pfd[1]);
}

TEST(os_file_local, info_times_and_commands)
{
    temp_dir dir;
    std::string p = dir.file("i");
    write_file(p, std::string(5000, 'i'));
    os_file *f = os_file_open(p.c_str(), PL_OF_RW);
    ASSERT_NE(f, nullptr);
    char buf[10];
    EXPECT_EQ(os_file_read(f, buf, 10), 10);
    os_file_info info{};
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_EQ(info.size, 5000u);
    EXPECT_EQ(info.offset, 10u);
    EXPECT_STREQ(info.model, "");
    EXPECT_EQ(os_file_sector_size(f), 512);

    os_file_stat st{};
    ASSERT_TRUE(os_file_fstat(f, &st));
    EXPECT_EQ(st.type, 2u);
    EXPECT_EQ(st.size, 5000u);

    // Times: atime 0 leaves the access time alone.
    os_file_times t{{1600000000, 250}, {1600000001, 0}, {0, 0}};
    ASSERT_TRUE(os_file_set_times(f, &t));
    EXPECT_EQ(trim(run("stat -c '%.9X %.9Y' " + q(p))),
              "1600000000.000000250 1600000001.000000000");
    t = {{0, 0}, {1700000000, 500000000}, {0, 0}};
    ASSERT_TRUE(os_file_set_times(f, &t));
    EXPECT_EQ(trim(run("stat -c '%X %.9Y' " + q(p))), "1600000000 1700000000.500000000");
    t = {{0, 0}, {0, 0}, {0, 0}};
    ASSERT_TRUE(os_file_set_times(f, &t)); // nothing given, nothing changed
    EXPECT_EQ(trim(run("stat -c '%X %.9Y' " + q(p))), "1600000000 1700000000.500000000");

    {
        log_capture cap;
        EXPECT_FALSE(os_file_get_sparse_ranges(f, nullptr));
        EXPECT_TRUE(cap.contains("OS_FILE_GET_SPARSE_RANGES not imp!"));
    }
    for (int32_t cmd : {10, 11, 14, 99, -1}) {
        errno = 0;
        int dummy = 0;
        EXPECT_FALSE(os_file_ioctl(f, cmd, &dummy, 0)) << cmd;
        EXPECT_EQ(errno, EPERM) << cmd;
    }
    EXPECT_TRUE(os_file_read_timeout(f, 5000));
    EXPECT_TRUE(os_file_write_timeout(f, 5000));
    uint32_t cls = 9;
    errno = EIO;
    EXPECT_TRUE(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof cls));
    EXPECT_EQ(cls, 1u);

    EXPECT_TRUE(os_file_chmod(f, 0604));
    EXPECT_EQ(trim(run("stat -c %a " + q(p))), "604");
    if (geteuid() == 0) {
        EXPECT_TRUE(os_file_chown(f, 1, 2));
        EXPECT_EQ(trim(run("stat -c '%u %g' " + q(p))), "1 2");
    }
    // Hole punching is the file system's: the answers follow what it does.
    const bool holes = punches_holes(dir.path());
    EXPECT_EQ(os_file_sparse_support(f), holes);
    EXPECT_EQ(os_file_zero_range(f, nullptr, 0, 4096), holes);
    EXPECT_EQ(os_file_pread(f, buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), std::string(10, holes ? '\0' : 'i'));
    EXPECT_EQ(os_file_size(f), 5000); // the size is kept
    os_file_close(f);

    // A read-only file cannot punch.
    f = os_file_open(p.c_str(), PL_OF_RO);
    EXPECT_FALSE(os_file_sparse_support(f));
    os_file_close(f);
}

TEST(os_file_local, vectors_and_positions)
{
    temp_dir dir;
    std::string p = dir.file("v");
    os_file *f = os_file_open(p.c_str(), PL_OF_RW | PL_OF_CREAT);
    ASSERT_NE(f, nullptr);
    char a[] = "hello ", b[] = "world";
    iovec out[2] = {{a, 6}, {b, 5}};
    EXPECT_EQ(os_file_writv(f, out, 2), 11);
    EXPECT_EQ(os_file_offset(f), 11);
    EXPECT_EQ(os_file_pwritv(f, out, 2, 100), 11);
    EXPECT_EQ(os_file_offset(f), 11); // positioned forms leave it
    char x[6] = {}, y[5] = {};
    iovec in[2] = {{x, 6}, {y, 5}};
    EXPECT_EQ(os_file_preadv(f, in, 2, 100), 11);
    EXPECT_EQ(std::string(x, 6) + std::string(y, 5), "hello world");
    EXPECT_EQ(os_file_offset(f), 11);
    EXPECT_EQ(os_file_seek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(os_file_readv(f, in, 2), 11);
    EXPECT_EQ(os_file_offset(f), 11);
    EXPECT_EQ(os_file_size(f), 111);
    EXPECT_TRUE(os_file_ftruncate(f, 50));
    EXPECT_EQ(os_file_size(f), 50);
    EXPECT_TRUE(os_file_fsync(f));
    log_capture cap;
    EXPECT_EQ(os_file_preadv(f, nullptr, 2, 0), -1);
    EXPECT_TRUE(cap.contains("file && list && size"));
    os_file_close(f);
}

TEST(os_file_local, locks_against_another_process)
{
    temp_dir dir;
    std::string p = dir.file("l");
    write_file(p, std::string(200, 'l'));
    FILE *holder = start_holder(p);
    ASSERT_NE(holder, nullptr);
    wait_for(p + ".ready");
    os_file *f = os_file_open(p.c_str(), PL_OF_RW);
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_FALSE(os_file_lock(f, 0x12, 0, 100));
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    EXPECT_FALSE(os_file_lock(f, 0x11, 50, 10));  // shared is refused too
    EXPECT_TRUE(os_file_lock(f, 0x12, 100, 100)); // a range beyond it is free
    // The waiting form returns only once the holder let go.
    std::thread releaser([&] {
        usleep(50000);
        write_file(p + ".release", "");
    });
    EXPECT_TRUE(os_file_lock(f, 2, 0, 100));
    EXPECT_EQ(access((p + ".release").c_str(), F_OK), 0);
    releaser.join();
    pclose(holder);
    EXPECT_EQ(probe_lock(p), "held");
    EXPECT_TRUE(os_file_lock(f, 3, 0, 200));
    EXPECT_EQ(probe_lock(p), "free");
    os_file_close(f);
}

TEST(os_file_local, locks_between_files_of_one_process)
{
    temp_dir dir;
    std::string p = dir.file("l");
    write_file(p, std::string(200, 'l'));
    os_file *a = os_file_open(p.c_str(), PL_OF_RW);
    os_file *b = os_file_open(p.c_str(), PL_OF_RW);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(os_file_lock(a, 0x12, 0, 100));
    EXPECT_FALSE(os_file_lock(b, 0x12, 0, 100));
    EXPECT_FALSE(os_file_lock(b, 0x11, 0, 100));
    EXPECT_FALSE(os_file_lock(b, 0x13, 0, 100)); // 0x13 is exclusive, not an unlock
    // Closing another descriptor of the file keeps the lock.
    int other = open(p.c_str(), O_RDONLY);
    close(other);
    EXPECT_EQ(probe_lock(p), "held");
    EXPECT_TRUE(installed("lslocks"));
    std::string ls = run("lslocks -o TYPE,PATH --noheadings 2>/dev/null");
    EXPECT_NE(ls.find("OFDLCK"), std::string::npos) << ls;
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        got = os_file_lock(b, 2, 0, 100); // waits for a's release
    });
    usleep(20000);
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(os_file_lock(a, 3, 0, 100));
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(os_file_lock(a, 0x11, 10, 1));
    os_file_close(b); // closing releases
    EXPECT_TRUE(os_file_lock(a, 0x11, 10, 1));
    os_file_close(a);
}

// Block devices are read only, and only the one named by YXD_TEST_BLOCK_DEVICE.
TEST(os_file_local, block_device_sizes_agree_with_blockdev)
{
    const char *dev = getenv("YXD_TEST_BLOCK_DEVICE");
    if (!dev || !*dev) GTEST_SKIP() << "set YXD_TEST_BLOCK_DEVICE to a block device to compare";
    ASSERT_TRUE(installed("blockdev"));
    os_file *f = os_file_open(dev, PL_OF_RO);
    ASSERT_NE(f, nullptr) << dev;
    std::string peer = run("blockdev --getsize64 --getss " + q(dev));
    long long bytes = 0, ss = 0;
    ASSERT_EQ(sscanf(peer.c_str(), "%lld %lld", &bytes, &ss), 2) << peer;
    EXPECT_EQ(os_file_size(f), bytes);
    os_file_info info{};
    ASSERT_TRUE(os_file_get_info(f, &info));
    EXPECT_EQ(info.type, 5u);
    EXPECT_EQ(info.sector_size, uint32_t(ss));
    EXPECT_EQ(info.size, uint64_t(bytes));
    EXPECT_FALSE(os_file_sparse_support(f));
    os_file_close(f);
}

// An open for writing (or truncating) of a file that another holder keeps
// under a read lease waits, as an open that blocks would, until the holder
// gives the lease up when the kernel tells it to; it does not fail at once
// with EWOULDBLOCK because the file driver opens without blocking.
TEST(os_file_local, an_open_for_writing_waits_for_a_read_lease_to_go)
{
    temp_dir dir;
    std::string p = dir.file("leased");
    write_file(p, std::string(1000, 'l'));
    // The holder is told by a signal nobody else uses, ignored here: it
    // looks at its lease instead.
    const int sig = SIGRTMIN + 7;
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigaction(sig, &ign, &old);
    const uint32_t rows[] = {PL_OF_RW, PL_OF_WO | PL_OF_TRUNC};
    for (uint32_t flags : rows) {
        SCOPED_TRACE(flags);
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fcntl(fd, F_SETSIG, sig) != 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
            close(fd);
            sigaction(sig, &old, nullptr);
            GTEST_SKIP() << "no read lease: " << strerror(errno);
        }
        std::atomic<bool> given_up{false};
        std::thread holder([&] {
            // A lease under a break reads as what it is to become.
            for (int i = 0; i < 20000 && fcntl(fd, F_GETLEASE) == F_RDLCK; i++)
                usleep(1000);
            usleep(20000);
            given_up = true;
            fcntl(fd, F_SETLEASE, F_UNLCK);
        });
        os_file *f = os_file_open(p.c_str(), flags);
        EXPECT_NE(f, nullptr) << strerror(errno);
        EXPECT_TRUE(given_up.load());
        holder.join();
        if (f) os_file_close(f);
        close(fd);
    }
    sigaction(sig, &old, nullptr);
}
