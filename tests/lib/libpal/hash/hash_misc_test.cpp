#include "libpal/hash/hash_misc.h"

#include <climits>
#include <cstring>
#include <set>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/machine.h"
#include "hash_peer.h"

using namespace hash_test;

namespace {

// MurmurHash2 (seed 0xbadcafe) and MurmurHash3 x86_128 (seed 0, first two
// words) written independently in python, as a peer for both.
const char MURMUR_PY[] = R"PY(
import sys
M = 0xffffffff
def mm2(d):
    m, h = 0x5bd1e995, (0xbadcafe ^ len(d)) & M
    i = 0
    while len(d) - i >= 4:
        k = int.from_bytes(d[i:i+4], 'little')
        k = (k * m) & M; k ^= k >> 24; k = (k * m) & M
        h = (h * m) & M; h ^= k; i += 4
    t = d[i:]
    if len(t) >= 3: h ^= t[2] << 16
    if len(t) >= 2: h ^= t[1] << 8
    if len(t) >= 1: h ^= t[0]; h = (h * m) & M
    h ^= h >> 13; h = (h * m) & M; h ^= h >> 15
    return h
def rotl(x, r): return ((x << r) | (x >> (32 - r))) & M
def fmix(h):
    h ^= h >> 16; h = (h * 0x85ebca6b) & M; h ^= h >> 13; h = (h * 0xc2b2ae35) & M; return h ^ (h >> 16)
def mm3(d):
    c = [0x239b961b, 0xab0e9789, 0x38b34ae5, 0xa1e38b93]
    rs = [15, 16, 17, 18]; hr = [19, 17, 15, 13]; ad = [0x561ccd1b, 0x0bcaa747, 0x96cd1c35, 0x32ac3b17]
    h = [0, 0, 0, 0]; n = len(d) // 16
    for b in range(n):
        k = [int.from_bytes(d[16*b+4*j:16*b+4*j+4], 'little') for j in range(4)]
        for j in range(4):
            kk = (k[j] * c[j]) & M; kk = rotl(kk, rs[j]); kk = (kk * c[(j+1) % 4]) & M
            h[j] ^= kk
            h[j] = rotl(h[j], hr[j]); h[j] = (h[j] + h[(j+1) % 4]) & M; h[j] = (h[j] * 5 + ad[j]) & M
    t = d[16*n:]
    for j in range(3, -1, -1):
        part = t[4*j:4*j+4]
        if part:
            kk = int.from_bytes(part, 'little')
            kk = (kk * c[j]) & M; kk = rotl(kk, rs[j]); kk = (kk * c[(j+1) % 4]) & M; h[j] ^= kk
    h = [x ^ len(d) for x in h]
    h[0] = (h[0] + h[1] + h[2] + h[3]) & M
    for j in (1, 2, 3): h[j] = (h[j] + h[0]) & M
    h = [fmix(x) for x in h]
    h[0] = (h[0] + h[1] + h[2] + h[3]) & M
    h[1] = (h[1] + h[0]) & M
    return h[0] | (h[1] << 32)
for line in sys.stdin:
    d = bytes.fromhex(line.strip())
    print('%08x %016x' % (mm2(d), mm3(d)))
)PY";

std::vector<std::vector<uint8_t>> sample_inputs()
{
    std::vector<std::vector<uint8_t>> v;
    for (size_t n : {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 100, 1000})
        v.push_back(random_bytes(n, uint32_t(n)));
    return v;
}

} // namespace

TEST(hash_misc, murmur_against_python_peer)
{
    temp_dir dir;
    const auto inputs = sample_inputs();
    std::string lines;
    for (const auto &in : inputs)
        lines += hex(in) + "\n";
    const std::string script = dir.file("mm.py"), data = dir.file("in.txt");
    write_file(script, std::vector<uint8_t>(MURMUR_PY, MURMUR_PY + strlen(MURMUR_PY)));
    write_file(data, std::vector<uint8_t>(lines.begin(), lines.end()));
    std::istringstream out(run(std::string(PYTHON) + " " + script + " < " + data));
    for (const auto &in : inputs) {
        std::string mm2, mm3;
        out >> mm2 >> mm3;
        char got[32];
        snprintf(got, sizeof got, "%08x", hash_murmur2(in.data(), uint32_t(in.size())));
        EXPECT_EQ(mm2, got) << "murmur2 length " << in.size();
        snprintf(got, sizeof got, "%016llx",
                 (unsigned long long)hash_murmur3_128(in.data(), uint32_t(in.size())));
        EXPECT_EQ(mm3, got) << "murmur3 length " << in.size();
    }
    EXPECT_EQ(hash_murmur2(nullptr, 5), 0u);
    EXPECT_EQ(hash_murmur2("abc", 0), 0u);
    EXPECT_EQ(hash_murmur3_128("", 0), 0u);
}

