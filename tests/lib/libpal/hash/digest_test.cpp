#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/machine.h"
#include "hash_peer.h"
#include "libpal/hash/digest_cpu.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh.h"
#include "short_read_driver.h"

using namespace hash_test;

namespace {

// One running digest behind a common face.
struct hasher {
    virtual ~hasher() = default;
    virtual void update(const uint8_t *p, size_t n) = 0;
    virtual std::vector<uint8_t> final() = 0;
    virtual int32_t get(char *buf, int32_t size) const = 0;
    virtual int32_t set(const char *text) = 0;
    std::string text() const
    {
        std::vector<char> buf(2048);
        EXPECT_EQ(get(buf.data(), int32_t(buf.size())), 0);
        return buf.data();
    }
};

template <class Ctx, size_t N, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, uint32_t),
          void (*Final)(Ctx *, uint8_t *), int32_t (*Get)(const Ctx *, char *, int32_t),
          int32_t (*Set)(Ctx *, const char *)>
struct ctx_hasher : hasher {
    Ctx ctx;
    ctx_hasher() { Init(&ctx); }
    void update(const uint8_t *p, size_t n) override { Update(&ctx, p, uint32_t(n)); }
    std::vector<uint8_t> final() override
    {
        std::vector<uint8_t> d(N);
        Final(&ctx, d.data());
        return d;
    }
    int32_t get(char *buf, int32_t size) const override { return Get(&ctx, buf, size); }
    int32_t set(const char *text) override { return Set(&ctx, text); }
};

struct xxh_hasher : hasher {
    pl_xxh3_state *st = pl_xxh3_128_new();
    ~xxh_hasher() override { pl_xxh3_128_free(st); }
    void update(const uint8_t *p, size_t n) override { pl_xxh3_128_update(st, p, n); }
    std::vector<uint8_t> final() override
    {
        std::vector<uint8_t> d(16);
        pl_xxh3_128_final(st, d.data());
        return d;
    }
    int32_t get(char *buf, int32_t size) const override { return pl_xxh3_128_get_ctx(st, buf, size); }
    int32_t set(const char *text) override { return pl_xxh3_128_set_ctx(st, text); }
};

struct algo {
    const char *name;
    const char *peer; // prints "<hex> ..." per file
    std::function<std::unique_ptr<hasher>()> make;
    std::function<std::vector<uint8_t>(const uint8_t *, size_t)> oneshot;
};

template <size_t N, void (*F)(const void *, uint32_t, uint8_t *)>
std::vector<uint8_t> oneshot(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> d(N);
    F(p, uint32_t(n), d.data());
    return d;
}

const std::vector<algo> &algos()
{
    static const std::vector<algo> list = {
        {"md5", "md5sum",
         [] { return std::make_unique<ctx_hasher<pl_md5_ctx, 16, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx, pl_md5_set_ctx>>(); },
         oneshot<16, pl_md5>},
        {"sha1", "sha1sum",
         [] { return std::make_unique<ctx_hasher<pl_sha1_ctx, 20, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx, pl_sha1_set_ctx>>(); },
         oneshot<20, pl_sha1>},
        {"sha256", "sha256sum",
         [] { return std::make_unique<ctx_hasher<pl_sha256_ctx, 32, pl_sha256_init, pl_sha256_update, pl_sha256_final, pl_sha256_get_ctx, pl_sha256_set_ctx>>(); },
         oneshot<32, pl_sha256>},
        {"sha512", "sha512sum",
         [] { return std::make_unique<ctx_hasher<pl_sha512_ctx, 64, pl_sha512_init, pl_sha512_update, pl_sha512_final, pl_sha512_get_ctx, pl_sha512_set_ctx>>(); },
         oneshot<64, pl_sha512>},
        {"sm3", "openssl dgst -sm3 -r",
         [] { return std::make_unique<ctx_hasher<pl_sm3_ctx, 32, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx, pl_sm3_set_ctx>>(); },
         oneshot<32, pl_sm3>},
        {"xxh3", "xxhsum -H2",
         [] { return std::make_unique<xxh_hasher>(); },
         [](const uint8_t *p, size_t n) {
             std::vector<uint8_t> d(16);
             pl_xxh3_128(p, n, d.data());
             return d;
         }},
    };
    return list;
}

struct portable_guard {
    explicit portable_guard(bool on) { pl_digest_force_portable(on); }
    ~portable_guard() { pl_digest_force_portable(0); }
};

