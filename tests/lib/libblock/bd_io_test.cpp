#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "bd_test_util.h"
#include "libpal/os/open_flags.h"
#include "libpal/tframe/file_hash.h"

using namespace bdt;

namespace
{

std::string dd(const std::string &img, uint64_t skip, uint64_t count)
{
    return run("dd if=" + img + " iflag=skip_bytes,count_bytes bs=4096 skip=" + std::to_string(skip) +
               " count=" + std::to_string(count) + " status=none");
}

std::string sha_range(const std::string &img, uint64_t from, uint64_t len)
{
    return run("dd if=" + img + " iflag=skip_bytes,count_bytes bs=65536 skip=" +
               std::to_string(from) + " count=" + std::to_string(len) + " status=none | sha256sum");
}

TEST(block_window, reads_match_dd)
{
    tmp_dir t;
    std::string img = t.file("img");
    write_file(img, pattern_bytes(64 * 512));
    bd_dev *d = open_ok(img + "?sector_offset=8");
    ASSERT_NE(nullptr, d);
    // Sector-aligned reads against dd bs=512.
    bytes buf(64 * 512);
    for (auto [skip, count] : {std::pair{0, 1}, {3, 5}, {55, 1}}) {
        int32_t n = bd_pread(d, buf.data(), count * 512, skip * 512);
        ASSERT_EQ(count * 512, n);
        std::string want = run("dd if=" + img + " bs=512 skip=" + std::to_string(8 + skip) +
                               " count=" + std::to_string(count) + " status=none");
        EXPECT_EQ(want, std::string(buf.begin(), buf.begin() + n));
    }
    // Offsets and lengths that cross sector edges and the device end.
    for (auto [off, len] : {std::pair<uint64_t, uint32_t>{1, 510}, {511, 2}, {1000, 3000},
                            {28 * 1024 - 3, 100}, {28 * 1024, 10}}) {
        int32_t n = bd_pread(d, buf.data(), len, int64_t(off));
        ASSERT_GE(n, 0);
        EXPECT_EQ(dd(img, 4096 + off, len), std::string(buf.begin(), buf.begin() + n)) << off;
    }
    // bd_seek, bd_read, code 8 and code 16 agree.
    ASSERT_EQ(0, bd_seek(d, 700));
    ASSERT_EQ(300, bd_read(d, buf.data(), 300));
    EXPECT_EQ(dd(img, 4096 + 700, 300), std::string(buf.begin(), buf.begin() + 300));
    uint64_t off = 0;
    ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_GET_OFFSET, &off, sizeof(off)));
    EXPECT_EQ(1000u, off);
    bd_window w{};
    ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_GET_WINDOW, &w, sizeof(w)));
    EXPECT_EQ(4096u, w.win_start);
    EXPECT_EQ(0u, w.win_size);
    ASSERT_EQ(10, bd_read(d, buf.data(), 10));
    EXPECT_EQ(dd(img, 4096 + 1000, 10), std::string(buf.begin(), buf.begin() + 10));
    EXPECT_EQ(int64_t(64 * 512 - 4096), bd_seek2(d, 0, 2));
    EXPECT_EQ(int64_t(64 * 512 - 4096 - 5), bd_seek2(d, -5, 1));
    EXPECT_EQ(-1, bd_seek2(d, -100000, 1));
    bd_close(d);
}

