// The image-library driver against images made by qemu-img, split and
// ewf-tools, and new EWF images checked by ewfverify, ewfinfo and ewfexport.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bd_test_util.h"
#include "common/log_capture.h"
#include "common/piped_child.h"
#include "libblock/bd_smif.h"
#include "libpal/hash/sha256.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"

using namespace bdt;

// libewf keeps the buffer of every chunk whose checksum fails and never
// frees it; the driver reads each damaged chunk once per handle.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libewf_chunk_data_initialize\n";
}

namespace
{

constexpr size_t SRC_SIZE = 8u << 20;

int sh(const std::string &cmd)
{
    int rc = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string sha256(const uint8_t *p, size_t n)
{
    uint8_t d[32];
    pl_sha256_ctx c;
    pl_sha256_init(&c);
    while (n) {
        uint32_t k = n > (1u << 30) ? (1u << 30) : uint32_t(n);
        pl_sha256_update(&c, p, k);
        p += k;
        n -= k;
    }
    pl_sha256_final(&c, d);
    return hex(d, 32);
}

// Whole-file read in one piece (the shared helper goes byte by byte).
bytes slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    bytes b(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(b.data()), std::streamsize(b.size()));
    return b;
}

std::string first_word(const std::string &s)
{
    return s.substr(0, s.find_first_of(" \t\n"));
}

// Reads the whole device in 1 MiB pieces.
bytes read_all(bd_dev *d)
{
    bytes out;
    bytes buf(1 << 20);
    for (uint64_t off = 0;;) {
        int32_t n = bd_pread(d, buf.data(), uint32_t(buf.size()), int64_t(off));
        EXPECT_GE(n, 0) << bd_errstr(d);
        if (n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        off += uint64_t(n);
    }
    return out;
}

// Random data with a 2 MiB zero run, and the images made of it, once.
class smif_images : public ::testing::Test
{
  protected:
    static inline tmp_dir *dir = nullptr;
    static inline bytes src;

    static std::string f(const std::string &name) { return dir->file(name); }

    static void SetUpTestSuite()
    {
        dir = new tmp_dir;
        src = random_bytes(SRC_SIZE, 40);
        std::fill(src.begin() + (3 << 20), src.begin() + (5 << 20), 0);
        write_file(f("src"), src);
        const std::string s = f("src");
        struct mk {
            std::string cmd;
        } cmds[] = {
            {"qemu-img convert -f raw -O qcow2 " + s + " " + f("a.qcow2")},
            {"qemu-img convert -f raw -O qcow2 -o compat=0.10 " + s + " " + f("old.qcow2")},
            {"qemu-img convert -f raw -O vmdk " + s + " " + f("sparse.vmdk")},
            {"qemu-img convert -f raw -O vmdk -o subformat=streamOptimized " + s + " " + f("stream.vmdk")},
            {"qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat " + s + " " + f("flat.vmdk")},
            {"qemu-img convert -f raw -O vhdx " + s + " " + f("a.vhdx")},
            {"qemu-img convert -f raw -O vpc -o force_size=on " + s + " " + f("forced.vhd")},
            {"qemu-img convert -f raw -O vpc " + s + " " + f("geom.vhd")},
            {"cd " + dir->str() + " && split -b 3M -d -a 3 src s."},
            {"cd " + dir->str() + " && split -b 3M -d -a 3 --numeric-suffixes=1 src t."},
            {"ewfacquire -u -q -t " + f("e") + " -c fast " + s},
        };
        for (const auto &c : cmds)
            ASSERT_EQ(0, sh(c.cmd)) << c.cmd;
        ASSERT_EQ(0, sh("cp " + f("e.E01") + " " + f("low.e01")));
    }

    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
        src.clear();
    }
};

TEST(smif, probe_takes_image_names)
{
    auto f = [](const std::string &n) { return "/tmp/no_such_dir/" + n; };
    struct row {
        std::string name;
        const char *drv;
    } rows[] = {
        {"e.E01", "smif"}, {"low.e01", "smif"}, {"x.e02", "file"},   {"x.Ex01", "smif"},
        {"s.000", "smif"}, {"t.001", "smif"},   {"t.002", "file"},   {"a.VHDX", "smif"},
        {"a.qcow3", "smif"}, {"a.vmdk", "smif"}, {"a.img", "file"},
    };
    for (const auto &r : rows) {
        bd_driver *d = bd_probe_driver(f(r.name).c_str(), PL_OF_RO | PL_OF_BDEV);
        ASSERT_NE(nullptr, d) << r.name;
        EXPECT_STREQ(r.drv, d->name) << r.name;
    }
    // Other schemes are not local images.
    bd_driver *d = bd_probe_driver("http://127.0.0.1/x.vhd", PL_OF_RO | PL_OF_BDEV);
    EXPECT_TRUE(!d || strcmp(d->name, "smif") != 0);
}

TEST(smif, registry_finds_by_pattern_from_the_last_slot)
{
    EXPECT_STREQ("ewf", smif_ops_find("/a/B.E01")->name);
    EXPECT_STREQ("ewf", smif_ops_find("b.ex01")->name);
    EXPECT_STREQ("vhdi", smif_ops_find("b.vhd")->name);
    EXPECT_STREQ("smraw", smif_ops_find("b.001")->name);
    EXPECT_STREQ("qcow", smif_ops_find("b.QCOW2")->name);
    EXPECT_EQ(nullptr, smif_ops_find("b.e02"));
    char pats[512];
    EXPECT_STREQ(";*.vmdk;*.vhd;*.vhdx;*.s01;*.e01;*.ex01;*.000;*.001;*.qcow;*.qcow2;*.qcow3",
                 smif_ops_patterns(pats, sizeof(pats)));

    // A later table takes precedence; the registry has 8 slots.
    smif_ops over = *smif_ops_find("x.vhd");
    over.name = "over";
    std::vector<smif_ops> extra(3, over);
    for (size_t i = 0; i < extra.size(); ++i)
        EXPECT_EQ(int32_t(5 + i), smif_ops_register(&extra[i]));
    EXPECT_EQ(-1, smif_ops_register(&over));
    EXPECT_STREQ("over", smif_ops_find("x.vhd")->name);
    for (auto &e : extra)
        EXPECT_EQ(0, smif_ops_unregister(&e));
    EXPECT_EQ(-1, smif_ops_unregister(&over));
    EXPECT_STREQ("vhdi", smif_ops_find("x.vhd")->name);

    EXPECT_STREQ("no colon", smif_err_text("no colon"));
    EXPECT_STREQ("unable to open.", smif_err_text("libx_open: unable to open."));
}

// Every image reads back as the source, whole and at odd offsets.
TEST_F(smif_images, reads_match_the_source)
{
    const std::string want = sha256(src.data(), src.size());
    struct row {
        std::string name;
        uint32_t sector;
    } rows[] = {
        {"a.qcow2", 512}, {"old.qcow2", 512}, {"sparse.vmdk", 512}, {"stream.vmdk", 512},
        {"flat.vmdk", 512}, {"a.vhdx", 512}, {"forced.vhd", 512},  {"s.000", 512},
        {"t.001", 512},    {"e.E01", 512},   {"low.e01", 512},
    };
    std::string bps = run("ewfinfo " + f("e.E01") + " | sed -n 's/.*Bytes per sector:[[:space:]]*//p'");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        bd_dev *d = open_ok(f(r.name), PL_OF_RO | PL_OF_BDEV);
        ASSERT_NE(nullptr, d);
        EXPECT_STREQ("smif", bd_get_drv_name(d));
        EXPECT_EQ(SRC_SIZE, bd_size(d));
        uint32_t sector = r.sector;
        if (r.name == "e.E01") sector = uint32_t(std::stoul(bps));
        EXPECT_EQ(int32_t(sector), bd_get_sector_size(d));
        bytes all = read_all(d);
        EXPECT_EQ(SRC_SIZE, all.size());
        EXPECT_EQ(want, sha256(all.data(), all.size()));
        // Odd offsets and lengths across EWF chunks (32 KiB), qcow clusters
        // (64 KiB) and split segments (3 MiB), and the device end.
        struct io {
            uint64_t off;
            uint32_t len;
        } ios[] = {{1, 1},         {32767, 3},       {65535, 70000},      {(3 << 20) - 5, 11},
                   {(3 << 20) - 100001, 300003}, {(6 << 20) - 1, 2}, {SRC_SIZE - 7, 100},
                   {12345, 1 << 20}};
        for (const auto &x : ios) {
            bytes buf(x.len);
            int32_t n = bd_pread(d, buf.data(), x.len, int64_t(x.off));
            uint64_t exp = std::min<uint64_t>(x.len, SRC_SIZE - x.off);
            ASSERT_EQ(int32_t(exp), n) << x.off << " " << bd_errstr(d);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, src.begin() + int64_t(x.off))) << x.off;
        }
        bd_dev_info info{};
        ASSERT_EQ(0, bd_get_info(d, &info));
        EXPECT_EQ(6u, info.type);
        EXPECT_EQ(0, bd_ioctl(d, BD_IOCTL_FINISH, nullptr, 0));
        EXPECT_EQ(-1, bd_ioctl(d, BD_IOCTL_SYNC, nullptr, 0));
        EXPECT_EQ(-37, bd_errno(d));
        // Read-only: writes are refused and change nothing.
        EXPECT_EQ(-1, bd_pwrite(d, src.data(), 512, 0));
        EXPECT_EQ(0, bd_close(d));
    }
    // Without force_size the VHD grows to its geometry: the size is what
    // qemu-img reports, and the source comes first.
    bd_dev *d = open_ok(f("geom.vhd"), PL_OF_RO | PL_OF_BDEV);
    ASSERT_NE(nullptr, d);
    std::string vs = run("qemu-img info " + f("geom.vhd") +
                         " | sed -n 's/^virtual size:.*(\\([0-9]*\\) bytes)/\\1/p'");
    EXPECT_EQ(std::stoull(vs), bd_size(d));
    EXPECT_GT(bd_size(d), SRC_SIZE);
    bytes all = read_all(d);
    ASSERT_GE(all.size(), SRC_SIZE);
    EXPECT_EQ(want, sha256(all.data(), SRC_SIZE));
    bd_close(d);
}

