#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bd_test_util.h"
#include "libblock/bd_qemu.h"
#include "libblock/bd_io.h"

using namespace bdt;

namespace
{

// The command line of a process, "" when it is gone. Read with read(2): a
// process of another user of the machine may end while it is read, and a
// stream would throw then.
std::string raw_cmdline(const std::string &pid)
{
    std::string cmd;
    int fd = open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cmd;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        cmd.append(buf, size_t(n));
    close(fd);
    return cmd;
}

// The pids of running processes whose command line holds text.
std::vector<std::string> procs_with(const std::string &text)
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::string cmd = raw_cmdline(e->d_name);
        if (cmd.find(text) != std::string::npos && cmd.find("qemu-nbd") != std::string::npos)
            out.push_back(e->d_name);
    }
    if (d) closedir(d);
    return out;
}

std::string cmdline_of(const std::string &pid)
{
    std::string cmd = raw_cmdline(pid);
    for (char &c : cmd)
        if (c == '\0') c = ' ';
    return cmd;
}

constexpr uint32_t RO_BDEV = 0x1 | 0x8000;

uint32_t drv_of(const std::string &path, uint32_t flags = RO_BDEV)
{
    bd_driver *d = bd_probe_driver(path.c_str(), flags);
    return d ? d->id : 0;
}

struct tool_scope {
    explicit tool_scope(const char *path) { bd_qemu_test_tool(path); }
    ~tool_scope() { bd_qemu_test_tool(""); } // the suite's default: no tool
};

TEST(bd_qemu, images_of_each_format_read_back_the_source)
{
    tool_scope real(nullptr);
    ASSERT_STRNE("", bd_qemu_tool()) << "qemu-nbd is installed by install-deps";
    tmp_dir d;
    bytes src = random_bytes(3 << 20, 7);
    write_file(d.file("src.raw"), src);
    for (const char *fmt : {"qcow2", "vmdk", "vhdx", "vdi"}) {
        SCOPED_TRACE(fmt);
        std::string img = d.file(std::string("i.") + fmt);
        run("qemu-img convert -f raw -O " + std::string(fmt) + " " + d.file("src.raw") + " " + img);
        std::string info = run("qemu-img info --output=json " + img);
        size_t at = info.find("\"virtual-size\": ");
        ASSERT_NE(std::string::npos, at);
        const uint64_t vsize = std::stoull(info.substr(at + 16));
        EXPECT_EQ(BD_DRV_QEMU, drv_of(img));
        bd_dev *dev = open_ok(img, RO_BDEV);
        ASSERT_NE(nullptr, dev);
        EXPECT_EQ(vsize, bd_size(dev));
        bytes b(src.size());
        ASSERT_EQ(int32_t(b.size()), bd_pread(dev, b.data(), uint32_t(b.size()), 0));
        EXPECT_TRUE(b == src);
        // The tool listens on loopback only, with the format fixed, read-only,
        // and the image after "--".
        std::vector<std::string> pids = procs_with(img);
        ASSERT_EQ(1u, pids.size());
        std::string cmd = cmdline_of(pids[0]);
        EXPECT_NE(std::string::npos, cmd.find("-b 127.0.0.1")) << cmd;
        EXPECT_NE(std::string::npos,
                  cmd.find(std::string("-f ") + (strcmp(fmt, "vhd") == 0 ? "vpc" : fmt)))
            << cmd;
        EXPECT_NE(std::string::npos, cmd.find(" -r ")) << cmd;
        EXPECT_NE(std::string::npos, cmd.find("-- " + img)) << cmd;
        // Every listening address of the tool (the fourth column of ss).
        std::string ss =
            run("ss -ltnpH 2>/dev/null | grep 'pid=" + pids[0] + ",' | awk '{print $4}'");
        EXPECT_EQ(0u, ss.rfind("127.0.0.1:", 0)) << ss;
        EXPECT_EQ(1, std::count(ss.begin(), ss.end(), '\n')) << ss;
        bd_close(dev);
        EXPECT_TRUE(procs_with(img).empty());
    }
}

TEST(bd_qemu, names_with_shell_characters_open_exactly_that_file)
{
    tool_scope real(nullptr);
    tmp_dir d;
    bytes src = random_bytes(1 << 20, 3);
    write_file(d.file("src.raw"), src);
    const std::string name = d.file("a 'b\" $(touch x) *.qcow2");
    run("qemu-img convert -f raw -O qcow2 " + d.file("src.raw") + " '" + d.file("q.qcow2") + "'");
    ASSERT_EQ(0, rename(d.file("q.qcow2").c_str(), name.c_str()));
    bd_dev *dev = open_ok(name, RO_BDEV);
    ASSERT_NE(nullptr, dev);
    bytes b(src.size());
    ASSERT_EQ(int32_t(b.size()), bd_pread(dev, b.data(), uint32_t(b.size()), 0));
    EXPECT_TRUE(b == src);
    bd_close(dev);
    struct stat st;
    EXPECT_NE(0, stat(d.file("x").c_str(), &st));
}

// A VMDK descriptor whose one flat extent is the file named extent.
std::string vmdk_naming(const std::string &extent)
{
    return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
           "createType=\"monolithicFlat\"\nRW 2048 FLAT \"" +
           extent + "\" 0\nddb.adapterType = \"ide\"\n";
}

int64_t atime_ns(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
}