// Sentinels before and after a partition window [S, S+L) must never change.
TEST(block_window, partition_window_is_a_bound)
{
    tmp_dir t;
    std::string img = t.file("img");
    const uint64_t S = 16 * 512, L = 32 * 512, END = 64 * 512;
    write_file(img, random_bytes(END, 7));
    const std::string before = sha_range(img, 0, S), after = sha_range(img, S + L, END - S - L);
    set_volume(S, L);
    bd_dev *d = open_ok(img + "?vol_idx=1");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(L, bd_size(d));
    bytes data(8192, 0x5A), buf(8192);

    struct row {
        const char *name;
        std::function<void()> act;
    } rows[] = {
        {"write crossing the end",
         [&] {
             EXPECT_EQ(-1, bd_pwrite(d, data.data(), 1024, L - 512));
             EXPECT_EQ(-2, bd_errno(d));
             EXPECT_EQ(-1, bd_pwrite(d, data.data(), 1, L));
         }},
        {"write at the current position crossing the end",
         [&] {
             ASSERT_EQ(0, bd_seek(d, L - 100));
             EXPECT_EQ(-1, bd_write(d, data.data(), 200));
             EXPECT_EQ(100, bd_write(d, data.data(), 100));
         }},
        {"read crossing the end is cut, at the end 0",
         [&] {
             EXPECT_EQ(512, bd_pread(d, buf.data(), 4096, L - 512));
             EXPECT_EQ(0, bd_pread(d, buf.data(), 10, L));
             EXPECT_EQ(0, bd_pread(d, buf.data(), 10, L + 100000));
             ASSERT_EQ(0, bd_seek(d, L - 10));
             EXPECT_EQ(10, bd_read(d, buf.data(), 100));
             EXPECT_EQ(0, bd_read(d, buf.data(), 100));
         }},
        {"pattern write crossing the end",
         [&] {
             ASSERT_EQ(0, bd_pwritex_init(d, 0xCC, 4096));
             EXPECT_EQ(-1, bd_pwritex(d, nullptr, 8192, L - 4096));
             EXPECT_EQ(-2, bd_errno(d));
             bd_pwritex_arg a{nullptr, L - 4096, 4096, 0};
             EXPECT_EQ(0, bd_ioctl(d, BD_IOCTL_PWRITEX, &a, sizeof(a)));
             EXPECT_EQ(4096, a.written);
         }},
        {"chained write crossing the end",
         [&] {
             // base, then {offset, length, data}
             bytes req(8 + 8 + 1024, 0x77);
             int64_t base = int64_t(L - 512);
             int32_t o = 0;
             uint32_t n = 1024;
             memcpy(req.data(), &base, 8);
             memcpy(req.data() + 8, &o, 4);
             memcpy(req.data() + 12, &n, 4);
             bytes out(64);
             bd_chain_arg a{req.data(), uint32_t(req.size()), out.data(), uint32_t(out.size()), 0};
             bd_chain_write(d, &a);
             uint32_t wrote = 0;
             if (a.out_len >= 4) memcpy(&wrote, out.data(), 4);
             EXPECT_EQ(0u, wrote);
         }},
        {"chained read crossing the end is cut",
         [&] {
             bytes req(16);
             int64_t base = int64_t(L - 100);
             int32_t o = 0;
             uint32_t n = 1000;
             memcpy(req.data(), &base, 8);
             memcpy(req.data() + 8, &o, 4);
             memcpy(req.data() + 12, &n, 4);
             bytes out(2048);
             bd_chain_arg a{req.data(), uint32_t(req.size()), out.data(), uint32_t(out.size()), 0};
             bd_chain_read(d, &a);
             uint32_t got = 0;
             if (a.out_len >= 4) memcpy(&got, out.data(), 4);
             EXPECT_EQ(100u, got);
         }},
        {"hashing and counting stop at the end",
         [&] {
             bd_hash_setup hs{};
             hs.flags = FILE_HASH_SHA256;
             hs.block_size = 4096;
             hs.local = 1;
             ASSERT_EQ(0, bd_hash_init(d, &hs)) << bd_errstr(d);
             EXPECT_EQ(0, bd_hash_cal(d, 0, uint32_t(END), nullptr, 0, nullptr, 0)) << bd_errstr(d);
             uint8_t dg[32];
             ASSERT_EQ(0, bd_hash_get(d, FILE_HASH_SHA256, dg, sizeof(dg)));
             std::string want = run("dd if=" + img + " iflag=skip_bytes,count_bytes bs=4096 skip=" +
                                    std::to_string(S) + " count=" + std::to_string(L) +
                                    " status=none | sha256sum");
             EXPECT_EQ(want.substr(0, 64), hex(dg, 32));
             bd_bcount_setup bs{};
             bs.block_size = 4096;
             bs.local = 1;
             ASSERT_EQ(0, bd_bcount_init(d, &bs)) << bd_errstr(d);
             std::string counts(8192, '\0');
             EXPECT_EQ(0, bd_count_cal(d, 0, uint32_t(END), counts.data(), uint32_t(counts.size()),
                                       nullptr, 0));
             uint64_t total = 0;
             for (const char *p = counts.c_str(); *p;) {
                 total += strtoull(p, const_cast<char **>(&p), 16);
                 if (*p == ',') ++p;
             }
             EXPECT_EQ(L, total);
         }},
        {"size changes refused",
         [&] {
             EXPECT_EQ(-1, bd_ftruncate(d, 100));
             EXPECT_EQ(-2, bd_errno(d));
             uint64_t sz = 100;
             EXPECT_EQ(-1, bd_ioctl(d, BD_IOCTL_SET_SIZE, &sz, 0));
             EXPECT_EQ(-1, bd_ioctl(d, BD_IOCTL_FINISH, nullptr, 0));
             EXPECT_EQ(-1, bd_extend_test(d, int64_t(L), 1 << 20));
             EXPECT_EQ(END, file_size(img));
         }},
    };
    for (const auto &r : rows) {
        r.act();
        EXPECT_EQ(before, sha_range(img, 0, S)) << r.name;
        EXPECT_EQ(after, sha_range(img, S + L, END - S - L)) << r.name;
        EXPECT_EQ(END, file_size(img)) << r.name;
    }
    bd_close(d);
    clear_volume();
}

