#include "libpal/memory/mem_diff.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem.h"
#include "mem_peer.h"

namespace {

using add_fn = int32_t (*)(mem_diff_ctx *, uint64_t, const void *, uint32_t, const void *,
                           uint32_t);

std::vector<mem_diff_rec> records(mem_diff_ctx *ctx)
{
    std::vector<mem_diff_rec> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_records(ctx), &it);
    while (void *p = lbuf_iter_next(&it))
        out.push_back(*static_cast<mem_diff_rec *>(p));
    return out;
}

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

} // namespace

TEST(mem_diff, byte_mode_cases)
{
    struct {
        const char *name;
        uint32_t flags;
        int32_t limit;
        const char *b; // against "abcd" at offset 100
        int32_t result, status;
        uint64_t count, end;
        std::vector<std::pair<uint64_t, std::string>> recs; // offset, a b
    } cases[] = {
        {"two differences", 0, 10, "abXY", 0, MDIFF_ST_DIFFERENT, 2, 104,
         {{102, "cX"}, {103, "dY"}}},
        {"stop at limit 1", MDIFF_STOP, 1, "abXY", MDIFF_ST_STOPPED, MDIFF_ST_STOPPED, 1, 0,
         {{102, "cX"}}},
        {"limit 1 counts on", 0, 1, "abXY", 0, MDIFF_ST_DIFFERENT, 2, 104, {{102, "cX"}}},
        {"limit 0 keeps the first", 0, 0, "abXY", 0, MDIFF_ST_DIFFERENT, 2, 104, {{102, "cX"}}},
        {"no limit", MDIFF_STOP, -1, "XXXX", 0, MDIFF_ST_DIFFERENT, 4, 104,
         {{100, "aX"}, {101, "bX"}, {102, "cX"}, {103, "dX"}}},
        {"equal runs", 0, 10, "abcd", 0, MDIFF_ST_NONE, 0, 104, {}},
        {"unequal lengths", 0, 10, "abc", MDIFF_ST_LENGTH, MDIFF_ST_LENGTH, 0, 0, {}},
    };
    for (add_fn fn : {add_fn(mem_diff_add), add_fn(mem_diff_add_fast)}) {
        for (const auto &c : cases) {
            mem_diff_ctx *ctx = mem_diff_new(c.flags, c.limit);
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(fn(ctx, 100, "abcd", 4, c.b, uint32_t(strlen(c.b))), c.result) << c.name;
            EXPECT_EQ(mem_diff_get_status(ctx), c.status) << c.name;
            EXPECT_EQ(mem_diff_count(ctx), c.count) << c.name;
            EXPECT_EQ(mem_diff_end_offset(ctx), c.end) << c.name;
            const auto got = records(ctx);
            ASSERT_EQ(got.size(), c.recs.size()) << c.name;
            EXPECT_EQ(mem_diff_record_count(ctx), c.recs.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].offset, c.recs[i].first) << c.name;
                EXPECT_EQ(got[i].a, uint8_t(c.recs[i].second[0])) << c.name;
                EXPECT_EQ(got[i].b, uint8_t(c.recs[i].second[1])) << c.name;
            }
            mem_diff_free(ctx);
        }
    }
}