// The inputs of the digest table, written to files for the peers.
class digest_files : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        dir_ = new temp_dir;
        for (size_t n : {0, 1, 3, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 2 << 20, 3 << 20}) {
            std::vector<uint8_t> d = n == 3 ? std::vector<uint8_t>{'a', 'b', 'c'} : random_bytes(n, uint32_t(n));
            const std::string path = dir_->file("in" + std::to_string(n));
            write_file(path, d);
            inputs_->push_back({path, d});
        }
        std::string files;
        for (const auto &in : *inputs_)
            files += " " + in.path;
        for (const auto &a : algos()) {
            std::istringstream out(run(std::string(a.peer) + files + " 2>/dev/null"));
            std::string line;
            std::vector<std::string> sums;
            while (std::getline(out, line))
                sums.push_back(first_word(line));
            (*peer_)[a.name] = sums;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    struct input {
        std::string path;
        std::vector<uint8_t> data;
    };
    static temp_dir *dir_;
    static inline std::vector<input> *inputs_ = new std::vector<input>;
    static inline std::map<std::string, std::vector<std::string>> *peer_ =
        new std::map<std::string, std::vector<std::string>>;
};
temp_dir *digest_files::dir_ = nullptr;

std::vector<uint8_t> streamed(const algo &a, const std::vector<uint8_t> &data, uint32_t seed)
{
    auto h = a.make();
    size_t pos = 0;
    for (size_t len : uneven_pieces(data.size(), seed, 200))
        h->update(data.data() + pos, len), pos += len;
    // Large inputs also go through in big uneven pieces.
    return h->final();
}

std::vector<uint8_t> streamed_big(const algo &a, const std::vector<uint8_t> &data, uint32_t seed)
{
    auto h = a.make();
    size_t pos = 0;
    for (size_t len : uneven_pieces(data.size(), seed, 300000))
        h->update(data.data() + pos, len), pos += len;
    return h->final();
}

} // namespace

TEST_F(digest_files, one_shot_and_streamed_match_peers)
{
    for (const auto &a : algos()) {
        const auto &sums = (*peer_)[a.name];
        ASSERT_EQ(sums.size(), inputs_->size()) << a.peer << " gave no answer";
        for (bool portable : {false, true}) {
            portable_guard g(portable);
            for (size_t i = 0; i < inputs_->size(); i++) {
                const auto &d = (*inputs_)[i].data;
                SCOPED_TRACE(std::string(a.name) + " size " + std::to_string(d.size()) +
                             (portable ? " portable" : ""));
                EXPECT_EQ(hex(a.oneshot(d.data(), d.size())), sums[i]);
                EXPECT_EQ(hex(d.size() > 100000 ? streamed_big(a, d, uint32_t(i))
                                                : streamed(a, d, uint32_t(i))),
                          sums[i]);
            }
        }
    }
}

TEST_F(digest_files, resume_from_state_text_in_fresh_context)
{
    const auto &big = inputs_->back().data; // 3 MiB
    constexpr size_t CUT = 1000003;
    for (const auto &a : algos()) {
        SCOPED_TRACE(a.name);
        auto first = a.make();
        first->update(big.data(), CUT);
        const std::string text = first->text();
        auto second = a.make();
        ASSERT_EQ(second->set(text.c_str()), 0);
        EXPECT_EQ(second->text(), text);
        second->update(big.data() + CUT, big.size() - CUT);
        const std::string got = hex(second->final());
        EXPECT_EQ(got, hex(a.oneshot(big.data(), big.size())));
        EXPECT_EQ(got, (*peer_)[a.name].back());
    }
}

TEST(digest, exact_state_texts)
{
    pl_md5_ctx md5;
    pl_md5_init(&md5);
    char buf[PL_XXH3_CTX_TEXT_MAX];
    ASSERT_EQ(pl_md5_get_ctx(&md5, buf, sizeof buf), 0);
    std::string want = "67452301,efcdab89,98badcfe,10325476,0,0";
    for (int i = 0; i < 64; i++)
        want += ",0";
    EXPECT_EQ(std::string(buf), want);

    pl_md5_update(&md5, "abc", 3);
    ASSERT_EQ(pl_md5_get_ctx(&md5, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf).substr(0, 52), "67452301,efcdab89,98badcfe,10325476,18,0,61,62,63,0,");
    pl_md5_ctx again;
    ASSERT_EQ(pl_md5_set_ctx(&again, buf), 0);
    uint8_t d[16];
    pl_md5_final(&again, d);
    EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");

    pl_sha256_ctx s256;
    pl_sha256_init(&s256);
    ASSERT_EQ(pl_sha256_get_ctx(&s256, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf).rfind("0,6a09e667,", 0), 0u);

    pl_xxh3_state *x = pl_xxh3_128_new();
    ASSERT_TRUE(x);
    pl_xxh3_128_update(x, "abc", 3);
    ASSERT_EQ(pl_xxh3_128_get_ctx(x, buf, sizeof buf), 0);
    EXPECT_EQ(strlen(buf), 1152u);
    EXPECT_EQ(strspn(buf, "0123456789abcdef"), 1152u);
    pl_xxh3_128_free(x);
}

