#include "libpal/basic/pl_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <pthread.h>
#include <random>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "lib/libpal/basic/sort_test_util.h"

using namespace cont_test;

namespace
{

// An item of S bytes: a 32-bit word whose upper 24 bits are the sort key
// (the low 8 bits and the rest of the item tell equal keys apart).
template <size_t S> struct item {
    uint32_t word;
    std::array<uint8_t, S - 4> rest;
};
template <> struct item<4> {
    uint32_t word;
};

template <size_t S> uint32_t key_of(const item<S> &it)
{
    return it.word >> 8;
}

std::atomic<uint64_t> g_compares{0};

int32_t cmp_key_i32(const void *a, const void *b, void *)
{
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return (x > y) - (x < y);
}

int32_t cmp_key(const void *a, const void *b, void *)
{
    g_compares++;
    uint32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    x >>= 8;
    y >>= 8;
    return (x > y) - (x < y);
}

template <size_t S> std::vector<item<S>> make_items(const std::vector<uint64_t> &keys)
{
    std::vector<item<S>> v(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        v[i].word = static_cast<uint32_t>((keys[i] & 0xffffff) << 8 | (i & 0xff));
        if constexpr (S > 4) {
            for (size_t b = 0; b < S - 4; b++)
                v[i].rest[b] = static_cast<uint8_t>(i >> (8 * (b % 4)));
        }
    }
    return v;
}

template <size_t S> bool same_bytes(const std::vector<item<S>> &a, const std::vector<item<S>> &b)
{
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * S) == 0);
}

// The multiset of items, as sorted byte strings.
template <size_t S> std::vector<std::string> as_multiset(const std::vector<item<S>> &v)
{
    std::vector<std::string> r;
    for (const auto &it : v)
        r.emplace_back(reinterpret_cast<const char *>(&it), S);
    std::sort(r.begin(), r.end());
    return r;
}

// McIlroy's adversary: assigns values lazily so that the sort under test
// meets its worst case; the values it settles on are the killer input.
struct antiq {
    std::vector<int32_t> val;
    int32_t gas = 0, nsolid = 0, candidate = 0;
    static int32_t cmp(const void *px, const void *py, void *arg)
    {
        auto *s = static_cast<antiq *>(arg);
        int32_t x, y;
        memcpy(&x, px, 4);
        memcpy(&y, py, 4);
        if (s->val[x] == s->gas && s->val[y] == s->gas) {
            if (x == s->candidate)
                s->val[x] = s->nsolid++;
            else
                s->val[y] = s->nsolid++;
        }
        if (s->val[x] == s->gas)
            s->candidate = x;
        else if (s->val[y] == s->gas)
            s->candidate = y;
        return (s->val[x] > s->val[y]) - (s->val[x] < s->val[y]);
    }
};

std::vector<uint64_t> killer_keys(int32_t type, size_t n)
{
    antiq s;
    s.gas = static_cast<int32_t>(n - 1);
    s.val.assign(n, s.gas);
    std::vector<int32_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    pl_qsort_r(type, idx.data(), static_cast<uint32_t>(n), 4, antiq::cmp, &s);
    return std::vector<uint64_t>(s.val.begin(), s.val.end());
}

template <size_t S> void check_sorts(const std::vector<uint64_t> &keys, const std::string &what)
{
    auto input = make_items<S>(keys);
    auto by_key = [](const item<S> &a, const item<S> &b) { return key_of(a) < key_of(b); };
    auto want = input;
    std::sort(want.begin(), want.end(), by_key);
    auto want_stable = input;
    std::stable_sort(want_stable.begin(), want_stable.end(), by_key);
    auto ms = as_multiset(input);
    for (int32_t type : {1, 2, 3}) {
        auto v = input;
        ASSERT_EQ(pl_qsort_r(type, v.data(), static_cast<uint32_t>(v.size()), S, cmp_key, nullptr),
                  0);
        bool keys_ok =
            std::equal(v.begin(), v.end(), want.begin(),
                       [](const item<S> &a, const item<S> &b) { return key_of(a) == key_of(b); });
        EXPECT_TRUE(keys_ok) << what << " size " << S << " type " << type;
        EXPECT_EQ(as_multiset(v), ms) << what << " size " << S << " type " << type;
        if (type == 3) {
            EXPECT_TRUE(same_bytes(v, want_stable)) << what << " size " << S;
        }
    }
}

} // namespace