// The library's backtrace, logged between two dash lines.
bool framed_backtrace(const log_capture &cap)
{
    auto lines = cap.lines();
    const std::string dashes(44, '-');
    for (size_t i = 0; i + 2 < lines.size(); ++i)
        if (lines[i].text.find(dashes) != std::string::npos &&
            lines[i + 2].text.find(dashes) != std::string::npos &&
            lines[i + 1].text.find(": ") != std::string::npos)
            return true;
    return false;
}

// Damaged and empty images fail with the library's text, never crash.
TEST_F(smif_images, damaged_images_fail)
{
    tmp_dir t;
    auto half = [&](const std::string &name, const std::string &out) {
        std::filesystem::copy_file(f(name), t.file(out));
        std::filesystem::resize_file(t.file(out), file_size(f(name)) / 2);
        return t.file(out);
    };
    std::vector<std::string> cases = {half("a.qcow2", "h.qcow2"), half("a.vhdx", "h.vhdx"),
                                      half("sparse.vmdk", "h.vmdk"), half("e.E01", "h.E01")};
    for (const char *ext : {"qcow2", "qcow", "vhd", "vhdx", "vmdk", "E01", "s01", "Ex01"}) {
        std::string p = t.file(std::string("z.") + ext);
        write_file(p, {});
        cases.push_back(p);
    }
    // A split set without its middle segment.
    for (const char *seg : {"m.000", "m.002"})
        ASSERT_EQ(0, sh("cp " + f(std::string("s.") + (seg + 2)) + " " + t.file(seg)));
    cases.push_back(t.file("m.000"));

    for (const auto &p : cases) {
        SCOPED_TRACE(p);
        log_capture cap;
        errp e;
        errp_reset(&e);
        bd_dev *d = bd_open(p.c_str(), PL_OF_RO | PL_OF_BDEV, &e);
        if (d) {
            bytes buf(1 << 20);
            int32_t n = 0;
            for (uint64_t off = 0; off < bd_size(d) && n >= 0; off += buf.size())
                n = bd_pread(d, buf.data(), uint32_t(buf.size()), int64_t(off));
            EXPECT_EQ(-1, n) << "read to the end succeeded";
            bd_vperror(d, &e);
            bd_close(d);
        }
        EXPECT_EQ(-1, e.code);
        std::string msg = errp_str(&e);
        EXPECT_FALSE(msg.empty());
        EXPECT_EQ(std::string::npos, msg.find("lib")) << msg; // the text after the library's name
        if (p.find("m.000") != std::string::npos) {
            EXPECT_NE(std::string::npos, msg.find("m.001 missing")) << msg;
            continue;
        }
        if (p.find("h.E01") != std::string::npos) {
            EXPECT_EQ("image not finished: its closing sections are missing", msg);
            continue;
        }
        EXPECT_TRUE(framed_backtrace(cap) || msg.find("damaged image") == 0) << msg;
    }
    // An empty split raw file is an empty disk.
    write_file(t.file("z.001"), {});
    bd_dev *d = open_ok(t.file("z.001"), PL_OF_RO | PL_OF_BDEV);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0u, bd_size(d));
    uint8_t b[512];
    EXPECT_EQ(0, bd_pread(d, b, sizeof(b), 0));
    bd_close(d);
}

