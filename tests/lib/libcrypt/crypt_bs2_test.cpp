#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/string/str_vector.h"

namespace fs = std::filesystem;

namespace
{

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b)
        x = uint8_t(rng());
    return b;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The shared temporary directory with a writer of byte files.
struct crypt_dir : tmp_dir {
    std::string write(const std::string &name, const bytes &b) const
    {
        std::string f = (p / name).string();
        std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
        return f;
    }
};

// The peer: python3-cryptography. Decrypts every unit with its XTS (the key
// doubled, since its XTS refuses equal halves only for encryption), and
// checks the encryption direction with a plain XEX over AES-ECB.
const char *PEER = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1]); off = int(sys.argv[2])
ct = open(sys.argv[3], 'rb').read(); pt = open(sys.argv[4], 'rb').read()
ecb = Cipher(algorithms.AES(key), modes.ECB())
def xex(unit, data):
    e = ecb.encryptor()
    t = int.from_bytes(e.update(unit.to_bytes(16, 'little')), 'little')
    out = b''
    for i in range(0, len(data) - len(data) % 16, 16):
        tb = t.to_bytes(16, 'little')
        blk = bytes(a ^ b for a, b in zip(data[i:i+16], tb))
        blk = e.update(blk)
        out += bytes(a ^ b for a, b in zip(blk, tb))
        t <<= 1
        if t >> 128:
            t = (t & ((1 << 128) - 1)) ^ 0x87
    return out
dec = b''
enc = b''
for i in range(0, len(ct), 512):
    unit = (off + i) // 512
    d = Cipher(algorithms.AES(key + key), modes.XTS(unit.to_bytes(16, 'little'))).decryptor()
    dec += d.update(ct[i:i+512]) + d.finalize()
    enc += xex(unit, pt[i:i+512])
print('dec_ok' if dec == pt else 'dec_bad', 'enc_ok' if enc == ct else 'enc_bad')
)PY";

std::string peer_check(const crypt_dir &t, const bytes &key32, uint64_t off, const bytes &ct,
                       const bytes &pt)
{
    std::string py = t.write("peer.py", bytes(PEER, PEER + strlen(PEER)));
    std::string cmd = "/usr/bin/python3 " + py + " " + hex(key32.data(), 32) + " " +
                      std::to_string(off) + " " + t.write("ct", ct) + " " + t.write("pt", pt);
    return shell_out(cmd);
}

struct ctx_ptr {
    cipher_bs_ctx *c;
    explicit ctx_ptr(const bytes &key64) : c(cipher_bs_open("aes"))
    {
        EXPECT_NE(nullptr, c);
        EXPECT_EQ(0, cipher_bs_set_key(c, key64.data()));
    }
    ~ctx_ptr() { cipher_bs_close(c); }
};

TEST(cipher_bs, matches_peer_on_both_paths)
{
    crypt_dir t;
    bytes key = random_bytes(64, 1); // bytes 32-63 are not used
    bytes key32(key.begin(), key.begin() + 32);
    struct row {
        uint64_t off;
        size_t len;
    } rows[] = {{0, 512}, {4096, 8192}, {(1ull << 40) + 512 * 7, 1024}, {512 * 3, 200 * 1024}};
    // Every path this processor runs; the portable one always.
    const int32_t avail = cipher_bs_path_available();
    for (int32_t path = CIPHER_BS_PATH_PORTABLE; path <= CIPHER_BS_PATH_VAES512; ++path) {
        if (path > avail) {
            printf("path %d not tested: this processor lacks its instructions\n", path);
            continue;
        }
        cipher_bs_use_path(path);
        ctx_ptr c(key);
        for (const auto &r : rows) {
            bytes pt = random_bytes(r.len, uint32_t(r.len + r.off));
            bytes ct = pt;
            ASSERT_EQ(0, cipher_bs_encrypt(c.c, r.off, ct.data(), ct.size()));
            EXPECT_NE(pt, ct);
            EXPECT_EQ("dec_ok enc_ok\n", peer_check(t, key32, r.off, ct, pt))
                << "path=" << path << " off=" << r.off;
            ASSERT_EQ(0, cipher_bs_decrypt(c.c, r.off, ct.data(), ct.size()));
            EXPECT_EQ(pt, ct);
        }
    }
    cipher_bs_use_path(avail);
    // Key bytes 32-63 change nothing.
    bytes key_b = key;
    std::fill(key_b.begin() + 32, key_b.end(), 0);
    ctx_ptr a(key), b(key_b);
    bytes x = random_bytes(1024, 5), y = x;
    cipher_bs_encrypt(a.c, 0, x.data(), x.size());
    cipher_bs_encrypt(b.c, 0, y.data(), y.size());
    EXPECT_EQ(x, y);
}