TEST(pl_sort, types_match_std_sort_on_patterns)
{
    const size_t sizes[] = {0,  1,  2,  3,  5,  6,   9,    10,   11,
                            31, 32, 33, 64, 65, 257, 1000, 5000, 20000};
    const pattern pats[] = {pattern::random, pattern::sorted,     pattern::reversed,
                            pattern::equal,  pattern::organ_pipe, pattern::few_keys};
    for (size_t n : sizes) {
        for (pattern p : pats) {
            auto keys = make_keys(p, n, n * 31 + static_cast<int>(p));
            std::string what = std::string(pattern_name(p)) + " n=" + std::to_string(n);
            check_sorts<4>(keys, what);
            check_sorts<8>(keys, what);
            check_sorts<16>(keys, what);
            check_sorts<24>(keys, what);
        }
    }
}

TEST(pl_sort, median_of_three_killers)
{
    for (int32_t type : {1, 2}) {
        for (size_t n : {10u, 100u, 1000u, 30000u}) {
            auto keys = killer_keys(type, n);
            std::string what = "killer type " + std::to_string(type) + " n=" + std::to_string(n);
            check_sorts<4>(keys, what);
            check_sorts<8>(keys, what);
            check_sorts<16>(keys, what);
            check_sorts<24>(keys, what);
        }
    }
}

TEST(pl_sort, adversarial_input_costs_n_log_n_comparisons)
{
    // Input built against the very pivot choice of each quicksort must not
    // drive it quadratic (a listing of names chosen by whoever creates them).
    const size_t n = 100000;
    for (int32_t type : {1, 2}) {
        auto keys = killer_keys(type, n);
        auto v = make_items<4>(keys);
        g_compares = 0;
        pl_qsort_r(type, v.data(), n, 4, cmp_key, nullptr);
        EXPECT_LT(g_compares.load(), 8ull * n * 17) << "type " << type; // quadratic: ~n*n/4
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end(),
                                   [](auto &a, auto &b) { return key_of(a) < key_of(b); }));
    }
}

namespace
{
struct big_sort_job {
    std::vector<int32_t> *v;
    int32_t rc;
};
void *big_sort_thread(void *arg)
{
    auto *job = static_cast<big_sort_job *>(arg);
    job->rc = pl_qsort(job->v->data(), static_cast<uint32_t>(job->v->size()), 4, cmp_int_p);
    return nullptr;
}
} // namespace

TEST(pl_sort, million_adversarial_items_in_a_small_stack)
{
    const size_t n = 1000000;
    auto keys = killer_keys(1, n);
    std::vector<int32_t> v(keys.begin(), keys.end());
    big_sort_job job{&v, -1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, big_sort_thread, &job), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.rc, 0);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(pl_sort, type_zero_and_trivial_inputs)
{
    int32_t v[] = {3, 1, 2};
    EXPECT_EQ(pl_qsort_r(0, v, 3, 4, cmp_key, nullptr), 0);
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[1], 1);
    EXPECT_EQ(v[2], 2);
    for (int32_t type : {1, 2, 3}) {
        EXPECT_EQ(pl_qsort_r(type, v, 3, 0, cmp_key, nullptr), 0); // item size 0
        EXPECT_EQ(pl_qsort_r(type, nullptr, 0, 4, cmp_key, nullptr), 0);
    }
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(pl_qsort(v, 3, 4, cmp_int_p), 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[2], 3);
}

TEST(pl_sort_death, invalid_type_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int32_t v[] = {2, 1};
    EXPECT_EXIT(pl_qsort_r(4, v, 2, 4, cmp_key, nullptr), testing::ExitedWithCode(1),
                "type=4 invalid type");
}

TEST(pl_timsort, allocation_and_merges)
{
    // Fewer than 32 items: binary insertion only, nothing allocated.
    {
        auto v = make_items<8>(make_keys(pattern::random, 31, 5));
        alloc_fail hooks;
        EXPECT_EQ(pl_timsort(v.data(), 31, 8, cmp_key, nullptr), 0);
        EXPECT_EQ(alloc_fail::calls(), 0u);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end(),
                                   [](auto &a, auto &b) { return key_of(a) < key_of(b); }));
    }
    // Two ascending halves of 32: the initial buffer serves the one merge.
    {
        std::vector<uint64_t> k(64);
        for (size_t i = 0; i < 32; i++) {
            k[i] = 2 * i;
            k[32 + i] = 2 * i + 1;
        }
        auto v = make_items<4>(k);
        alloc_fail hooks;
        EXPECT_EQ(pl_timsort(v.data(), 64, 4, cmp_key, nullptr), 0);
        EXPECT_EQ(alloc_fail::calls(), 1u);
        for (size_t i = 0; i < 64; i++)
            EXPECT_EQ(key_of(v[i]), i);
    }
}