TEST(hash_misc, one_at_a_time_known_values)
{
    EXPECT_EQ(hash_one_at_a_time("a", 1), 0xca2e9442u);
    const char fox[] = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(hash_one_at_a_time(fox, uint32_t(strlen(fox))), 0x519e91f5u);
    EXPECT_EQ(hash_one_at_a_time(nullptr, 3), 0u);
}

TEST(hash_misc, sip_hash_matches_openssl)
{
    temp_dir dir;
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 63, 64, 1000}) {
        const auto in = random_bytes(n, uint32_t(100 + n));
        const std::string path = dir.file("s" + std::to_string(n));
        write_file(path, in);
        const std::string out = run("openssl mac -macopt hexkey:00000000000000000000000000000000 "
                                    "-macopt size:8 -in " + path + " SIPHASH 2>/dev/null");
        const std::string mac = first_word(out);
        ASSERT_EQ(mac.size(), 16u) << "openssl mac failed: " << out;
        uint64_t want = 0; // the 8 output bytes, little-endian
        for (int i = 7; i >= 0; i--)
            want = (want << 8) | std::stoul(mac.substr(2 * i, 2), nullptr, 16);
        EXPECT_EQ(hash_siphash(in.data(), uint32_t(n)), want) << n;
    }
}

TEST(hash_misc, xxh64_low_half_matches_xxhsum)
{
    ASSERT_TRUE(installed("xxhsum"));
    temp_dir dir;
    for (size_t n : {0, 1, 31, 32, 33, 1000, 100000}) {
        const auto in = random_bytes(n, uint32_t(200 + n));
        const std::string path = dir.file("x" + std::to_string(n));
        write_file(path, in);
        const std::string h = first_word(run("xxhsum -H1 " + path));
        ASSERT_EQ(h.size(), 16u);
        EXPECT_EQ(hash_xxh64_32(in.data(), uint32_t(n)), uint32_t(std::stoull(h, nullptr, 16))) << n;
    }
}

TEST(hash_misc, rc4_matches_openssl_in_one_and_two_calls)
{
    temp_dir dir;
    const auto key = random_bytes(16, 1);
    const auto msg = random_bytes(1000, 2);
    const std::string in = dir.file("plain"), out = dir.file("cipher");
    write_file(in, msg);
    const std::string cmd = "openssl enc -rc4 -K " + hex(key) + " -nosalt -provider legacy -provider default -in " + in +
                            " -out " + out + " 2>&1";
    // Debian's openssl carries the legacy provider that has RC4.
    ASSERT_NE(run(cmd + " && echo ok").find("ok"), std::string::npos) << "openssl enc -rc4 failed";
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    rc4_state st;
    ASSERT_EQ(rc4_init(&st, key.data(), 16), 0);
    std::vector<uint8_t> got(msg.size());
    rc4_crypt(&st, msg.data(), got.data(), uint32_t(msg.size()));
    EXPECT_EQ(got, want);

    ASSERT_EQ(rc4_init(&st, key.data(), 16), 0);
    std::vector<uint8_t> split = msg; // in place, in two calls
    rc4_crypt(&st, split.data(), split.data(), 333);
    rc4_crypt(&st, split.data() + 333, split.data() + 333, uint32_t(msg.size() - 333));
    EXPECT_EQ(split, want);
}

TEST(hash_misc, rc4_refuses_empty_key)
{
    log_capture cap;
    rc4_state st;
    const uint8_t key[1] = {1};
    EXPECT_EQ(rc4_init(&st, key, 0), -1);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
}

TEST(hash_misc, guid_text)
{
    GUID g;
    for (int i = 0; i < 16; i++)
        g.data[i] = uint8_t(i);
    char buf[PL_GUID_MAX_STR];
    EXPECT_STREQ(guid_fmt_str(&g, buf, sizeof buf), "{03020100-0504-0706-0908-0B0A0D0C0F0E}");
}