// Names that are no image (missing, a folder, random bytes) fail to open, or
// fail to read, and leave nothing of the libraries' objects behind (the
// process's leak check at its end). A missing split raw segment once left
// the file object the library's glob probed it with.
TEST(smif, unfit_files_fail_and_leave_nothing)
{
    tmp_dir t;
    for (const char *ext : {"000", "001", "E01", "s01", "Ex01", "vmdk", "vhd", "vhdx", "qcow", "qcow2"}) {
        std::filesystem::create_directory(t.file(std::string("dir.") + ext));
        write_file(t.file(std::string("junk.") + ext), random_bytes(65536, 7));
        for (const char *stem : {"none.", "dir.", "junk.", "sub/none."}) {
            std::string p = t.file(stem + std::string(ext));
            SCOPED_TRACE(p);
            errp e;
            errp_reset(&e);
            bd_dev *d = bd_open(p.c_str(), PL_OF_RO | PL_OF_BDEV, &e);
            if (d) {
                // Random bytes are a split raw disk of their own; a folder
                // reads as nothing or fails.
                bytes buf(65536);
                int32_t n = bd_pread(d, buf.data(), uint32_t(buf.size()), 0);
                if (std::string(stem) == "junk.") EXPECT_EQ(65536, n) << bd_errstr(d);
                else EXPECT_GE(0, n);
                bd_close(d);
                continue;
            }
            EXPECT_NE(0, e.code);
            EXPECT_FALSE(std::string(errp_str(&e)).empty());
        }
    }
}