TEST(digest, longest_texts_fit_their_buffers)
{
    char buf[1200];
    pl_md5_ctx md5;
    memset(&md5, 0xff, sizeof md5);
    ASSERT_EQ(pl_md5_get_ctx(&md5, buf, PL_MD5_CTX_TEXT_MAX), 0);
    EXPECT_EQ(strlen(buf), 245u);
    pl_sha1_ctx sha1;
    memset(&sha1, 0xff, sizeof sha1);
    ASSERT_EQ(pl_sha1_get_ctx(&sha1, buf, PL_SHA1_CTX_TEXT_MAX), 0);
    EXPECT_EQ(strlen(buf), 254u);
    pl_sha256_ctx s256;
    memset(&s256, 0xff, sizeof s256);
    s256.fill = 63;
    ASSERT_EQ(pl_sha256_get_ctx(&s256, buf, PL_SHA256_CTX_TEXT_MAX), 0);
    EXPECT_LE(strlen(buf), 289u);
    pl_sha512_ctx s512;
    memset(&s512, 0xff, sizeof s512);
    ASSERT_EQ(pl_sha512_get_ctx(&s512, buf, PL_SHA512_CTX_TEXT_MAX), 0);
    EXPECT_EQ(strlen(buf), 553u);
    pl_sm3_ctx sm3;
    memset(&sm3, 0xff, sizeof sm3);
    ASSERT_EQ(pl_sm3_get_ctx(&sm3, buf, PL_SM3_CTX_TEXT_MAX), 0);
    EXPECT_EQ(strlen(buf), 281u);

    // One byte short: a failure and an empty text, never a cut state.
    log_capture cap;
    EXPECT_EQ(pl_md5_get_ctx(&md5, buf, PL_MD5_CTX_TEXT_MAX - 1), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(pl_sm3_get_ctx(&sm3, buf, 10), -1);
    EXPECT_STREQ(buf, "");
    pl_xxh3_state *x = pl_xxh3_128_new();
    EXPECT_EQ(pl_xxh3_128_get_ctx(x, buf, PL_XXH3_CTX_TEXT_MAX - 1), -1);
    EXPECT_TRUE(cap.contains("str_bin_encode_hex failed"));
    pl_xxh3_128_free(x);
}

namespace {

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> v;
    size_t b = 0;
    for (;;) {
        size_t e = s.find(',', b);
        v.push_back(s.substr(b, e - b));
        if (e == std::string::npos)
            return v;
        b = e + 1;
    }
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++)
        s += (i ? "," : "") + v[i];
    return s;
}

} // namespace

TEST(digest, damaged_state_texts_are_refused)
{
    log_capture cap;
    // (algorithm, index of a buffer byte item, index of a 32-bit word item
    // or -1, index of a 64-bit item or -1)
    struct layout {
        size_t algo, byte_item;
        int word_item, wide_item;
    };
    const layout layouts[] = {{0, 6, 0, -1}, {1, 7, 0, -1}, {2, 10, 1, 0},
                              {3, 10, -1, 0}, {4, 10, 2, -1}};
    for (const auto &l : layouts) {
        const algo &a = algos()[l.algo];
        SCOPED_TRACE(a.name);
        auto h = a.make();
        h->update(reinterpret_cast<const uint8_t *>("abcdefgh"), 8);
        const std::string good = h->text();
        auto items = split(good);
        std::vector<std::string> bad;
        auto with = [&](size_t i, const std::string &v) {
            auto c = items;
            c[i] = v;
            return join(c);
        };
        bad.push_back(join(std::vector<std::string>(items.begin(), items.end() - 1)));
        bad.push_back(good + ",0");
        bad.push_back(with(1, ""));
        bad.push_back(with(1, "zz"));
        bad.push_back(with(1, "-1"));
        bad.push_back(with(l.byte_item, "100"));
        bad.push_back(with(items.size() - 1, "g"));
        if (l.word_item >= 0)
            bad.push_back(with(size_t(l.word_item), "123456789"));
        if (l.wide_item >= 0)
            bad.push_back(with(size_t(l.wide_item), "10000000000000000"));
        if (l.algo == 2)
            bad.push_back(with(9, "40")); // SHA-256 fill of 64
        bad.push_back("");
        for (const auto &t : bad) {
            EXPECT_EQ(h->set(t.c_str()), -1) << t;
            EXPECT_EQ(h->text(), good) << "changed by " << t;
        }
        // The intact text still loads.
        EXPECT_EQ(h->set(good.c_str()), 0);
    }
}