TEST(hash_misc, guids_within_one_second_are_distinct)
{
    std::set<std::string> seen;
    char buf[PL_GUID_MAX_STR];
    for (int i = 0; i < 100000; i++) {
        guid_new_str(buf, sizeof buf);
        ASSERT_EQ(strlen(buf), 38u);
        ASSERT_TRUE(seen.insert(buf).second) << "repeated GUID " << buf;
    }
}

TEST(hash_misc_death, guid_text_needs_forty_bytes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GUID g{};
    char buf[39];
    EXPECT_DEATH(guid_fmt_str(&g, buf, sizeof buf), "");
    uint8_t small[8];
    EXPECT_DEATH(guid_get_buf(small, 8), "");
}

TEST(hash_misc, random_texts_use_their_alphabet)
{
    char buf[64];
    memset(buf, 'x', sizeof buf);
    pl_rand_alnum_str(buf, 0);
    EXPECT_EQ(buf[0], 'x') << "size 0 writes nothing";
    EXPECT_STREQ(pl_rand_alnum_str(buf, 1), "");
    pl_rand_alnum_str(buf, 17);
    ASSERT_EQ(strlen(buf), 16u);
    for (const char *c = buf; *c; c++)
        EXPECT_TRUE(isalnum(uint8_t(*c))) << *c;
    pl_rand_hex_str(buf, 64);
    ASSERT_EQ(strlen(buf), 63u);
    EXPECT_EQ(strspn(buf, "0123456789abcdef"), 63u);
    pl_rand_print_str(buf, 64);
    for (const char *c = buf; *c; c++)
        EXPECT_TRUE(*c >= 0x21 && *c <= 0x7e);
    // Every letter of a small alphabet turns up.
    std::set<char> seen;
    for (int i = 0; i < 20; i++)
        for (const char *c = pl_rand_str("abc", buf, 64); *c; c++)
            seen.insert(*c);
    EXPECT_EQ(seen.size(), 3u);
    log_capture cap;
    EXPECT_STREQ(pl_rand_str("", buf, 10), "");
}

TEST(hash_misc, two_processes_draw_different_texts)
{
    // Children started together must not share a random stream.
    int fds[2][2];
    pid_t pids[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(pipe(fds[i]), 0);
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            char buf[33];
            pl_rand_print_str(buf, sizeof buf);
            ssize_t w = write(fds[i][1], buf, 32);
            _exit(w == 32 ? 0 : 1);
        }
        close(fds[i][1]);
    }
    std::string texts[2];
    for (int i = 0; i < 2; i++) {
        char buf[32];
        ASSERT_EQ(read(fds[i][0], buf, 32), 32);
        texts[i].assign(buf, 32);
        close(fds[i][0]);
        int status = 0;
        waitpid(pids[i], &status, 0);
    }
    EXPECT_NE(texts[0], texts[1]);
}

TEST(hash_misc, rand_range_is_bounded_and_wide)
{
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(pl_rand_range(100000, 100001), 100000);
    std::set<int> seen;
    for (int i = 0; i < 2000; i++) {
        int v = pl_rand_range(-3, 3);
        ASSERT_GE(v, -3);
        ASSERT_LT(v, 3);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u) << "negative values must be drawn too";
    bool high = false;
    for (int i = 0; i < 200; i++) {
        int v = pl_rand_range(INT_MIN, INT_MAX);
        ASSERT_LT(v, INT_MAX);
        high |= v > (1 << 20);
    }
    EXPECT_TRUE(high);
    log_capture cap;
    EXPECT_EQ(pl_rand_range(5, 5), 5);
}

TEST(hash_misc, xorshift_never_sticks_at_zero)
{
    pl_rand_seed(1); // low 32 bits of 1 - 1 would be 0
    for (int i = 0; i < 1000; i++)
        ASSERT_NE(pl_rand_xorshift(), 0u);
    pl_rand_seed(0x100000001LL);
    EXPECT_NE(pl_rand_xorshift(), 0u);
    pl_rand_seed_random();
    // Many threads step the one process-wide state without losing it.
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([] {
            for (int i = 0; i < 10000; i++)
                if (pl_rand_xorshift() == 0)
                    ADD_FAILURE();
        });
    for (auto &t : ts)
        t.join();
}