TEST(block_window, size_changes_on_offset_windows)
{
    tmp_dir t;
    std::string img = t.file("img");
    write_file(img, pattern_bytes(64 * 512));
    bd_dev *d = open_ok(img + "?sector_offset=8");
    ASSERT_EQ(0, bd_ftruncate(d, 1000));
    EXPECT_EQ(4096u + 1000, file_size(img));
    EXPECT_EQ(1000u, bd_size(d));
    ASSERT_EQ(0, bd_seek(d, 300));
    EXPECT_EQ(0, bd_extend_test(d, 900, 50));      // fits
    EXPECT_EQ(0, bd_extend_test(d, -1, 1 << 20));  // grows, and is put back
    EXPECT_EQ(4096u + 1000, file_size(img));
    uint64_t pos = 0;
    bd_ioctl(d, BD_IOCTL_GET_OFFSET, &pos, sizeof(pos));
    EXPECT_EQ(300u, pos);
    bd_close(d);
    EXPECT_EQ(pattern_bytes(5096), read_file(img));
}

// Random reads, writes and seeks against a model of the device.
struct model_case {
    std::string name;
    std::function<std::string(const tmp_dir &)> setup; // the open text
    uint64_t size;                                      // device size seen through the handle
    bool fixed;                                         // writes cut at the end, refused past it
    bool aligned;                                       // lengths and offsets in 512-byte units
    uint32_t dev_type;                                  // the test seam, 0 for none
    uint64_t raw_off; // where the window starts in the raw file
    bool init_zero = false; // zeros written through the handle first (ciphertext of zeros)
};