TEST(pl_timsort, merges_in_place_without_memory)
{
    // No buffer at all, or the buffer refused only when it must grow: the
    // result is still the stable order, and the call succeeds.
    for (uint64_t fail_at : {1u, 2u}) {
        for (pattern p : {pattern::random, pattern::few_keys, pattern::organ_pipe}) {
            auto input = make_items<24>(make_keys(p, 20000, 9));
            auto want = input;
            std::stable_sort(want.begin(), want.end(),
                             [](auto &a, auto &b) { return key_of(a) < key_of(b); });
            auto v = input;
            alloc_fail hooks(fail_at);
            EXPECT_EQ(pl_timsort(v.data(), static_cast<uint32_t>(v.size()), 24, cmp_key, nullptr),
                      0);
            EXPECT_GE(alloc_fail::failed(), 1u);
            EXPECT_TRUE(same_bytes(v, want)) << pattern_name(p) << " fail_at " << fail_at;
        }
    }
}

namespace
{
int32_t cmp_random(const void *, const void *, void *arg)
{
    auto *rng = static_cast<std::mt19937 *>(arg);
    return static_cast<int32_t>((*rng)() % 3) - 1;
}
} // namespace

TEST(pl_sort, contradicting_comparison_loses_nothing)
{
    // A procedure that answers at random must not crash any type nor lose an
    // item; TimSort reports the contradiction when it sees one.
    bool reported = false;
    for (uint32_t seed = 1; seed <= 20; seed++) {
        for (int32_t type : {1, 2, 3}) {
            auto input = make_items<8>(make_keys(pattern::random, 3000, seed));
            auto v = input;
            std::mt19937 rng(seed);
            errno = 0;
            int32_t rc = pl_qsort_r(type, v.data(), 3000, 8, cmp_random, &rng);
            if (type != 3) {
                EXPECT_EQ(rc, 0);
            } else if (rc != 0) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(errno, EINVAL);
                reported = true;
            }
            EXPECT_EQ(as_multiset(v), as_multiset(input)) << "type " << type << " seed " << seed;
        }
    }
    EXPECT_TRUE(reported);
}

TEST(pl_sort, check_order)
{
    struct {
        std::vector<int32_t> v;
        int32_t want;
    } cases[] = {{{}, 1},        {{5}, 1},       {{1, 1, 1}, 1},    {{1, 2, 2}, 2},
                 {{3, 2, 2}, 3}, {{1, 3, 2}, 0}, {{2, 2, 1, 3}, 0}, {{-1, 0, 7}, 2}};
    for (auto &c : cases)
        EXPECT_EQ(pl_sort_check(c.v.data(), static_cast<uint32_t>(c.v.size()), 4, cmp_int_p),
                  c.want);
}

TEST(pl_sort, uniq)
{
    struct {
        std::vector<int32_t> v;
        uint32_t want;
    } cases[] = {{{}, 0},          {{7}, 1}, {{1, 1}, 1}, {{1, 2}, 2}, {{1, 1, 2, 3, 3}, 3},
                 {{4, 4, 4, 4}, 1}};
    for (auto &c : cases) {
        auto v = c.v;
        uint32_t n = pl_uniq(v.data(), static_cast<uint32_t>(v.size()), 4, cmp_int_p);
        EXPECT_EQ(n, c.want);
        auto kept = std::vector<int32_t>(v.begin(), v.begin() + n);
        auto want = c.v;
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(kept, want);
        // Nothing is lost: the duplicates wait behind the kept items.
        auto all = v, orig = c.v;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(all, orig);
    }
    // Odd item sizes are exchanged in place; no memory is needed.
    struct rec {
        char key[5];
        char tag[6];
    };
    std::vector<rec> r = {{"aa", "1"}, {"aa", "2"}, {"bb", "3"}, {"cc", "4"}, {"cc", "5"}};
    alloc_fail nomem(1);
    uint32_t n = pl_uniq(r.data(), 5, sizeof(rec), cmp_str);
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(r[0].tag, "1");
    EXPECT_STREQ(r[1].key, "bb");
    EXPECT_STREQ(r[2].key, "cc");
    EXPECT_EQ(alloc_fail::calls(), 0u);
}