std::string ewf_field(const std::string &info, const std::string &key)
{
    size_t p = info.find(key + ":");
    if (p == std::string::npos) return "";
    p = info.find_first_not_of(" \t", p + key.size() + 1);
    return info.substr(p, info.find('\n', p) - p);
}

// Writes the source front to back in 64 KiB pieces; the close result.
int32_t write_image(const std::string &url, const bytes &data, uint32_t flags = PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV)
{
    bd_dev *d = open_ok(url, flags);
    if (!d) return -100;
    for (size_t off = 0; off < data.size(); off += 65536) {
        uint32_t n = uint32_t(std::min<size_t>(65536, data.size() - off));
        int32_t w = bd_pwrite(d, data.data() + off, n, int64_t(off));
        EXPECT_EQ(int32_t(n), w) << off << ": " << bd_errstr(d);
        if (w != int32_t(n)) break;
    }
    return bd_close(d);
}

TEST_F(smif_images, creates_images_that_ewf_tools_accept)
{
    const std::string md5 = first_word(run("md5sum " + f("src")));
    const std::string sha1 = first_word(run("sha1sum " + f("src")));
    const std::string want = sha256(src.data(), src.size());
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        tmp_dir t;
        std::string url = t.file("y.E01") + "?case_number=7&examiner=bob&description=d&pack_level=" +
                          std::to_string(level);
        bd_dev *d = open_ok(url, PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(0u, bd_size(d));
        bd_dev_info info{};
        ASSERT_EQ(0, bd_get_info(d, &info));
        EXPECT_EQ(2u, info.type);
        EXPECT_EQ(t.file("y.E01"), std::string(info.info));
        for (size_t off = 0; off < src.size(); off += 65536)
            ASSERT_EQ(65536, bd_pwrite(d, src.data() + off, 65536, int64_t(off))) << bd_errstr(d);
        EXPECT_EQ(SRC_SIZE, bd_size(d));
        ASSERT_EQ(0, bd_close(d));

        std::string verify = run("ewfverify -q " + t.file("y.E01") + " 2>&1");
        EXPECT_NE(std::string::npos, verify.find("SUCCESS")) << verify;
        std::string info_text = run("ewfinfo " + t.file("y.E01"));
        EXPECT_EQ("7", ewf_field(info_text, "Case number"));
        EXPECT_EQ("bob", ewf_field(info_text, "Examiner name"));
        EXPECT_EQ("d", ewf_field(info_text, "Description"));
        EXPECT_EQ("EnCase 6", ewf_field(info_text, "File format"));
        EXPECT_EQ(md5, ewf_field(info_text, "MD5"));
        EXPECT_EQ(sha1, ewf_field(info_text, "SHA1"));
        ASSERT_EQ(0, sh("ewfexport -u -q -f raw -t " + t.file("out") + " " + t.file("y.E01")));
        bytes back = slurp(t.file("out.raw"));
        EXPECT_EQ(want, sha256(back.data(), back.size()));
        // The new image reads back through the driver too.
        bd_dev *r = open_ok(t.file("y.E01"), PL_OF_RO | PL_OF_BDEV);
        ASSERT_NE(nullptr, r);
        bytes all = read_all(r);
        EXPECT_EQ(want, sha256(all.data(), all.size()));
        bd_close(r);
    }
    // A lower-case name makes the library's upper-case first segment.
    tmp_dir t;
    ASSERT_EQ(0, write_image(t.file("z.e01"), bytes(src.begin(), src.begin() + (1 << 20))));
    EXPECT_NE(UINT64_MAX, file_size(t.file("z.E01")));
    EXPECT_NE(std::string::npos, run("ewfverify -q " + t.file("z.E01") + " 2>&1").find("SUCCESS"));
}