void run_model(const model_case &c, uint32_t seed)
{
    tmp_dir t;
    std::string url = c.setup(t);
    bd_file_test_type(c.dev_type);
    bd_dev *d = open_ok(url, PL_OF_RW | PL_OF_BDEV);
    bd_file_test_type(0);
    ASSERT_NE(nullptr, d);
    bytes model(c.size, 0);
    if (!c.fixed) {
        bytes raw = read_file(t.file("img"));
        model.assign(raw.begin() + int64_t(c.raw_off), raw.end());
    }
    if (c.init_zero) {
        bytes z(c.size, 0);
        ASSERT_EQ(int32_t(c.size), bd_pwrite(d, z.data(), uint32_t(z.size()), 0)) << bd_errstr(d);
        model.assign(c.size, 0);
    }
    // Encrypted holes would read as the decryption of zeros: no gaps there.
    const bool no_holes = c.init_zero && !c.fixed;
    uint64_t pos = 0;
    std::mt19937 rng(seed);
    auto pick_len = [&] {
        uint32_t n = rng() % 3000 + 1;
        return c.aligned ? (n / 512 + 1) * 512 : n;
    };
    auto pick_off = [&]() -> int64_t {
        if (rng() % 4 == 0) return -1;
        uint64_t lim = no_holes ? model.size() + 1 : model.size() + 2048;
        uint64_t o = rng() % lim;
        return int64_t(c.aligned ? o / 512 * 512 : o);
    };
    for (int step = 0; step < 300; ++step) {
        int op = int(rng() % 3);
        int64_t off = pick_off();
        uint64_t at = off == -1 ? pos : uint64_t(off);
        uint32_t len = pick_len();
        if (op == 0) {
            bytes buf(len);
            int32_t n = bd_pread(d, buf.data(), len, off);
            uint64_t want = at >= model.size() ? 0 : std::min<uint64_t>(len, model.size() - at);
            ASSERT_EQ(int32_t(want), n) << c.name << " step " << step << ": " << bd_errstr(d);
            ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + n, model.begin() + int64_t(at)))
                << c.name << " step " << step;
            if (off == -1) pos += uint64_t(n);
        } else if (op == 1) {
            bytes buf = random_bytes(len, seed + uint32_t(step));
            bytes copy = buf;
            int32_t n = bd_pwrite(d, buf.data(), len, off);
            // A fixed-size device cuts a write at its end and refuses one
            // that starts there or beyond (no space).
            int64_t want = len;
            if (c.fixed) want = at >= model.size() ? -1 : std::min<int64_t>(len, model.size() - at);
            ASSERT_EQ(int32_t(want), n) << c.name << " step " << step << ": " << bd_errstr(d);
            ASSERT_EQ(copy, buf) << "the caller's buffer changed";
            if (n < 0) {
                ASSERT_EQ(-152, bd_errno(d)) << c.name << " step " << step;
            } else {
                if (n > 0 && at + uint64_t(n) > model.size()) model.resize(at + uint64_t(n), 0);
                std::copy(buf.begin(), buf.begin() + n, model.begin() + int64_t(at));
                if (off == -1) pos += uint64_t(n);
            }
        } else {
            uint64_t to = rng() % (model.size() + 1);
            if (c.aligned) to = to / 512 * 512;
            ASSERT_EQ(0, bd_seek(d, int64_t(to)));
            pos = to;
        }
        uint64_t cur = 0;
        ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_GET_OFFSET, &cur, sizeof(cur)));
        ASSERT_EQ(pos, cur) << c.name << " step " << step;
        ASSERT_EQ(uint64_t(model.size()), bd_size(d)) << c.name << " step " << step;
    }
    bd_close(d);
    if (!c.fixed && c.aligned == false) {
        bytes raw = read_file(t.file("img"));
        ASSERT_EQ(model, bytes(raw.begin() + int64_t(c.raw_off), raw.end())) << c.name;
    }
}

TEST(block_model, random_operations)
{
    auto plain = [](const std::string &q) {
        return [q](const tmp_dir &t) {
            write_file(t.file("img"), pattern_bytes(40000));
            return t.file("img") + q;
        };
    };
    const std::string key = std::string(64, '3') + std::string(64, '0');
    std::vector<model_case> cases = {
        {"file", plain(""), 40000, false, false, 0, 0},
        {"file window", plain("?sector_offset=8"), 40000 - 4096, false, false, 0, 4096},
        {"file as type 6", [](const tmp_dir &t) {
             write_file(t.file("img"), bytes(64 * 512, 0));
             return t.file("img");
         }, 64 * 512, true, false, 6, 0},
        {"file as type 6, 4K sectors, window", [](const tmp_dir &t) {
             write_file(t.file("img"), bytes(80 * 512, 0));
             return t.file("img") + "?sector_size=4096&sector_offset=2";
         }, 80 * 512 - 8192, true, false, 6, 8192},
        {"mem", [](const tmp_dir &) { return std::string("dev://umem_disk?size=40k"); }, 40960, true,
         false, 0, 0},
        {"mem window", [](const tmp_dir &) { return std::string("dev://umem_disk?size=40k&sector_offset=3"); },
         40960 - 1536, true, false, 0, 0},
        {"mem cipher", [key](const tmp_dir &) { return "dev://umem_disk?size=40k&alg=aes&key=" + key; },
         40960, true, true, 0, 0, true},
        {"mem cipher window",
         [key](const tmp_dir &) { return "dev://umem_disk?size=40k&sector_offset=5&alg=aes&key=" + key; },
         40960 - 2560, true, true, 0, 0, true},
        {"file cipher", [key](const tmp_dir &t) {
             write_file(t.file("img"), bytes(8192, 0));
             return t.file("img") + "?alg=aes&key=" + key;
         }, 8192, false, true, 0, 0, true},
        {"file as type 6 cipher window", [key](const tmp_dir &t) {
             write_file(t.file("img"), bytes(96 * 512, 0));
             return t.file("img") + "?sector_offset=8&alg=aes&key=" + key;
         }, 88 * 512, true, true, 6, 4096, true},
    };
    for (const auto &c : cases)
        for (uint32_t seed : {1u, 2u})
            run_model(c, seed);
}