TEST(pl_sort, all_distinct)
{
    int32_t a[] = {5, 3, 9, 1}, b[] = {5, 3, 9, 3};
    EXPECT_EQ(pl_all_distinct(a, 4, 4, cmp_int_p), 1);
    EXPECT_EQ(pl_all_distinct(b, 4, 4, cmp_int_p), 0);
    EXPECT_EQ(b[3], 3); // the caller's array is not touched
    EXPECT_EQ(pl_all_distinct(b, 1, 4, cmp_int_p), 1);
    EXPECT_EQ(pl_all_distinct(b, 0, 4, cmp_int_p), 1);
    alloc_fail nomem(1);
    EXPECT_EQ(pl_all_distinct(a, 4, 4, cmp_int_p), -1);
}

TEST(pl_sort, searches)
{
    const int32_t v[] = {1, 3, 5, 5, 5, 9};
    struct {
        int32_t key;
        int32_t found; // -1, or a value that the found item must hold
    } cases[] = {{1, 1}, {3, 3}, {5, 5}, {9, 9}, {0, -1}, {4, -1}, {10, -1}};
    for (auto &c : cases) {
        int32_t i = pl_bsearch(pl_val_i32(c.key), v, 6, 4, cmp2_find_int);
        if (c.found < 0)
            EXPECT_EQ(i, -1) << c.key;
        else
            EXPECT_EQ(v[i], c.found);
        int32_t key = c.key;
        int32_t j = pl_bsearch_r(&key, v, 6, 4, cmp_key_i32, nullptr);
        EXPECT_EQ(j < 0, c.found < 0);
    }
    const int32_t three[] = {1, 3, 5};
    EXPECT_EQ(pl_bsearch(pl_val_i32(3), three, 3, 4, cmp2_find_int), 1);
    EXPECT_EQ(pl_bsearch(pl_val_i32(4), three, 3, 4, cmp2_find_int), -1);
    EXPECT_EQ(pl_bsearch(pl_val_i32(4), three, 0, 4, cmp2_find_int), -1);
    EXPECT_EQ(pl_lfind(pl_val_i32(5), v, 6, 4, cmp2_find_int), 2);
    EXPECT_EQ(pl_lfind(pl_val_i32(6), v, 6, 4, cmp2_find_int), -1);
    EXPECT_EQ(pl_lcount(pl_val_i32(5), v, 6, 4, cmp2_find_int), 3u);
    EXPECT_EQ(pl_lcount(pl_val_i32(6), v, 6, 4, cmp2_find_int), 0u);
    int32_t k = 9;
    EXPECT_EQ(pl_lfind_r(&k, v, 6, 4, cmp_key_i32, nullptr), 5);
    EXPECT_EQ(pl_lcount_r(&k, v, 6, 4, cmp_key_i32, nullptr), 1u);
}

TEST(pl_strv, vectors)
{
    EXPECT_EQ(pl_strv_count(nullptr), -1);
    pl_strv e = pl_strv_alloc(0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pl_strv_count(e), 0);
    pl_strv_free(e);
    pl_strv_free(nullptr);

    pl_strv a = pl_strv_alloc(3, 8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pl_strv_count(a), 3);
    EXPECT_STREQ(a[2], "");
    EXPECT_EQ(a[3], nullptr);
    pl_strv_free(a);

    pl_strv v = pl_strv_new("x", "", "yz", nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(pl_strv_count(v), 3);
    EXPECT_EQ(pl_strv_find(v, "yz"), 2);
    EXPECT_EQ(pl_strv_find(v, ""), 1);
    EXPECT_EQ(pl_strv_find(v, "y"), -1);
    EXPECT_EQ(pl_strv_find(nullptr, "y"), -1);
    pl_strv d = pl_strv_dup(v);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d[0], v[0]);
    EXPECT_STREQ(d[2], "yz");
    EXPECT_EQ(d[3], nullptr);
    EXPECT_EQ(pl_strs_find(d, 3, "yz"), 2);
    EXPECT_EQ(pl_strs_find(d, 2, "yz"), -1);
    pl_strv_free(d);
    EXPECT_EQ(pl_strv_dup(nullptr), nullptr);
    EXPECT_EQ(pl_strv_new(nullptr), nullptr);

    // Running out of memory at any one allocation frees what was built.
    auto each_failure = [](auto make) {
        for (uint64_t n = 1;; n++) {
            pl_strv r;
            {
                alloc_fail nomem(n, true);
                r = make();
            }
            if (r != nullptr) {
                pl_strv_free(r);
                return n; // the first call that needed no failed allocation
            }
        }
    };
    EXPECT_EQ(each_failure([] { return pl_strv_new("a", "b", "c", nullptr); }), 5u);
    EXPECT_EQ(each_failure([&] { return pl_strv_dup(v); }), 5u);
    EXPECT_EQ(each_failure([] { return pl_strv_alloc(3, 4); }), 5u);
    pl_strv_free(v);
}