TEST_F(smif_images, creation_refusals)
{
    tmp_dir t;
    const bytes part(src.begin(), src.begin() + (1 << 20));
    const std::string y = t.file("y.E01");
    ASSERT_EQ(0, write_image(y, part));
    const bytes old = slurp(y);
    // An old set of three segments for the truncation case.
    for (const char *s : {"w.E01", "w.E02", "w.E03"})
        write_file(t.file(s), bytes(100, 1));

    struct row {
        const char *name;
        std::string url;
        uint32_t flags;
        int32_t code;
        const char *text;
    } rows[] = {
        {"existing image", y, PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV, -105, "EWF image exists"},
        {"existing lower-case name", t.file("y.e01"), PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV, -105, "EWF image exists"},
        {"resume", y, PL_OF_RW | PL_OF_CREAT | PL_OF_APPEND | PL_OF_BDEV, -1, "This format does not support resume"},
        {"write without create", y, PL_OF_RW | PL_OF_BDEV, -1, "Only supports creating and writing files"},
        {"pack level", t.file("n.E01") + "?pack_level=3", PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV, -1,
         "url param pack_level=3 invalid"},
        {"vhd", f("forced.vhd"), PL_OF_RW | PL_OF_BDEV, -1, "Only read-only operations are supported"},
        {"qcow2", f("a.qcow2"), PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV, -1, "Only read-only operations are supported"},
        {"split raw", f("t.001"), PL_OF_RW | PL_OF_BDEV, -1, "Only read-only operations are supported"},
    };
    for (const auto &r : rows) {
        std::string got = open_fail(r.url, r.flags);
        EXPECT_EQ(std::to_string(r.code) + " " + r.text, got) << r.name;
        EXPECT_EQ(old, slurp(y)) << r.name;
    }
    EXPECT_EQ(UINT64_MAX, file_size(t.file("n.E01")));

    // TRUNC removes every old segment before the new set is written.
    ASSERT_EQ(0, write_image(t.file("w.E01"), part, PL_OF_RW | PL_OF_CREAT | PL_OF_TRUNC | PL_OF_BDEV));
    EXPECT_EQ(UINT64_MAX, file_size(t.file("w.E02")));
    EXPECT_EQ(UINT64_MAX, file_size(t.file("w.E03")));
    EXPECT_NE(std::string::npos, run("ewfverify -q " + t.file("w.E01") + " 2>&1").find("SUCCESS"));

    // Writes only at the current end; anything else fails with -2 and
    // writes nothing, and the image stays whole.
    bd_dev *d = open_ok(t.file("v.E01"), PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(65536, bd_pwrite(d, part.data(), 65536, 0));
    for (int64_t off : {int64_t(0), int64_t(512), int64_t(131072), int64_t(1 << 20)}) {
        EXPECT_EQ(-1, bd_pwrite(d, part.data(), 65536, off)) << off;
        EXPECT_EQ(-2, bd_errno(d)) << off;
    }
    EXPECT_EQ(65536u, bd_size(d));
    // An unaligned tail needs a read the new image cannot give.
    EXPECT_EQ(-1, bd_pwrite(d, part.data() + 65536, 100, 65536));
    EXPECT_NE(std::string::npos, std::string(bd_errstr(d)).find("tail r-m-w read failed")) << bd_errstr(d);
    EXPECT_EQ(65536u, bd_size(d));
    ASSERT_EQ(65536, bd_pwrite(d, part.data() + 65536, 65536, 65536));
    EXPECT_EQ(0, bd_close(d));
    std::string info = run("ewfinfo " + t.file("v.E01"));
    EXPECT_EQ(first_word(run("head -c 131072 " + f("src") + " | md5sum")), ewf_field(info, "MD5"));
    EXPECT_NE(std::string::npos, run("ewfverify -q " + t.file("v.E01") + " 2>&1").find("SUCCESS"));
}

// EWF images whose writer was killed half way, by the peer (ewfacquirestream
// reading a pipe) and by this driver (in a child process): the library sees
// sections missing, and the driver refuses the image instead of showing a
// smaller or empty disk.
TEST_F(smif_images, unfinished_ewf_images_fail_to_open)
{
    tmp_dir t;
    const size_t piece = 65536, pieces = 64;
    {
        piped_child acq(
            {"ewfacquirestream", "-q", "-c", "none", "-f", "encase6", "-t", t.file("peer")},
            t.file("peer.log"));
        ASSERT_GT(acq.pid, 0);
        // Whole writes: the peer has read all but a pipe's worth of it.
        for (size_t i = 0; i < pieces; ++i)
            ASSERT_EQ(ssize_t(piece), write(acq.in, src.data() + i * piece, piece));
        // It writes each chunk as it goes: wait for the first 2 MiB.
        for (int i = 0; i < 600; ++i) {
            uint64_t n = file_size(t.file("peer.E01"));
            if (n != UINT64_MAX && n >= (2u << 20)) break;
            usleep(100000);
        }
        ASSERT_NE(UINT64_MAX, file_size(t.file("peer.E01")));
        ASSERT_GE(file_size(t.file("peer.E01")), 2u << 20);
        kill(acq.pid, SIGKILL);
        waitpid(acq.pid, nullptr, 0);
        acq.pid = -1;
    }
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        errp e;
        errp_reset(&e);
        bd_dev *d = bd_open(t.file("own.E01").c_str(), PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV, &e);
        if (!d) _exit(1);
        for (size_t i = 0; i < pieces; ++i) {
            if (bd_pwrite(d, src.data() + i * piece, uint32_t(piece), int64_t(i * piece)) !=
                    int32_t(piece) ||
                write(fds[1], "x", 1) != 1)
                _exit(1);
        }
        pause();
        _exit(0);
    }
    close(fds[1]);
    char c;
    for (size_t i = 0; i < pieces; ++i)
        ASSERT_EQ(1, read(fds[0], &c, 1));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);

    for (const char *name : {"peer.E01", "own.E01"}) {
        SCOPED_TRACE(name);
        const std::string p = t.file(name);
        EXPECT_GE(file_size(p), 2u << 20);
        // What the library makes of it: sections missing, an empty disk.
        const std::string info = run("ewfinfo " + p + " 2>&1");
        EXPECT_EQ("yes", ewf_field(info, "Is corrupted"));
        EXPECT_EQ("0 B (0 bytes)", ewf_field(info, "Media size"));
        const bytes before = slurp(p);
        EXPECT_EQ("-1 image not finished: its closing sections are missing",
                  open_fail(p, PL_OF_RO | PL_OF_BDEV));
        EXPECT_EQ(before, slurp(p));
    }
}

