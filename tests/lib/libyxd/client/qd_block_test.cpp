// The remote-device driver of the block layer over the protocol client:
// a file of a live server on loopback opened, read and written as a block
// device, and the server facts it refuses.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log_capture.h"
#include "lib/libyxd/client/py_peer.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/log/log2.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/os/open_flags.h"
#include "libyxd/client/qd_client.h"

using namespace yxd_test;

namespace
{

// Opens url on a server that takes one client at a time: while it still
// ends the session of an earlier open it refuses the connection, telling
// the client so (-138, "too many connected, please try later"), or the
// client meets a timeout (-40); such an open is tried again.
bd_dev *open_when_free(const std::string &url, uint32_t flags, errp *e)
{
    for (int i = 0; i < 200; i++) {
        bd_dev *d = bd_open2s(url.c_str(), flags, nullptr, e);
        if (d || (e->code != VERR_TIMEOUT && e->code != VERR_RESOURCE_BUSY)) return d;
        usleep(20000);
    }
    return nullptr;
}

std::string sha_file(const std::string &f)
{
    return run("sha256sum " + sq(f) + " | cut -d' ' -f1");
}

} // namespace

TEST(qd_block, remote_file_reads_and_writes_as_a_device)
{
    // One session at a time: an open that fails must end its own.
    rw_server s("max_clients=1\n");
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    bd_init(nullptr);
    std::string img = s.d.file("img.bin");
    run("head -c 16M /dev/urandom > " + sq(img));
    const std::string base = "yxp://admin:adminpw@127.0.0.1:" + std::to_string(s.port);

    errp e{};
    bd_dev *dev = open_when_free(base + img, PL_OF_RO, &e);
    ASSERT_NE(dev, nullptr) << errp_str(&e);
    EXPECT_EQ(bd_get_drv_id(dev), static_cast<int32_t>(BD_DRV_YXD));
    EXPECT_EQ(bd_size(dev), 16u << 20);
    EXPECT_EQ(bd_get_sector_size(dev), 512);
    uint32_t v = 0;
    EXPECT_EQ(bd_ioctl(dev, BD_IOCTL_IS_FILE, &v, sizeof v), 0);
    EXPECT_EQ(v, 1u);
    // The password never shows in the handle's path.
    EXPECT_EQ(std::string(dev->path).find("adminpw"), std::string::npos);
    std::string copy = s.d.file("copy.bin");
    FILE *out = fopen(copy.c_str(), "wb");
    std::vector<char> buf(1 << 20);
    for (int64_t off = 0; off < (16 << 20); off += 1 << 20) {
        ASSERT_EQ(bd_pread(dev, buf.data(), 1 << 20, off), 1 << 20) << bd_errstr(dev);
        fwrite(buf.data(), 1, buf.size(), out);
    }
    fclose(out);
    EXPECT_EQ(sha_file(copy), sha_file(img));
    EXPECT_EQ(bd_close(dev), 0);

    // Writes land in the server's file.
    dev = open_when_free(base + img, PL_OF_RW, &e);
    ASSERT_NE(dev, nullptr) << errp_str(&e);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<char>(i * 7);
    ASSERT_EQ(bd_pwrite(dev, buf.data(), 1 << 20, 4096), 1 << 20) << bd_errstr(dev);
    EXPECT_EQ(bd_close(dev), 0);
    FILE *in = fopen(img.c_str(), "rb");
    std::vector<char> back(1 << 20);
    fseek(in, 4096, SEEK_SET);
    ASSERT_EQ(fread(back.data(), 1, back.size(), in), back.size());
    fclose(in);
    EXPECT_EQ(back, buf);

    // A missing path and a wrong password fail the open; the server is
    // left with no session of theirs, so the next open still gets in. The
    // log, verbose, holds neither the password nor a cipher key.
    int32_t level = log2_default_level.exchange(LOG_LV_VERB);
    log_capture cap;
    const std::string key(64, 'c');
    EXPECT_EQ(open_when_free(base + s.d.file("missing") + "?key=" + key, PL_OF_RO, &e), nullptr);
    EXPECT_NE(e.code, 0);
    std::string wrong = "yxp://admin:nope@127.0.0.1:" + std::to_string(s.port) + img;
    EXPECT_EQ(open_when_free(wrong, PL_OF_RO, &e), nullptr);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(std::string(errp_str(&e)).find("nope"), std::string::npos);
    log2_default_level = level;
    for (const auto &l : cap.lines()) {
        for (const std::string &secret : {std::string("adminpw"), std::string("nope"), key})
            EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    }
    dev = open_when_free(base + img, PL_OF_RO, &e);
    ASSERT_NE(dev, nullptr) << errp_str(&e);
    EXPECT_EQ(bd_close(dev), 0);
}