namespace {

// Field offsets of the xxHash 0.8.1 state on 32-bit x86.
constexpr size_t X_BUFFERED = 512, X_USE_SEED = 516, X_STRIPES = 520, X_TOTAL = 524,
                 X_PER_BLOCK = 532, X_LIMIT = 536, X_SEED = 540, X_EXT_SECRET = 556;

std::string set_le(std::string text, size_t off, uint64_t v, int bytes)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < bytes; i++) {
        uint8_t b = uint8_t(v >> (8 * i));
        text[2 * (off + i)] = digits[b >> 4];
        text[2 * (off + i) + 1] = digits[b & 15];
    }
    return text;
}

uint64_t get_le(const std::string &text, size_t off, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = (v << 8) | std::stoul(text.substr(2 * (off + i), 2), nullptr, 16);
    return v;
}

} // namespace

TEST(digest, xxh3_text_layout_and_damage)
{
    xxh_hasher h;
    std::vector<uint8_t> data = random_bytes(5000, 9);
    h.update(data.data(), 1234);
    const std::string good = h.text();
    // Pinned fields of the 32-bit image.
    EXPECT_EQ(get_le(good, X_TOTAL, 8), 1234u);
    EXPECT_GT(get_le(good, X_BUFFERED, 4), 0u);
    EXPECT_LE(get_le(good, X_BUFFERED, 4), 256u);
    EXPECT_LT(get_le(good, X_STRIPES, 4), 16u);
    EXPECT_EQ(get_le(good, X_PER_BLOCK, 4), 16u);
    EXPECT_EQ(get_le(good, X_LIMIT, 4), 128u);
    EXPECT_EQ(get_le(good, X_SEED, 8), 0u);
    EXPECT_EQ(get_le(good, X_USE_SEED, 4), 0u);
    EXPECT_EQ(get_le(good, X_EXT_SECRET, 4), 0u) << "no library address in the text";
    EXPECT_EQ(good.substr(128, 384), std::string(384, '0')) << "custom secret written as zeros";

    // A text with a pointer and secret bytes (as older installs saved it)
    // still resumes: those bytes are ignored.
    std::string old = set_le(good, X_EXT_SECRET, 0x0804a123, 4);
    old = set_le(old, 64, 0xdeadbeef, 4);
    xxh_hasher r;
    ASSERT_EQ(r.set(old.c_str()), 0);
    r.update(data.data() + 1234, data.size() - 1234);
    uint8_t want[16];
    pl_xxh3_128(data.data(), data.size(), want);
    EXPECT_EQ(hex(r.final()), hex(want, 16));

    log_capture cap;
    const std::string bad[] = {
        good.substr(0, 1150),
        good + "00",
        std::string(good).replace(700, 1, "g"),
        set_le(good, X_BUFFERED, 257, 4),
        set_le(good, X_STRIPES, 16, 4),
        set_le(good, X_PER_BLOCK, 17, 4),
        set_le(good, X_LIMIT, 64, 4),
        set_le(good, X_SEED, 1, 8),
        "",
    };
    for (const auto &t : bad) {
        EXPECT_EQ(h.set(t.c_str()), -1) << t.size();
        EXPECT_EQ(h.text(), good);
    }
}

TEST(digest, xxh3_offsets_match_the_32_bit_header)
{
    temp_dir dir;
    const std::string src = dir.file("probe.c"), exe = dir.file("probe");
    const std::string code =
        "#define XXH_STATIC_LINKING_ONLY\n#include <xxhash.h>\n#include <stdio.h>\n#include <stddef.h>\n"
        "int main(void){printf(\"%zu %zu %zu %zu %zu %zu %zu %zu %zu\\n\", sizeof(XXH3_state_t),"
        " offsetof(XXH3_state_t,bufferedSize), offsetof(XXH3_state_t,useSeed),"
        " offsetof(XXH3_state_t,nbStripesSoFar), offsetof(XXH3_state_t,totalLen),"
        " offsetof(XXH3_state_t,nbStripesPerBlock), offsetof(XXH3_state_t,secretLimit),"
        " offsetof(XXH3_state_t,seed), offsetof(XXH3_state_t,extSecret));return 0;}\n";
    write_file(src, std::vector<uint8_t>(code.begin(), code.end()));
    // gcc-multilib comes with the dependency install: the probe must build.
    ASSERT_FALSE(run("cc -m32 -o " + exe + " " + src + " 2>&1 && echo ok").empty())
        << "no 32-bit build; scripts/install-deps.sh installs gcc-multilib";
    const std::string why = exec_failure(exe);
    if (!why.empty()) GTEST_SKIP() << "the kernel runs no 32-bit programs (" << why << ")";
    EXPECT_EQ(run(exe), "576 512 516 520 524 532 536 540 556\n");
}