TEST(mem_diff, block_mode_and_failures)
{
    mem_diff_ctx *ctx = mem_diff_new(MDIFF_BS_MODE | MDIFF_STOP, 2);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(mem_diff_add(ctx, 0, "aaaa", 4, "aaaa", 4), 0);
    EXPECT_EQ(mem_diff_add(ctx, 4, "aaaa", 4, "aXaa", 4), 0);
    EXPECT_EQ(mem_diff_get_status(ctx), MDIFF_ST_DIFFERENT);
    EXPECT_EQ(mem_diff_add(ctx, 8, "aaaa", 4, "aaaX", 4), MDIFF_ST_STOPPED);
    EXPECT_EQ(mem_diff_end_offset(ctx), 12u);
    EXPECT_EQ(mem_diff_record_count(ctx), 2u);
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_records(ctx), &it);
    EXPECT_EQ(static_cast<mem_diff_bs_rec *>(lbuf_iter_next(&it))->offset, 4u);
    EXPECT_EQ(static_cast<mem_diff_bs_rec *>(lbuf_iter_next(&it))->offset, 8u);
    // Past the limit: counted, not stored.
    EXPECT_EQ(mem_diff_add_bs(ctx, 12, 4), 0);
    EXPECT_EQ(mem_diff_count(ctx), 3u);
    EXPECT_EQ(mem_diff_record_count(ctx), 2u);
    mem_diff_set_status(ctx, MDIFF_ST_NONE);
    EXPECT_EQ(mem_diff_get_status(ctx), MDIFF_ST_NONE);
    mem_diff_free(ctx);

    // A record that cannot be stored: MDIFF_ST_NO_MEMORY.
    ctx = mem_diff_new(0, -1);
    ASSERT_NE(ctx, nullptr);
    const pl_mem_hooks_t saved = pl_mem_hooks;
    pl_mem_hooks.malloc = [](size_t) -> void * { return nullptr; };
    const int32_t r = mem_diff_add(ctx, 0, "ab", 2, "aX", 2);
    pl_mem_hooks = saved;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(mem_diff_get_status(ctx), MDIFF_ST_NO_MEMORY);
    mem_diff_free(ctx);
    EXPECT_EQ(mem_diff_free(nullptr), 0);
}

TEST(mem_diff_death, block_record_needs_block_mode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mem_diff_ctx *ctx = mem_diff_new(0, 10);
    ASSERT_NE(ctx, nullptr);
    EXPECT_DEATH(mem_diff_add_bs(ctx, 0, 4), "ctx->flag & MDIFF_BS_MODE");
    mem_diff_free(ctx);
}

TEST(mem_find, documented_cases)
{
    const char *data = "aabx";
    EXPECT_EQ(mem_find_hex(data, 4, "6162?"), reinterpret_cast<const uint8_t *>(data + 1));
    EXPECT_EQ(mem_find_hex(data, 4, "6162"), reinterpret_cast<const uint8_t *>(data + 1));
    EXPECT_EQ(mem_find_hex(data, 4, "61?2?"), nullptr);
    EXPECT_EQ(mem_find_hex(data, 4, "zz"), nullptr);
    EXPECT_EQ(mem_find_hex(data, 4, "616"), nullptr);
    EXPECT_EQ(mem_find_hex(data, 4, ""), nullptr);
    EXPECT_EQ(mem_find(data, 4, "bx", 2), reinterpret_cast<const uint8_t *>(data + 2));
    EXPECT_EQ(mem_find(data, 4, "aabxy", 5), nullptr);
    EXPECT_EQ(mem_find(data, 4, "", 0), nullptr);
    EXPECT_EQ(mem_mem(data, 4, "", 0), reinterpret_cast<const uint8_t *>(data));
    EXPECT_EQ(mem_mem(data, 4, "aabxy", 5), nullptr);
    EXPECT_EQ(mem_find_mask(data, 4, "", 0, nullptr), nullptr);
    EXPECT_EQ(mem_find_str_nocase(data, 4, ""), nullptr);
    EXPECT_EQ(mem_find_str_nocase(nullptr, 4, "a"), nullptr);
    EXPECT_EQ(mem_find_str_nocase(data, 4, "ABX"), reinterpret_cast<const uint8_t *>(data + 1));
}