TEST(qd_block, server_facts_that_would_break_the_layer_fail_the_open)
{
    yxd_cli_init();
    bd_init(nullptr);
    struct row {
        const char *finfo;
        const char *text;
    } rows[] = {
        {"\"sector_bytes\": 0", "sector size 0"},
        {"\"sector_bytes\": 3", "sector size 3"},
        {"\"sector_bytes\": 65536", "sector size 65536"},
        {"\"len\": -1", "size -1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.finfo);
        py_peer f("yxd_fake_srv.py", std::string(", \"finfo\": {") + r.finfo + "}");
        errp e{};
        std::string url = "yxp://admin:secret@127.0.0.1:" + std::to_string(f.port) + "/x";
        EXPECT_EQ(bd_open2s(url.c_str(), PL_OF_RO, nullptr, &e), nullptr);
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
        EXPECT_NE(std::string(errp_str(&e)).find(r.text), std::string::npos) << errp_str(&e);
        // The session was ended.
        for (int i = 0; i < 100 && f.log().find("\"code\": 2,") == std::string::npos; i++)
            usleep(20000);
        EXPECT_NE(f.log().find("\"code\": 2,"), std::string::npos);
    }
}

namespace
{

std::string hex_of(const void *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", static_cast<const uint8_t *>(p)[i]);
        s += b;
    }
    return s;
}

} // namespace

TEST(qd_block, remote_device_hashes_and_counts_on_its_server)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    bd_init(nullptr);
    std::string img = s.d.file("img.bin");
    // An odd size: the last range ends inside a hash block.
    run("head -c 9437201 /dev/urandom > " + sq(img));
    errp e{};
    bd_dev *dev = bd_open2s(("yxp://admin:adminpw@127.0.0.1:" + std::to_string(s.port) + img).c_str(),
                            PL_OF_RO, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp_str(&e);

    // Whole-file digests of several algorithms in one pass of ranges.
    struct peer {
        uint32_t flag;
        size_t len;
        const char *cmd;
    } peers[] = {{0x1, 16, "md5sum"},
                 {0x10, 32, "sha256sum"},
                 {0x400, 16, "xxhsum -H2"},
                 {0x1000, 4, "rhash --crc32c"}};
    bd_hash_setup hs{};
    hs.flags = 0x1 | 0x10 | 0x400 | 0x1000;
    hs.block_size = 1 << 20;
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_HASH_INIT, &hs, sizeof hs), 0) << bd_errstr(dev);
    EXPECT_EQ(dev->hash, nullptr); // the server hashes, not the layer
    std::vector<char> state(65536);
    for (uint64_t off = 0; off < 9437201; off += 3 << 20) {
        bd_hash_cal_arg a{off, 3u << 20, state.data(), static_cast<uint32_t>(state.size()), nullptr,
                          0};
        ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_HASH_CAL, &a, sizeof a), 0) << bd_errstr(dev);
    }
    // The running state names every algorithm.
    EXPECT_NE(std::string(state.data()).find("sha256 "), std::string::npos) << state.data();
    for (const peer &p : peers) {
        SCOPED_TRACE(p.cmd);
        uint8_t out[64] = {};
        bd_hash_get_arg g{p.flag, out, sizeof out};
        ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_HASH_GET, &g, sizeof g), 0) << bd_errstr(dev);
        EXPECT_EQ(hex_of(out, p.len), run(std::string(p.cmd) + " " + sq(img) + " | cut -d' ' -f1"));
    }

    // Per-block digests of one range, against python3's hashlib.
    hs = {};
    hs.flags = 0x4;
    hs.block_size = 65536;
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_HASH_INIT, &hs, sizeof hs), 0) << bd_errstr(dev);
    bd_hash_cal_arg a{1 << 20, 1 << 20, nullptr, 0, nullptr, 0};
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_HASH_CAL, &a, sizeof a), 0) << bd_errstr(dev);
    std::vector<char> records(65536);
    bd_hash_get2_arg g2{nullptr, 0, records.data(), static_cast<uint32_t>(records.size())};
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_HASH_GET2, &g2, sizeof g2), 0) << bd_errstr(dev);
    EXPECT_EQ(std::string(records.data()),
              run(py3() + " -c 'import hashlib, sys; d = open(sys.argv[1], \"rb\").read()"
                          "[1 << 20:2 << 20]; print(\"pmd5 \" + \"|\".join(hashlib.md5(d[i:i + "
                          "65536]).hexdigest() for i in range(0, len(d), 65536)))' " +
                  sq(img)));

    // Byte counts of an odd range, against python3's Counter.
    bd_bcount_setup bs{};
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_BCOUNT_INIT, &bs, sizeof bs), 0) << bd_errstr(dev);
    EXPECT_EQ(dev->bcount, nullptr);
    std::vector<char> counts(8192);
    bd_count_cal_arg c{1000, (3u << 20) + 7, counts.data(), static_cast<uint32_t>(counts.size()),
                       nullptr, 0};
    ASSERT_EQ(bd_ioctl(dev, BD_IOCTL_BCOUNT_CAL, &c, sizeof c), 0) << bd_errstr(dev);
    EXPECT_EQ(std::string(counts.data()),
              run(py3() + " -c 'import collections, sys; d = open(sys.argv[1], \"rb\").read()"
                          "[1000:1000 + (3 << 20) + 7]; c = collections.Counter(d); "
                          "print(\",\".join(\"%x\" % c[i] for i in range(256)))' " +
                  sq(img)));
    EXPECT_EQ(bd_close(dev), 0);
}