TEST(digest, final_operations)
{
    pl_md5_ctx md5, zero{};
    pl_md5_init(&md5);
    pl_md5_update(&md5, "abc", 3);
    uint8_t d[64];
    pl_md5_final(&md5, d);
    EXPECT_EQ(memcmp(&md5, &zero, sizeof md5), 0);
    pl_sha1_ctx sha1, zero1{};
    pl_sha1_init(&sha1);
    pl_sha1_final(&sha1, d);
    EXPECT_EQ(hex(d, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(memcmp(&sha1, &zero1, sizeof sha1), 0);

    pl_sha512_ctx s512;
    pl_sha512_init(&s512);
    pl_sha512_update(&s512, "abc", 3);
    pl_sha512_update(&s512, nullptr, 0);
    const pl_sha512_ctx before = s512;
    pl_sha512_final(&s512, nullptr);
    EXPECT_EQ(memcmp(&before, &s512, sizeof s512), 0);
    pl_sha256_ctx s256;
    pl_sha256_init(&s256);
    pl_sha256_update(&s256, "abc", 3);
    const pl_sha256_ctx b256 = s256;
    pl_sha256_final(&s256, nullptr);
    EXPECT_EQ(memcmp(&b256, &s256, sizeof s256), 0);

    // XXH3 finals leave the state usable.
    pl_xxh3_state *x = pl_xxh3_128_new();
    pl_xxh3_128_update(x, "ab", 2);
    uint8_t a1[16], a2[16], full[16];
    pl_xxh3_128_final(x, a1);
    pl_xxh3_128_final(x, a2);
    EXPECT_EQ(memcmp(a1, a2, 16), 0);
    pl_xxh3_128_update(x, "c", 1);
    pl_xxh3_128_final(x, a1);
    pl_xxh3_128("abc", 3, full);
    EXPECT_EQ(memcmp(a1, full, 16), 0);
    pl_xxh3_128_free(x);
}

TEST(digest, md5_of_texts_and_files)
{
    char out[33];
    memset(out, 'x', sizeof out);
    // The empty text is hashed like any other, as md5sum does.
    EXPECT_EQ(std::string(pl_md5_str("", out)), first_word(run("printf '' | md5sum")));
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_STREQ(pl_md5_str("abc", out), "900150983cd24fb0d6963f7d28e17f72");
    uint8_t d[16];
    pl_md5("", 0, d);
    EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");

    temp_dir dir;
    for (size_t size : {size_t(0), size_t(2) << 20, (size_t(5) << 20) + 1}) {
        const std::string path = dir.file("f" + std::to_string(size));
        write_file(path, random_bytes(size, uint32_t(size) + 1));
        const std::string want = first_word(run("md5sum " + path));
        ASSERT_EQ(pl_md5_file(path.c_str(), d), 0);
        EXPECT_EQ(hex(d, 16), want) << size;
        ASSERT_EQ(pl_md5_file_str(path.c_str(), out), 0);
        EXPECT_EQ(std::string(out), want) << size;
    }
    memset(d, 0xaa, sizeof d);
    EXPECT_EQ(pl_md5_file(dir.file("missing").c_str(), d), -1);
    EXPECT_EQ(hex(d, 16), std::string(32, 'a')) << "out left unwritten";
    strcpy(out, "junk");
    EXPECT_EQ(pl_md5_file_str(dir.file("missing").c_str(), out), -1);
    EXPECT_STREQ(out, "");

    // Short reads are not the end of the file; a failed read is an error.
    const std::string path = dir.file("short");
    const auto data = random_bytes(250000, 4);
    write_file(path, data);
    short_driver_register();
    ASSERT_EQ(pl_md5_file(("short:" + path).c_str(), d), 0);
    uint8_t whole[16];
    pl_md5(data.data(), uint32_t(data.size()), whole);
    EXPECT_EQ(memcmp(d, whole, 16), 0);
    memset(d, 0xaa, sizeof d);
    EXPECT_EQ(pl_md5_file(("shortfail:" + path).c_str(), d), -1);
    EXPECT_EQ(hex(d, 16), std::string(32, 'a'));
}
