#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "lib/libpal/os/proc_peer.h"
#include "lib/libpal/os/sysinfo_fixture.h"
#include "libpal/os/sysinfo.h"

using namespace proc_peer;
using namespace sysinfo_fixture;

namespace
{

struct stat_f {
    uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, namemax;
    uint32_t type;
};

stat_f peer_stat_f(const std::string &path)
{
    std::istringstream in(peer_line({"stat", "-f", "-c", "%s %S %b %f %a %c %d %l %t", path}));
    stat_f s{};
    in >> s.bsize >> s.frsize >> s.blocks >> s.bfree >> s.bavail >> s.files >> s.ffree >>
        s.namemax >> std::hex >> s.type;
    return s;
}

// Free figures move while other programs write: close is good enough.
void expect_near(uint64_t a, uint64_t b, uint64_t total, const std::string &what)
{
    uint64_t diff = a > b ? a - b : b - a;
    EXPECT_LE(diff, total / 100 + 4096) << what << ": " << a << " vs " << b;
}

} // namespace

TEST(os_dev_info, statvfs_and_volume_figures_match_stat_f)
{
    fake_label fake("exit 0\n");
    temp_dir tmp;
    for (const std::string &path :
         {std::string("/"), std::string("/proc"), std::string("/dev/shm"), tmp.path()}) {
        stat_f peer = peer_stat_f(path);
        uint64_t v[OS_VFS_COUNT];
        ASSERT_EQ(os_statvfs(path.c_str(), v), 0) << path;
        EXPECT_EQ(v[OS_VFS_BSIZE], peer.bsize) << path;
        EXPECT_EQ(v[OS_VFS_FRSIZE], peer.frsize) << path;
        EXPECT_EQ(v[OS_VFS_BLOCKS], peer.blocks) << path;
        EXPECT_EQ(v[OS_VFS_FILES], peer.files) << path;
        EXPECT_EQ(v[OS_VFS_NAMEMAX], peer.namemax) << path;
        expect_near(v[OS_VFS_BFREE], peer.bfree, peer.blocks, path + " free");
        expect_near(v[OS_VFS_BAVAIL], peer.bavail, peer.blocks, path + " avail");
        expect_near(v[OS_VFS_FFREE], peer.ffree, peer.files, path + " free files");

        os_vol_info info;
        memset(&info, 0x5a, sizeof info);
        ASSERT_EQ(get_popen_val(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.name_len, peer.namemax ? peer.namemax : 255) << path;
        EXPECT_EQ(info.total_bytes, peer.blocks * peer.frsize) << path;
        expect_near(info.free_bytes / peer.frsize, peer.bfree, peer.blocks, path + " free bytes");
        expect_near(info.avail_bytes / peer.frsize, peer.bavail, peer.blocks,
                    path + " avail bytes");
        EXPECT_STREQ(info.fs_name, os_fs_type(peer.type)) << path;
    }
    uint64_t v[OS_VFS_COUNT];
    EXPECT_LT(os_statvfs("/nonexistent/dir", v), 0);
    EXPECT_STREQ(os_fs_type(peer_stat_f("/proc").type), "PROC");
}

TEST(os_dev_info, mount_point_matches_findmnt)
{
    temp_dir tmp;
    for (const std::string &path :
         {std::string("/"), std::string("/proc/self"), std::string("/dev/shm"), tmp.path(),
          std::string("/sys/kernel")}) {
        char mp[4096];
        EXPECT_EQ(os_path_mount_point(path.c_str(), mp, sizeof mp), 0) << path;
        EXPECT_EQ(std::string(mp), peer_line({"findmnt", "-n", "-o", "TARGET", "--target", path}))
            << path;
    }
    // A directory still to be made reports the volume of its nearest
    // existing ancestor.
    char mp[4096];
    EXPECT_EQ(os_path_mount_point((tmp / "not/yet/made").c_str(), mp, sizeof mp), 0);
    EXPECT_EQ(std::string(mp),
              peer_line({"findmnt", "-n", "-o", "TARGET", "--target", tmp.path()}));
}

TEST(os_dev_info, existing_parent)
{
    temp_dir tmp;
    struct row {
        std::string path, want;
    };
    const row rows[] = {
        {tmp.path(), tmp.path()},
        {tmp.path() + "/", tmp.path()},
        {tmp / "x/y/z", tmp.path()},
        {tmp / "x/y/", tmp.path()},
        {"/nonexistent/a/b", "/"},
        {"/", "/"},
        {"", "/"},
        {"no_such_relative_name", "/"},
    };
    for (const row &r : rows) {
        char out[4096];
        EXPECT_EQ(os_path_existing_parent(r.path.c_str(), out, sizeof out), 0);
        EXPECT_EQ(std::string(out), r.want) << "[" << r.path << "]";
    }
    // A path that does not fit, or a part that does not fit out, is
    // refused, never cut to a shorter (other) path.
    std::string fits = "/nonexistent";
    while (fits.size() < 4095)
        fits += fits.size() + 2 <= 4095 ? "/a" : "a";
    ASSERT_EQ(fits.size(), 4095u);
    char out[4096];
    EXPECT_EQ(os_path_existing_parent(fits.c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "/");
    errno = 0;
    EXPECT_EQ(os_path_existing_parent((fits + "c").c_str(), out, sizeof out), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(out, "");
    char small[8];
    errno = 0;
    EXPECT_EQ(os_path_existing_parent(tmp.path().c_str(), small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(small, "");
}

TEST(os_dev_info, mount_table_lookups)
{
    fixture_roots fx;
    fx.put("etc/mtab", "/dev/sdb1 /mnt/with\\040space ext4 rw 0 0\n"
                       "/dev/sdc1 /mnt/back\\134slash vfat rw 0 0\n"
                       "/dev/sdb1 /mnt/second xfs rw 0 0\n"
                       "tmpfs /run tmpfs rw 0 0\n");
    fx.put("proc/mounts", "/dev/other /elsewhere ext4 rw 0 0\n");
    char out[256];
    EXPECT_EQ(os_dev_get_mount("/dev/sdb1", "mnt_dir", out, sizeof out), 0);
    EXPECT_STREQ(out, "/mnt/with space");
    EXPECT_EQ(os_dev_get_mount("/dev/sdb1", "mnt_type", out, sizeof out), 0);
    EXPECT_STREQ(out, "ext4");
    EXPECT_EQ(os_dev_get_mount("/dev/sdc1", "mnt_dir", out, sizeof out), 0);
    EXPECT_STREQ(out, "/mnt/back\\slash");
    EXPECT_EQ(os_dev_get_mount("/dev/other", "mnt_dir", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(os_dev_get_mount("/dev/sdb1", "mnt_opts", out, sizeof out), -1);

    // Without /etc/mtab the kernel's table is read.
    unlink((fx.dir / "etc/mtab").c_str());
    EXPECT_EQ(os_dev_get_mount("/dev/other", "mnt_dir", out, sizeof out), 0);
    EXPECT_STREQ(out, "/elsewhere");
    unlink((fx.dir / "proc/mounts").c_str());
    log_capture cap;
    EXPECT_EQ(os_dev_get_mount("/dev/other", "mnt_dir", out, sizeof out), -1);
    EXPECT_TRUE(cap.contains("setmntent failed"));
    char mp[4096];
    EXPECT_EQ(os_path_mount_point("/", mp, sizeof mp), -1);
}

TEST(os_dev_info, label_is_asked_for_the_one_device_by_argument)
{
    fixture_roots fx;
    temp_dir tmp;
    // The fixture table puts the temporary directory on a device of its own.
    fx.put("etc/mtab", "proc /proc proc rw 0 0\n"
                       "/dev/fake;$(touch\\040" +
                           (tmp / "X") + ") " + tmp.path() +
                           " ext4 rw 0 0\n"
                           "/dev/vdz9 / ext4 rw 0 0\n");
    fake_label fake("echo \"/dev/other: LABEL=\\\"no\\\"\"\necho \"$3: LABEL=\\\"my label\\\"\"\n");
    os_vol_info info;
    ASSERT_EQ(get_popen_val((tmp / "sub/dir").c_str(), &info), 0);
    EXPECT_STREQ(info.vol_name, "my label");
    EXPECT_EQ(read_file(fake.calls), "-s LABEL /dev/fake;$(touch " + (tmp / "X") + ")\n");
    EXPECT_FALSE(exists(tmp / "X"));

    // A mount whose device is not a /dev path is not asked about.
    unlink(fake.calls.c_str());
    ASSERT_EQ(get_popen_val("/proc/self", &info), 0);
    EXPECT_STREQ(info.vol_name, "");
    EXPECT_FALSE(exists(fake.calls));
}

TEST(os_dev_info, label_program_that_hangs_or_is_missing)
{
    fixture_roots fx;
    temp_dir tmp;
    fx.put("etc/mtab", "/dev/fakehang " + tmp.path() + " ext4 rw 0 0\n");
    {
        fake_label fake("exec sleep 30\n");
        os_vol_info info;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(get_popen_val(tmp.path().c_str(), &info), 0);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(secs, 20.0);
        EXPECT_STREQ(info.vol_name, "");
        EXPECT_GT(info.total_bytes, 0u);
    }
    os_sysinfo_set_label_prog("/nonexistent/blkid");
    log_capture cap;
    os_vol_info info;
    EXPECT_EQ(get_popen_val(tmp.path().c_str(), &info), 0);
    EXPECT_TRUE(cap.contains("os_popen error: "));
    os_sysinfo_set_label_prog(nullptr);
    EXPECT_EQ(get_popen_val("", &info), 0); // "" stands for "/"
}

TEST(os_dev_info, model_from_fixture_trees)
{
    fixture_roots fx;
    fx.put("sys/block/sdz/device/model", "  WDC WD10EZEX   \nsecond line\n");
    fx.put("sys/block/ram0/device/model", "RAMDISK\n");
    fx.put("proc/mtd", "dev:    size   erasesize  name\n"
                       "mtd0: 00040000 00020000 \"u-boot\"\n"
                       "mtd2: 00400000 00020000 \"kernel\"\n"
                       "mtd12: 00400000 00020000 \"rootfs\"\n");
    fx.put("proc/cmdline", "console=ttyS0 mtdparts=sunxi:256k(boot),1m(env),-(rootfs) quiet\n");
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC); // not a disk: inquiries fail
    struct row {
        const char *path, *want;
    };
    const row rows[] = {
        {"/dev/sdz", "WDC WD10EZEX"},
        {"/dev/ram", "PhysicalMemory"},
        {"/dev/ram0", "RAMDISK"},
        {"/dev/mem", "PhysicalMemory"},
        {"/dev/mtdblock2", "kernel"},
        {"/dev/mtdblock12", "rootfs"},
        {"/dev/mtdblock7", ""},
        {"/dev/mmcblk1p2", "env"},
        {"/dev/mmcblk1p1", "boot"},
        {"/dev/bml3", "rootfs"},
        {"/dev/bml9", ""},
        {"/dev/mmcblk1p0", ""},
        {"/dev/..", ""},
        {"", ""},
    };
    for (const row &r : rows) {
        char out[128] = "";
        EXPECT_EQ(os_dev_get_model(fd, out, sizeof out, r.path), 0);
        EXPECT_STREQ(out, r.want) << r.path;
    }
    char out[128] = "";
    EXPECT_EQ(os_dev_get_model(fd, out, sizeof out, nullptr), 0);
    EXPECT_STREQ(out, "");
    close(fd);

    // Without the files nothing is found, and nothing fails.
    unlink((fx.dir / "proc/mtd").c_str());
    unlink((fx.dir / "proc/cmdline").c_str());
    for (const char *p : {"/dev/mtdblock2", "/dev/mmcblk1p2"}) {
        out[0] = '\0';
        EXPECT_EQ(os_dev_get_model_imp(-1, out, sizeof out, p), 0);
        EXPECT_STREQ(out, "");
    }
}