// Every search against python3 on random data, with patterns cut from the
// data (some ending exactly at its end), random ones and ones longer than the
// data. The data lives in exactly sized heap blocks, so that a read past its
// end stops the test under AddressSanitizer.
TEST(mem_find, against_python)
{
    std::mt19937 rng(2024);
    const std::string alphabet = "aAbBc\x01\xff.";
    struct one_case {
        std::string data, pat, mask; // mask: '?' wildcard, '_' exact
    };
    std::vector<one_case> cases;
    for (int i = 0; i < 600; ++i) {
        one_case c;
        const size_t len = rng() % 40;
        for (size_t k = 0; k < len; ++k)
            c.data += alphabet[rng() % alphabet.size()];
        size_t plen = 1 + rng() % 6;
        switch (i % 4) {
        case 0: // cut from the data, possibly at its very end
            if (len) {
                plen = std::min(plen, len);
                const size_t at = i % 8 == 0 ? len - plen : rng() % (len - plen + 1);
                c.pat = c.data.substr(at, plen);
                break;
            }
            [[fallthrough]];
        case 1:
            for (size_t k = 0; k < plen; ++k)
                c.pat += alphabet[rng() % alphabet.size()];
            break;
        case 2: // longer than the data
            c.pat = c.data + alphabet[rng() % alphabet.size()];
            break;
        default: // upper/lower case variants of a piece of the data
            if (len) {
                plen = std::min(plen, len);
                c.pat = c.data.substr(len - plen, plen);
                for (auto &ch : c.pat)
                    if (rng() % 2) ch = char(isupper(ch) ? tolower(ch) : toupper(ch));
            } else {
                c.pat = "a";
            }
            break;
        }
        for (size_t k = 0; k < c.pat.size(); ++k)
            c.mask += rng() % 3 == 0 ? '?' : '_';
        cases.push_back(c);
    }

    std::string input;
    for (const auto &c : cases)
        input += hex(c.data) + " " + hex(c.pat) + " " + c.mask + "\n";
    const std::string out = mem_peer::python(R"(
import re, sys
for line in sys.stdin:
    parts = line.rstrip('\n').split(' ')
    d, p, m = bytes.fromhex(parts[0]), bytes.fromhex(parts[1]), parts[2]
    rx = b''.join(b'.' if m[i] == '?' else re.escape(p[i:i+1]) for i in range(len(p)))
    found = re.search(rx, d, re.S)
    print(d.find(p), d.lower().find(p.lower()), found.start() if found else -1)
)",
                                          input);
    const auto lines = mem_peer::lines(out);
    ASSERT_EQ(lines.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        long want_find, want_nocase, want_mask;
        std::istringstream(lines[i]) >> want_find >> want_nocase >> want_mask;
        // Exactly sized copies: data empty gives a 0-byte block.
        std::vector<uint8_t> d(c.data.begin(), c.data.end());
        std::vector<uint8_t> p(c.pat.begin(), c.pat.end());
        const uint32_t len = uint32_t(d.size()), plen = uint32_t(p.size());
        const uint8_t *dp = d.empty() ? reinterpret_cast<const uint8_t *>("") : d.data();
        auto pos = [&](const uint8_t *r) { return r ? long(r - dp) : -1L; };
        SCOPED_TRACE("case " + std::to_string(i) + ": " + lines[i]);
        EXPECT_EQ(pos(mem_find(dp, len, p.data(), plen)), want_find);
        EXPECT_EQ(pos(mem_mem(dp, len, p.data(), plen)), want_find);
        EXPECT_EQ(pos(mem_find_plain(dp, len, p.data(), plen)), want_find);
        EXPECT_EQ(pos(mem_find_str(dp, len, c.pat.c_str())), want_find);
        EXPECT_EQ(pos(mem_find_str_nocase(dp, len, c.pat.c_str())), want_nocase);
        EXPECT_EQ(pos(mem_find_hex(dp, len, hex(c.pat).c_str())), want_find);
        EXPECT_EQ(pos(mem_find_mask(dp, len, p.data(), plen, c.mask.c_str())), want_mask);
        std::string wild;
        for (size_t k = 0; k < c.pat.size(); ++k)
            wild += c.mask[k] == '?' ? std::string("?") : hex(c.pat.substr(k, 1));
        if (wild.find('?') != std::string::npos) {
            EXPECT_EQ(pos(mem_find_hex(dp, len, wild.c_str())), want_mask) << wild;
        }
    }
}