// The paths agree with one another on every unit count (the four-unit
// groups of the widest path and its tails) and on a last unit that ends
// after a few whole blocks.
TEST(cipher_bs, paths_agree)
{
    const int32_t avail = cipher_bs_path_available();
    if (avail < CIPHER_BS_PATH_AESNI) GTEST_SKIP() << "this processor has no AES instructions";
    bytes key = random_bytes(64, 9);
    for (size_t len : {512u, 1024u, 1536u, 2048u, 2560u, 4096u + 512u, 512u * 9 + 48u, 65536u}) {
        bytes pt = random_bytes(len, uint32_t(len)), ref = pt;
        cipher_bs_use_path(CIPHER_BS_PATH_PORTABLE);
        {
            ctx_ptr c(key);
            cipher_bs_encrypt(c.c, 512 * 77, ref.data(), len);
        }
        for (int32_t path = CIPHER_BS_PATH_AESNI; path <= avail; ++path) {
            cipher_bs_use_path(path);
            ctx_ptr c(key);
            bytes ct = pt;
            cipher_bs_encrypt(c.c, 512 * 77, ct.data(), len);
            EXPECT_EQ(ref, ct) << "path " << path << " len " << len;
            cipher_bs_decrypt(c.c, 512 * 77, ct.data(), len);
            EXPECT_EQ(pt, ct) << "path " << path << " len " << len;
        }
    }
    cipher_bs_use_path(avail);
}

TEST(cipher_bs, units_splits_and_workers)
{
    bytes key = random_bytes(64, 2);
    ctx_ptr c(key);
    bytes plain(512, 0x41), u0 = plain, u1 = plain;
    cipher_bs_encrypt(c.c, 0, u0.data(), 512);
    cipher_bs_encrypt(c.c, 512, u1.data(), 512);
    EXPECT_NE(u0, u1);

    const size_t len = 128 * 1024;
    const uint64_t base = 512 * 1000;
    bytes pt = random_bytes(len + 512 * 3, 3); // also a count of units no worker count divides
    bytes pieces = pt;
    for (size_t at = 0; at + 4096 <= pieces.size(); at += 4096)
        cipher_bs_encrypt(c.c, base + at, pieces.data() + at, 4096);
    size_t tail = pieces.size() % 4096;
    cipher_bs_encrypt(c.c, base + pieces.size() - tail, pieces.data() + pieces.size() - tail, tail);
    for (uint32_t w : {1u, 2u, 3u, 0u, 1000u}) {
        cipher_bs_set_workers(c.c, w);
        bytes one = pt;
        cipher_bs_encrypt(c.c, base, one.data(), one.size());
        EXPECT_EQ(pieces, one) << "workers " << w;
        cipher_bs_decrypt(c.c, base, one.data(), one.size());
        EXPECT_EQ(pt, one) << "workers " << w;
    }
}

TEST(cipher_bs, many_handles_share_one_pool)
{
    // Threads with contexts of their own, all splitting large buffers at once:
    // each waits for its own jobs and gets its own result.
    bytes key = random_bytes(64, 4);
    bytes pt = random_bytes(1 << 20, 6);
    bytes want = pt;
    {
        ctx_ptr c(key);
        cipher_bs_set_workers(c.c, 1);
        cipher_bs_encrypt(c.c, 0, want.data(), want.size());
    }
    std::vector<std::thread> th;
    std::vector<int> ok(16, 0);
    for (int i = 0; i < 16; ++i)
        th.emplace_back([&, i] {
            ctx_ptr c(key);
            int good = 1;
            for (int k = 0; k < 8; ++k) {
                bytes b = pt;
                cipher_bs_encrypt(c.c, 0, b.data(), b.size());
                good &= b == want;
            }
            ok[i] = good;
        });
    for (auto &t : th)
        t.join();
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(1, ok[i]) << i;
}

TEST(cipher_bs, names_and_keys)
{
    EXPECT_EQ(nullptr, cipher_bs_open("AES"));
    EXPECT_EQ(nullptr, cipher_bs_open("aes-xts"));
    EXPECT_EQ(nullptr, cipher_bs_open(nullptr));
    str_vector *v = cipher_bs_list();
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(1u, v->count);
    EXPECT_STREQ("aes", v->items[0]);
    str_vector_free(v);
    cipher_bs_ctx *c = cipher_bs_open("aes");
    bytes b(512, 1);
    EXPECT_EQ(-1, cipher_bs_encrypt(c, 0, b.data(), b.size())); // no key yet
    EXPECT_EQ(bytes(512, 1), b);
    EXPECT_EQ(0, cipher_bs_close(c));
}

} // namespace