TEST(pl_strv, path_best_match)
{
    struct {
        std::vector<const char *> list;
        const char *path;
        const char *want;
        int32_t depth;
    } cases[] = {
        {{"/a", "/a/b", "/a/b/c/d"}, "/a/b/c", "/a/b", 3},
        {{"/a/b", "/a"}, "/a/b/c", "/a/b", 3},
        // Not an ancestor: /a/x shares the letters of /a/xyz, not a component.
        {{"/a/x", "/a"}, "/a/xyz", "/a", 2},
        {{"/a/x"}, "/a/b/c", nullptr, 1},
        {{"/a", "/a/x"}, "/a/b/c", "/a", 2},
        {{"/"}, "/etc/passwd", "/", 1},
        {{"/", "/etc"}, "/etc/passwd", "/etc", 2},
        {{"/etc/"}, "/etc/passwd", "/etc/", 2},
        {{"/etc/passwd"}, "/etc/passwd", "/etc/passwd", 3},
        {{"/etc/pass"}, "/etc/passwd", nullptr, 1},
        {{"", "/x"}, "/y", nullptr, 1},
        {{}, "/y", nullptr, 1},
    };
    for (auto &c : cases) {
        int32_t depth = -9;
        const char *r =
            pl_path_best_match(c.list.data(), static_cast<uint32_t>(c.list.size()), c.path, &depth);
        if (c.want == nullptr) {
            EXPECT_EQ(r, nullptr) << c.path;
        } else {
            ASSERT_NE(r, nullptr) << c.path;
            EXPECT_STREQ(r, c.want) << c.path;
        }
        EXPECT_EQ(depth, c.depth) << c.path;
    }
    EXPECT_EQ(pl_path_best_match(nullptr, 3, "/a", nullptr), nullptr);
    // Equal depths: the first entry wins.
    const char *twice[] = {"/a", "/a/"};
    EXPECT_EQ(pl_path_best_match(twice, 2, "/a/b", nullptr), twice[0]);
}

// ---- orders against real peers -------------------------------------------------