// The peer decrypts every 512-byte unit of the raw image with XTS over the
// key doubled; the tweak is the unit number of the raw file offset.
const char *PEER = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1]); start = int(sys.argv[2]); n = int(sys.argv[3])
raw = open(sys.argv[4], 'rb').read()
out = b''
for off in range(start, start + n, 512):
    u = off // 512
    d = Cipher(algorithms.AES(key + key), modes.XTS(u.to_bytes(16, 'little'))).decryptor()
    out += d.update(raw[off:off+512]) + d.finalize()
open(sys.argv[5], 'wb').write(out)
)PY";

TEST(block_cipher, stores_ciphertext_the_peer_decrypts)
{
    tmp_dir t;
    std::string img = t.file("img");
    write_file(img, bytes(64 * 1024, 0));
    bytes key = random_bytes(32, 11);
    std::string url = img + "?alg=aes&key=" + hex(key.data(), 32) + "&sector_offset=8";
    bd_dev *d = open_ok(url);
    ASSERT_NE(nullptr, d);
    bytes plain = random_bytes(40 * 1024, 12), copy = plain;
    ASSERT_EQ(20 * 1024, bd_pwrite(d, plain.data(), 20 * 1024, 512));
    ASSERT_EQ(0, bd_seek(d, 20 * 1024 + 512));
    ASSERT_EQ(20 * 1024, bd_write(d, plain.data() + 20 * 1024, 20 * 1024));
    EXPECT_EQ(copy, plain); // the caller's buffer is unchanged
    bytes back(40 * 1024);
    ASSERT_EQ(0, bd_seek(d, 512));
    ASSERT_EQ(int32_t(back.size()), bd_read(d, back.data(), uint32_t(back.size())));
    EXPECT_EQ(plain, back);
    bd_close(d);

    bytes raw = read_file(img);
    EXPECT_FALSE(std::equal(plain.begin(), plain.begin() + 512, raw.begin() + 4096 + 512));
    std::string py = t.file("peer.py");
    write_file(py, bytes(PEER, PEER + strlen(PEER)));
    run("/usr/bin/python3 " + py + " " + hex(key.data(), 32) + " " + std::to_string(4096 + 512) + " " +
        std::to_string(plain.size()) + " " + img + " " + t.file("dec"));
    EXPECT_EQ(plain, read_file(t.file("dec")));

    // Unit numbers follow device offsets: the same bytes read through another
    // window start decrypt the same, and other bytes at that unit do not.
    d = open_ok(img + "?alg=aes&key=" + hex(key.data(), 32) + "&sector_offset=9");
    bytes other(512);
    ASSERT_EQ(512, bd_pread(d, other.data(), 512, 0));
    EXPECT_EQ(bytes(plain.begin(), plain.begin() + 512), other);
    ASSERT_EQ(512, bd_pread(d, other.data(), 512, 512));
    EXPECT_EQ(bytes(plain.begin() + 512, plain.begin() + 1024), other);
    bd_close(d);
    bytes moved = read_file(img);
    std::copy(raw.begin() + 4096 + 512, raw.begin() + 4096 + 1024, moved.begin() + 4096 + 1024);
    write_file(img, moved);
    d = open_ok(img + "?alg=aes&key=" + hex(key.data(), 32) + "&sector_offset=8");
    ASSERT_EQ(512, bd_pread(d, other.data(), 512, 1024));
    EXPECT_NE(bytes(plain.begin(), plain.begin() + 512), other);
    bd_close(d);
}

TEST(block_cipher, pattern_write_on_encrypted_ram_disk)
{
    const std::string key(64, 'f');
    for (int fill : {0x00, 0x5A}) {
        bd_dev *d = open_ok("dev://umem_disk?size=1M&alg=aes&key=" + key);
        ASSERT_NE(nullptr, d);
        bd_pwritex_init_arg a{fill, 4096};
        ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_PWRITEX_INIT, &a, sizeof(a)));
        bd_pwritex_arg w{nullptr, 8192, 64 * 1024, 0};
        ASSERT_EQ(0, bd_ioctl(d, BD_IOCTL_PWRITEX, &w, sizeof(w))) << bd_errstr(d);
        EXPECT_EQ(64 * 1024, w.written);
        bytes back(64 * 1024);
        ASSERT_EQ(64 * 1024, bd_pread(d, back.data(), 64 * 1024, 8192));
        EXPECT_EQ(bytes(64 * 1024, uint8_t(fill)), back) << fill;
        bd_close(d);
    }
}

} // namespace