TEST(bd_qemu, images_that_name_other_files_are_refused)
{
    tool_scope real(nullptr);
    tmp_dir d;
    // The secret lies outside the folder of the images; its access time is
    // set back, so that any read of it moves the time again.
    run("mkdir -p " + d.file("allowed") + " " + d.file("private"));
    const std::string secret = d.file("private/secret");
    write_file(secret, bytes(1 << 20, 0x5A));
    run("qemu-img create -q -f qcow2 -F raw -b " + secret + " " + d.file("allowed/b.qcow2"));
    std::ofstream(d.file("allowed/up.vmdk")) << vmdk_naming("../private/secret");
    std::ofstream(d.file("allowed/abs.vmdk")) << vmdk_naming(secret);
    // Whether a read moves the access time on this file system.
    run("touch -a -d 2000-01-01 " + secret);
    int64_t old = atime_ns(secret);
    read_file(secret);
    const bool atime_moves = atime_ns(secret) != old;
    for (const char *img : {"allowed/b.qcow2", "allowed/up.vmdk", "allowed/abs.vmdk"}) {
        run("touch -a -d 2000-01-01 " + secret);
        const int64_t before = atime_ns(secret);
        std::string err = open_fail(d.file(img), RO_BDEV);
        EXPECT_NE(std::string::npos, err.find("image references other files")) << img << err;
        EXPECT_TRUE(procs_with(d.file(img)).empty()) << img;
        if (atime_moves) {
            EXPECT_EQ(before, atime_ns(secret)) << img << ": the secret was read";
        }
    }
}

TEST(bd_qemu, port_retries_stop_after_three_and_no_tool_means_the_next_driver)
{
    tmp_dir d;
    const std::string tool = d.file("fake-qemu-nbd");
    std::ofstream(tool) << "#!/bin/sh\necho x >> '" << d.file("starts")
                        << "'\necho 'Failed to find an available port' >&2\nexit 1\n";
    chmod(tool.c_str(), 0755);
    run("qemu-img create -q -f vdi " + d.file("x.vdi") + " 1M");
    {
        tool_scope fake(tool.c_str());
        EXPECT_EQ(BD_DRV_QEMU, drv_of(d.file("X.QCOW2")));
        EXPECT_NE(BD_DRV_QEMU, drv_of(d.file("X.QCOW2"), 0x8 | 0x4 | 0x8000));
        std::string err = open_fail(d.file("x.vdi"), RO_BDEV);
        EXPECT_NE(std::string::npos, err.find("qemu-nbd port retry exhausted for [")) << err;
        EXPECT_EQ(3u, read_file(d.file("starts")).size() / 2);
    }
    {
        tool_scope none("");
        EXPECT_NE(BD_DRV_QEMU, drv_of(d.file("X.QCOW2")));
    }
}

// Which driver takes an image name: the installation's own qemu-nbd (beside
// the executable) claims VMDK and VDI names before the built-in drivers,
// one found only on the PATH leaves VMDK write opens to the writer, and a
// name whose query holds "wcache" goes to the write cache whatever else
// would take it.
TEST(bd_qemu, probe_order_of_image_names_with_and_without_the_tool)
{
    tmp_dir d;
    const std::string fake = d.file("qemu-nbd");
    constexpr uint32_t RW_BDEV = 0x4 | 0x8000, NEW_BDEV = 0x4 | 0x8 | 0x8000;
    struct row {
        const char *name;
        uint32_t flags;
        uint32_t none, path, own; // no tool, a tool on the PATH, the installation's own
    } rows[] = {
        {"a.vdi", RO_BDEV, BD_DRV_VDI, BD_DRV_QEMU, BD_DRV_QEMU},
        {"a.VDI", RW_BDEV, BD_DRV_VDI, BD_DRV_QEMU, BD_DRV_QEMU},
        {"a.vmdk", RW_BDEV, BD_DRV_VMDK2, BD_DRV_VMDK2, BD_DRV_QEMU},
        {"a.VMDK", NEW_BDEV, BD_DRV_VMDK2, BD_DRV_VMDK2, BD_DRV_VMDK2},
        {"a.vmdk", RO_BDEV, BD_DRV_SMIF, BD_DRV_QEMU, BD_DRV_QEMU},
        {"a.Yxz", RO_BDEV, BD_DRV_YXZ, BD_DRV_YXZ, BD_DRV_YXZ},
        {"p.YXI", RW_BDEV, BD_DRV_YXI, BD_DRV_YXI, BD_DRV_YXI},
        {"a.vdi?wcache=c", RO_BDEV, BD_DRV_YXI, BD_DRV_YXI, BD_DRV_YXI},
        {"a.vmdk?fsize=1M&wcache=c", RW_BDEV, BD_DRV_YXI, BD_DRV_YXI, BD_DRV_YXI},
    };
    for (int tool = 0; tool < 3; tool++) {
        tool_scope scope(tool == 0 ? "" : tool == 1 ? nullptr : fake.c_str());
        if (tool == 1) {
            ASSERT_STRNE("", bd_qemu_tool()) << "qemu-nbd is installed by install-deps";
        }
        for (const row &r : rows) {
            const uint32_t want = tool == 0 ? r.none : tool == 1 ? r.path : r.own;
            EXPECT_EQ(want, drv_of(d.file(r.name), r.flags)) << r.name << " flags " << r.flags << " tool " << tool;
        }
    }
}

} // namespace