namespace
{
std::vector<std::string> sorted_with(int32_t type, const std::vector<std::string> &lines,
                                     cmp_proc proc)
{
    std::vector<const char *> ptrs;
    for (const auto &l : lines)
        ptrs.push_back(l.c_str());
    struct adapt {
        static int32_t call(const void *a, const void *b, void *arg)
        {
            return reinterpret_cast<cmp_proc>(arg)(a, b);
        }
    };
    EXPECT_EQ(pl_qsort_r(type, ptrs.data(), static_cast<uint32_t>(ptrs.size()), sizeof(char *),
                         adapt::call, reinterpret_cast<void *>(proc)),
              0);
    return std::vector<std::string>(ptrs.begin(), ptrs.end());
}

std::string lower(std::string s)
{
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
} // namespace

TEST(pl_sort_peer, string_orders)
{
    temp_dir d;
    ASSERT_FALSE(d.path().empty());
    std::mt19937_64 rng(77);
    std::vector<std::string> lines;
    for (int i = 0; i < 5000; i++)
        lines.push_back(random_line(rng, 12, i % 2 == 0));
    for (int i = 0; i < 500; i++)
        lines.push_back(lines[rng() % lines.size()]); // duplicates
    for (int i = 0; i < 300; i++) {                   // case variants of each other
        std::string s = random_line(rng, 4, true);
        lines.push_back(s);
        lines.push_back(lower(s));
    }
    std::string input = join_lines(lines);
    auto asc = split_lines(run_peer(d, "LC_ALL=C sort", input));
    auto desc = split_lines(run_peer(d, "LC_ALL=C sort -r", input));
    auto icase = split_lines(run_peer(
        d,
        "python3 -c 'import sys; l=sys.stdin.buffer.read().split(b\"\\n\")[:-1]; "
        "sys.stdout.buffer.write(b\"\".join(x+b\"\\n\" for x in sorted(l, key=bytes.lower)))'",
        input));
    auto uniq_count = std::stoul(run_peer(d, "LC_ALL=C sort -u | wc -l", input));
    ASSERT_EQ(asc.size(), lines.size());
    ASSERT_EQ(icase.size(), lines.size());
    std::vector<std::string> icase_keys;
    for (auto &l : icase)
        icase_keys.push_back(lower(l));

    for (int32_t type : {1, 2, 3}) {
        EXPECT_EQ(sorted_with(type, lines, cmp_str_p), asc) << type;
        EXPECT_EQ(sorted_with(type, lines, cmp_str_p_desc), desc) << type;
        auto ic = sorted_with(type, lines, cmp_istr_p);
        for (auto &l : ic)
            l = lower(l);
        EXPECT_EQ(ic, icase_keys) << type;
    }
    // The stable sort keeps the input order of equal keys, as python does.
    EXPECT_EQ(sorted_with(3, lines, cmp_istr_p), icase);

    std::vector<const char *> ptrs;
    for (const auto &l : lines)
        ptrs.push_back(l.c_str());
    pl_qsort(ptrs.data(), static_cast<uint32_t>(ptrs.size()), sizeof(char *), cmp_str_p);
    EXPECT_EQ(pl_uniq(ptrs.data(), static_cast<uint32_t>(ptrs.size()), sizeof(char *), cmp_str_p),
              uniq_count);
}

TEST(pl_sort_peer, numeric_orders)
{
    temp_dir d;
    std::mt19937_64 rng(5);
    std::vector<int32_t> ints;
    std::string text;
    for (int i = 0; i < 20000; i++) {
        int32_t v = static_cast<int32_t>(rng());
        if (i % 7 == 0) v %= 100;
        ints.push_back(v);
        text += std::to_string(v) + "\n";
    }
    auto peer = split_lines(run_peer(d, "LC_ALL=C sort -n", text));
    std::vector<uint64_t> u64;
    std::string utext;
    for (int i = 0; i < 20000; i++) {
        uint64_t v = rng();
        if (i % 3 == 0) v |= 1ull << 63;
        u64.push_back(v);
        utext += std::to_string(v) + "\n";
    }
    auto upeer = split_lines(run_peer(d,
                                      "python3 -c 'import sys; print(\"\\n\".join(str(x) for x in "
                                      "sorted(int(l) for l in sys.stdin)))'",
                                      utext));
    for (int32_t type : {1, 2, 3}) {
        auto v = ints;
        struct adapt {
            static int32_t i32(const void *a, const void *b, void *) { return cmp_int_p(a, b); }
            static int32_t u(const void *a, const void *b, void *) { return cmp_u64_p(a, b); }
        };
        pl_qsort_r(type, v.data(), static_cast<uint32_t>(v.size()), 4, adapt::i32, nullptr);
        std::vector<std::string> got;
        for (auto x : v)
            got.push_back(std::to_string(x));
        EXPECT_EQ(got, peer) << type;

        auto w = u64;
        pl_qsort_r(type, w.data(), static_cast<uint32_t>(w.size()), 8, adapt::u, nullptr);
        std::vector<std::string> ugot;
        for (auto x : w)
            ugot.push_back(std::to_string(x));
        EXPECT_EQ(ugot, upeer) << type;
    }
}

TEST(pl_sort_peer, timsort_is_stable_like_sort_s)
{
    // Records "key<TAB>seq" sorted by key alone; keys from 1000 values so that
    // long merges and galloping happen.
    temp_dir d;
    std::mt19937_64 rng(11);
    std::vector<std::string> lines;
    for (int i = 0; i < 200000; i++)
        lines.push_back("k" + std::to_string(rng() % 1000) + "\t" + std::to_string(i));
    std::string input = join_lines(lines);
    auto want = run_peer(d, "LC_ALL=C sort -s -t \"$(printf '\\t')\" -k1,1", input);
    std::vector<const char *> ptrs;
    for (const auto &l : lines)
        ptrs.push_back(l.c_str());
    struct by_key {
        static int32_t cmp(const void *a, const void *b, void *)
        {
            const char *x = *static_cast<const char *const *>(a),
                       *y = *static_cast<const char *const *>(b);
            size_t lx = strcspn(x, "\t"), ly = strcspn(y, "\t");
            int r = memcmp(x, y, std::min(lx, ly));
            return r != 0 ? r : (lx > ly) - (lx < ly);
        }
    };
    ASSERT_EQ(pl_timsort(ptrs.data(), static_cast<uint32_t>(ptrs.size()), sizeof(char *),
                         by_key::cmp, nullptr),
              0);
    std::string got;
    for (auto p : ptrs)
        got += std::string(p) + "\n";
    EXPECT_TRUE(got == want);
}