// A library write failure: the image is marked failed, no digests are
// stored, and the close reports it.
ssize_t (*g_real_write)(intptr_t *, const void *, size_t, int64_t, intptr_t **);
int g_writes_left;

ssize_t failing_write(intptr_t *h, const void *buf, size_t len, int64_t off, intptr_t **err)
{
    if (g_writes_left-- > 0) return g_real_write(h, buf, len, off, err);
    // A real library error: a write at a negative offset.
    return g_real_write(h, buf, len, -1, err);
}

TEST_F(smif_images, failed_write_stores_no_digests)
{
    tmp_dir t;
    smif_ops ewf = *smif_ops_find("x.E01");
    g_real_write = ewf.write_at;
    ewf.write_at = failing_write;
    g_writes_left = 2;
    ASSERT_GE(smif_ops_register(&ewf), 0);
    log_capture cap;
    bd_dev *d = open_ok(t.file("f.E01"), PL_OF_RW | PL_OF_CREAT | PL_OF_BDEV);
    ASSERT_NE(nullptr, d);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(65536, bd_pwrite(d, src.data() + i * 65536, 65536, i * 65536));
    EXPECT_EQ(-1, bd_pwrite(d, src.data() + 131072, 65536, 131072));
    EXPECT_EQ(-1, bd_errno(d));
    EXPECT_EQ(std::string::npos, std::string(bd_errstr(d)).find("libewf")) << bd_errstr(d);
    EXPECT_FALSE(std::string(bd_errstr(d)).empty());
    EXPECT_TRUE(framed_backtrace(cap));
    // No more data after a failure.
    EXPECT_EQ(-1, bd_pwrite(d, src.data() + 131072, 65536, 131072));
    EXPECT_EQ(-1, bd_close(d));
    smif_ops_unregister(&ewf);
    EXPECT_TRUE(cap.contains("no digests stored"));
    std::string info = run("ewfinfo " + t.file("f.E01") + " 2>&1");
    EXPECT_EQ("", ewf_field(info, "MD5")) << info;
    EXPECT_EQ("", ewf_field(info, "SHA1")) << info;
}

} // namespace
