#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "lib/libpal/basic/sort_test_util.h"
#include "libpal/basic/pl_sort.h"
#include "libpal/memory/mem_buf.h"

using namespace cont_test;
using list = std::vector<std::string>;

namespace
{

list items(const str_vector &v)
{
    list out;
    for (uint32_t i = 0; i < v.count; i++)
        out.push_back(v.items[i] ? v.items[i] : "(null)");
    return out;
}

list items(const str_array *a)
{
    list out;
    for (uint32_t i = 0; i < a->count; i++)
        out.push_back(a->items[i] ? a->items[i] : "(null)");
    return out;
}

bool null_slot(const str_vector &v)
{
    return v.count < v.capacity && v.items[v.count] == nullptr;
}

} // namespace

// ---- splitting at separator chars --------------------------------------------

TEST(str_vector_split, cases)
{
    const struct {
        const char *text, *seps;
        uint32_t max, mode;
        list want;
    } rows[] = {
        {"a,,b", ",", 0, 0, {"a", "", "b"}},
        {"a,,b", ",", 0, STR_VEC_SKIP_EMPTY, {"a", "b"}},
        {"a,", ",", 0, 0, {"a", ""}},
        {"", ",", 0, 0, {""}},
        {"", ",", 0, STR_VEC_SKIP_EMPTY, {}},
        {"k=v=w", "=", 2, 0, {"k", "v=w"}},
        {"k", "=", 2, 0, {"k"}},
        {"k=v=w", "=", 1, 0, {"k=v=w"}},
        {"k=", "=", 2, 0, {"k", ""}},
        {"a b\tc", " \t", 0, 0, {"a", "b", "c"}},
        {"a,b;c", ",;", 3, 0, {"a", "b", "c"}},
        {"a,b;c,d", ",;", 3, 0, {"a", "b", "c,d"}},
        {"x,y,x,z", ",", 0, STR_VEC_UNIQUE, {"x", "y", "z"}},
    };
    for (const auto &r : rows) {
        for (bool inplace : {false, true}) {
            str_vector v;
            str_vector_init(&v, r.mode);
            std::string buf = r.text;
            if (inplace) {
                ASSERT_EQ(str_vector_split_inplace_max(buf.data(), r.seps, r.max, &v), 0);
            } else {
                ASSERT_EQ(str_vector_split_max(r.text, r.seps, r.max, &v), 0);
            }
            EXPECT_EQ(items(v), r.want) << r.text << " max " << r.max << " inplace " << inplace;
            EXPECT_TRUE(null_slot(v));
            if (inplace && !r.want.empty() && !(r.mode & STR_VEC_OWN)) {
                EXPECT_EQ(v.items[0], buf.data()); // items point into the caller's text
            }
            str_vector_exit(&v);
        }
    }
}

TEST(str_vector_split, matches_python_re_split)
{
    // Random texts over a small alphabet, random separator sets and limits,
    // against re.split('[' + re.escape(seps) + ']', text, maxsplit=max-1).
    temp_dir d;
    std::mt19937_64 rng(2024);
    const std::string alphabet = "ab,;=. -";
    struct job {
        std::string text, seps;
        uint32_t max;
    };
    std::vector<job> jobs;
    std::string input;
    for (int i = 0; i < 3000; i++) {
        job j;
        size_t len = rng() % 14;
        for (size_t k = 0; k < len; k++)
            j.text += alphabet[rng() % alphabet.size()];
        size_t ns = 1 + rng() % 3;
        for (size_t k = 0; k < ns; k++)
            j.seps += alphabet[2 + rng() % (alphabet.size() - 2)];
        j.max = static_cast<uint32_t>(rng() % 5);
        jobs.push_back(j);
        input += j.seps + "\x1e" + j.text + "\x1e" + std::to_string(j.max) + "\n";
    }
    std::string py = "import re,sys\n"
                     "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                     "    seps, text, mx = line.split('\\x1e')\n"
                     "    mx = int(mx)\n"
                     "    # maxsplit=0 means no limit to python; one item is the whole text\n"
                     "    parts = [text] if mx == 1 else re.split('[' + re.escape(seps) + ']', "
                     "text, maxsplit=max(mx - 1, 0))\n"
                     "    print('\\x1f'.join([str(len(parts))] + parts))\n";
    write_file(d.path() + "/split.py", py);
    auto out = split_lines(run_peer(d, "python3 '" + d.path() + "/split.py'", input));
    ASSERT_EQ(out.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
        list want;
        size_t pos = 0;
        std::string line = out[i] + "\x1f";
        while ((pos = line.find('\x1f')) != std::string::npos) {
            want.push_back(line.substr(0, pos));
            line.erase(0, pos + 1);
        }
        ASSERT_EQ(std::to_string(want.size() - 1), want[0]);
        want.erase(want.begin());
        list want_nonempty;
        for (auto &w : want)
            if (!w.empty()) want_nonempty.push_back(w);
        str_vector v, e;
        str_vector_init(&v, 0);
        str_vector_init(&e, STR_VEC_SKIP_EMPTY);
        ASSERT_EQ(str_vector_split_max(jobs[i].text.c_str(), jobs[i].seps.c_str(), jobs[i].max, &v),
                  0);
        ASSERT_EQ(str_vector_split_max(jobs[i].text.c_str(), jobs[i].seps.c_str(), jobs[i].max, &e),
                  0);
        EXPECT_EQ(items(v), want) << "[" << jobs[i].text << "] seps [" << jobs[i].seps << "] max "
                                  << jobs[i].max;
        EXPECT_EQ(items(e), want_nonempty) << "[" << jobs[i].text << "]";
        EXPECT_TRUE(null_slot(v));
        if (jobs[i].max == 0) {
            pl_strv s = pl_strv_split(jobs[i].text.c_str(), jobs[i].seps.c_str());
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(pl_strv_count(s), static_cast<int32_t>(want.size()));
            for (size_t k = 0; k < want.size(); k++)
                EXPECT_EQ(s[k], want[k]);
            pl_strv_free(s);
        }
        str_vector_exit(&v);
        str_vector_exit(&e);
    }
}

TEST(str_vector_split, splitting_again_releases_and_may_use_own_text)
{
    // Owned copies of an earlier split are released (the leak check of the
    // sanitizer build sees any that are not).
    str_vector v;
    str_vector_init(&v, STR_VEC_OWN);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(str_vector_split("one,two,three,four", ",", &v), 0);
    EXPECT_EQ(items(v), (list{"one", "two", "three", "four"}));
    ASSERT_EQ(str_split_escape("'a|b'|c", "|", "'", &v), 0);
    ASSERT_EQ(str_split_escape("'a|b'|c", "|", "'", &v), 0);
    EXPECT_EQ(items(v), (list{"a|b", "c"}));

    // The text to split may be an item of the same vector.
    ASSERT_EQ(str_vector_split("x;y,z;w", ",", &v), 0);
    ASSERT_EQ(str_vector_split(v.items[1], ";", &v), 0);
    EXPECT_EQ(items(v), (list{"z", "w"}));
    ASSERT_EQ(str_split_escape(v.items[0], ";", nullptr, &v), 0);
    EXPECT_EQ(items(v), (list{"z"}));
    ASSERT_EQ(str_vector_split("p;q,r", ",", &v), 0);
    ASSERT_EQ(str_vector_split_inplace(v.items[0], ";", &v), 0);
    EXPECT_EQ(items(v), (list{"p", "q"}));
    str_vector_exit(&v);

    // Without ownership the items point into the text copy, which the next
    // split may overwrite even when it names that very copy.
    str_vector n;
    str_vector_init(&n, 0);
    ASSERT_EQ(str_vector_split("long,text,here", ",", &n), 0);
    ASSERT_EQ(str_vector_split(n.items[1], "x", &n), 0);
    EXPECT_EQ(items(n), (list{"te", "t"}));
    str_vector_exit(&n);
}

TEST(str_vector_split, out_of_memory)
{
    // Whatever allocation fails, the call reports -1 or succeeds whole, and
    // the vector stays usable.
    for (uint64_t at = 1; at <= 8; at++) {
        str_vector v;
        str_vector_init(&v, STR_VEC_OWN);
        int32_t rc;
        {
            alloc_fail nomem(at, true);
            rc = str_vector_split("a,b,c", ",", &v);
        }
        if (rc == 0) {
            EXPECT_EQ(items(v), (list{"a", "b", "c"})) << at;
        } else {
            EXPECT_EQ(rc, -1);
        }
        ASSERT_EQ(str_vector_split("d,e", ",", &v), 0);
        EXPECT_EQ(items(v), (list{"d", "e"}));
        str_vector_exit(&v);
    }
    {
        alloc_fail nomem(1);
        EXPECT_EQ(pl_strv_split("a,b", ","), nullptr);
    }
    str_vector v;
    str_vector_init(&v, STR_VEC_OWN);
    ASSERT_EQ(str_vector_push_back(&v, "kept"), 0);
    {
        alloc_fail nomem(1);
        EXPECT_EQ(str_vector_push_back(&v, "lost"), -1);
    }
    EXPECT_EQ(items(v), (list{"kept"}));
    str_vector_exit(&v);
}

// ---- quote-aware splitting -----------------------------------------------------

TEST(str_split_escape, pipeline_lines)
{
    const struct {
        const char *text;
        const char *quotes;
        list want;
    } rows[] = {
        {"ls | grep \"a|b\"", "\"'", {"ls ", " grep \"a|b\""}},
        {"'a|b'|c", "\"'", {"a|b", "c"}},
        {"echo \"it's\"", "\"'", {"echo \"it's\""}},
        // The apostrophe is plain text inside double quotes.
        {"echo \"a'b|c'd\"", "\"'", {"echo \"a'b|c'd\""}},
        {"echo 'say \"hi|there\"' | wc", "\"'", {"echo 'say \"hi|there\"' ", " wc"}},
        // An empty quoted part closes at once.
        {"\"\" | x", "\"'", {"\"\" ", " x"}},
        {"\"a|b\"|\"\"", "\"'", {"a|b", ""}},
        {"a||b", "\"'", {"a", "", "b"}},
        {"a|\"b\"|", "\"'", {"a", "b"}}, // quote path: an empty last item is dropped
        {"a|b|", "\"'", {"a", "b", ""}}, // no quote in the text: plain split
        {"a|b|", nullptr, {"a", "b", ""}},
        {"\"x\"", "\"'", {"x"}},
    };
    for (const auto &r : rows) {
        str_vector v;
        str_vector_init(&v, 0);
        ASSERT_EQ(str_split_escape(r.text, "|", r.quotes, &v), 0) << r.text;
        EXPECT_EQ(items(v), r.want) << r.text;
        EXPECT_TRUE(null_slot(v));
        str_vector_exit(&v);
    }
}

TEST(str_split_escape, unterminated_quotes_are_refused)
{
    for (const char *text : {"x\"y", "a | 'b", "\"it's", "'a\"|\"b'\""}) {
        str_vector v;
        str_vector_init(&v, STR_VEC_OWN | STR_VEC_SKIP_EMPTY);
        ASSERT_EQ(str_vector_split("old,items", ",", &v), 0);
        log_capture cap;
        EXPECT_EQ(str_split_escape(text, "|", "\"'", &v), -1) << text;
        EXPECT_TRUE(cap.contains("syntax error\n")) << text;
        EXPECT_EQ(v.count, 0u);
        str_vector_exit(&v);
    }
}

// ---- lists of NUL-terminated strings ---------------------------------------------

TEST(str_vector_load_zz, bounded_and_unbounded)
{
    const char list_zz[] = "alpha\0beta\0\0gamma\0";
    str_vector v;
    str_vector_init(&v, 0);
    ASSERT_EQ(str_vector_load_zz(list_zz, UINT32_MAX, &v), 0); // up to the empty string
    EXPECT_EQ(items(v), (list{"alpha", "beta"}));
    EXPECT_EQ(v.items[0], list_zz);
    EXPECT_TRUE(null_slot(v));
    str_vector_exit(&v);

    const char packed[] = {'a', 0, 'b', 'c', 0, 'd', 'e'}; // the last string has no NUL
    struct {
        uint32_t size;
        int32_t rc;
        list want;
    } rows[] = {
        {2, 0, {"a"}}, {5, 0, {"a", "bc"}}, {7, -1, {"a", "bc"}}, {4, -1, {"a"}}, {0, 0, {}}};
    for (auto &r : rows) {
        for (uint32_t mode : {0u, uint32_t(STR_VEC_OWN)}) {
            str_vector w;
            str_vector_init(&w, mode);
            EXPECT_EQ(str_vector_load_zz(packed, r.size, &w), r.rc) << r.size;
            EXPECT_EQ(items(w), r.want) << r.size;
            EXPECT_TRUE(null_slot(w));
            str_vector_exit(&w);
        }
    }
}

// ---- searching, removing and sorting --------------------------------------------

TEST(str_vector, find_remove_sort)
{
    str_vector v;
    str_vector_init(&v, STR_VEC_OWN);
    for (const char *s : {"b", "A", "a", "b", "c", "B"})
        ASSERT_EQ(str_vector_push_back(&v, s), 0);
    EXPECT_EQ(str_vector_find(&v, "a"), 2);
    EXPECT_EQ(str_vector_find(&v, "B"), 5);
    EXPECT_EQ(str_vector_find_nocase(&v, "B"), 0);
    EXPECT_EQ(str_vector_find(&v, "z"), -1);
    EXPECT_EQ(str_vector_remove(&v, "z"), -1);
    EXPECT_EQ(v.count, 6u);
    EXPECT_EQ(str_vector_remove(&v, v.items[0]), 0); // "b", named by one of the removed items
    EXPECT_EQ(items(v), (list{"A", "a", "c", "B"}));
    EXPECT_EQ(v.items[v.count], nullptr);
    ASSERT_EQ(str_vector_sort(&v), 0);
    EXPECT_EQ(items(v), (list{"A", "B", "a", "c"}));
    str_vector_exit(&v);

    str_vector n;
    str_vector_init(&n, STR_VEC_OWN | STR_VEC_NOCASE);
    for (const char *s : {"b", "A", "a", "b", "c", "B"})
        ASSERT_EQ(str_vector_push_back(&n, s), 0);
    EXPECT_EQ(str_vector_find(&n, "B"), 0);
    EXPECT_EQ(str_vector_remove(&n, "B"), 0);
    EXPECT_EQ(items(n), (list{"A", "a", "c"}));
    ASSERT_EQ(str_vector_sort(&n), 0);
    EXPECT_EQ(n.items[2], std::string("c"));
    str_vector_exit(&n);

    str_vector u;
    str_vector_init(&u, 0x201);
    for (const char *s : {"a", "b", "a"})
        ASSERT_EQ(str_vector_push_back(&u, s), 0);
    EXPECT_EQ(items(u), (list{"a", "b"}));
    str_vector_exit(&u);

    // By address, and by records keyed by their first word.
    static const char *texts[] = {"zz", "aa"};
    str_vector p;
    str_vector_init(&p, 0x20);
    const char *hi = texts[0] < texts[1] ? texts[1] : texts[0];
    str_vector_push_back(&p, hi);
    str_vector_push_back(&p, hi == texts[0] ? texts[1] : texts[0]);
    ASSERT_EQ(str_vector_sort(&p), 0);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p.items[0]), reinterpret_cast<uintptr_t>(p.items[1]));
    str_vector_exit(&p);
    struct rec {
        const char *key;
        int v;
    } r1{"m", 1}, r2{"c", 2};
    str_vector k;
    str_vector_init(&k, 0x40);
    str_vector_push_back(&k, reinterpret_cast<const char *>(&r1));
    str_vector_push_back(&k, reinterpret_cast<const char *>(&r2));
    ASSERT_EQ(str_vector_sort(&k), 0);
    EXPECT_EQ(reinterpret_cast<rec *>(k.items[0])->v, 2);
    str_vector_exit(&k);
}

TEST(str_vector, sort_uniq_counts_like_sort_u)
{
    str_vector v;
    str_vector_init(&v, STR_VEC_OWN);
    for (const char *s : {"b", "a", "b", "a"})
        str_vector_push_back(&v, s);
    ASSERT_EQ(str_vector_sort_uniq(&v), 0);
    EXPECT_EQ(items(v), (list{"a", "b"})); // the duplicate copies are released
    EXPECT_EQ(v.items[2], nullptr);
    EXPECT_EQ(v.items[3], nullptr);
    str_vector_exit(&v);

    temp_dir d;
    std::mt19937_64 rng(3);
    std::vector<std::string> lines;
    for (int i = 0; i < 4000; i++)
        lines.push_back(random_line(rng, 3, true));
    auto peer = std::stoul(run_peer(d, "LC_ALL=C sort -u | wc -l", join_lines(lines)));
    str_vector w;
    str_vector_init(&w, STR_VEC_OWN);
    str_array *a = str_array_new(0, STR_VEC_OWN);
    for (const auto &l : lines) {
        str_vector_push_back(&w, l.c_str());
        str_array_push(a, l.c_str());
    }
    ASSERT_EQ(str_vector_sort_uniq(&w), 0);
    EXPECT_EQ(w.count, peer);
    EXPECT_TRUE(std::is_sorted(w.items, w.items + w.count,
                               [](const char *x, const char *y) { return strcmp(x, y) < 0; }));
    ASSERT_EQ(str_array_sort_uniq(a), 0);
    EXPECT_EQ(a->count, peer);
    EXPECT_EQ(items(a), items(w));
    str_array_free(a);
    str_vector_exit(&w);
}

TEST(str_vector, clear_dump_and_copies)
{
    str_vector v;
    str_vector_init(&v, STR_VEC_OWN);
    str_vector_split("a,b", ",", &v);
    str_vector_push_back(&v, "c");
    {
        log_capture cap;
        str_vector_dump(&v);
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_NE(lines[0].text.find("str_array: count=3 alloc=64 mode=0x1"), std::string::npos);
        EXPECT_EQ(lines[0].level, LOG_LV_INFO);
        EXPECT_NE(lines[3].text.find("  [2] c"), std::string::npos);
    }
    char **s = str_vector_to_strv(&v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(pl_strv_count(s), 3);
    EXPECT_NE(s[0], v.items[0]);
    EXPECT_STREQ(s[2], "c");
    pl_strv_free(s);
    for (uint64_t at : {1u, 3u}) {
        alloc_fail nomem(at, true);
        EXPECT_EQ(str_vector_to_strv(&v), nullptr);
    }
    uint32_t cap = v.capacity;
    str_vector_clear(&v);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.capacity, cap);
    EXPECT_EQ(v.text, nullptr);
    EXPECT_EQ(v.items[0], nullptr);
    str_vector_exit(&v);
}

// ---- str_array -------------------------------------------------------------------

TEST(str_array, push_sort_split_dump)
{
    str_array *a = str_array_new(2, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->items[2], nullptr); // one spare slot behind the capacity
    const char *words[] = {"pear", "apple", "fig", "apple"};
    for (const char *w : words)
        ASSERT_EQ(str_array_push(a, w), 0);
    EXPECT_EQ(a->capacity, 8u);       // grown by four
    EXPECT_EQ(a->items[1], words[1]); // not owned: the pointers themselves
    ASSERT_EQ(str_array_sort(a), 0);
    EXPECT_EQ(items(a), (list{"apple", "apple", "fig", "pear"}));
    ASSERT_EQ(str_array_sort_uniq(a), 0);
    EXPECT_EQ(items(a), (list{"apple", "fig", "pear"}));
    str_array_truncate(a, 1);
    EXPECT_EQ(items(a), (list{"apple"}));
    EXPECT_EQ(a->items[1], nullptr);
    str_array_truncate(a, 5);
    EXPECT_EQ(a->count, 1u);
    ASSERT_EQ(str_array_push(a, nullptr), 0);
    {
        log_capture cap;
        str_array_dump(a);
        EXPECT_TRUE(cap.contains("str_array: count=2 alloc=8 mode=0x0"));
        EXPECT_TRUE(cap.contains("  [1] (null)"));
        str_array_dump(nullptr);
        EXPECT_EQ(cap.lines().size(), 3u);
    }
    str_array_free(a);

    std::string text = "a,,b,";
    str_array *s = str_array_split(text.c_str(), ",");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(items(s), (list{"a", "", "b", ""}));
    EXPECT_EQ(s->mode, uint32_t(STR_VEC_OWN));
    EXPECT_EQ(text, "a,,b,");
    str_array_free(s);

    str_array *o = str_array_new(0, STR_VEC_OWN);
    ASSERT_EQ(str_array_push(o, "x"), 0);
    EXPECT_EQ(o->capacity, 64u);
    {
        alloc_fail nomem(1);
        EXPECT_EQ(str_array_push(o, "y"), -1);
        EXPECT_EQ(str_array_new(4, 0), nullptr);
        EXPECT_EQ(str_array_split("a,b", ","), nullptr);
    }
    EXPECT_EQ(items(o), (list{"x"}));
    str_array_free(o);
}

// ---- pipeline streams -------------------------------------------------------------

TEST(pipe_streams, reader_and_writer)
{
    char ten[10];
    memset(ten, 'x', sizeof ten);
    pipe_reader *r = pipe_reader_new(ten, 10);
    ASSERT_NE(r, nullptr);
    char buf[100];
    EXPECT_EQ(pipe_reader_read(r, buf, 4), 4);
    EXPECT_EQ(pipe_reader_read(r, buf, 100), 6);
    EXPECT_EQ(pipe_reader_read(r, buf, 100), 0);
    EXPECT_EQ(pipe_reader_free(r), 0);

    pipe_writer *w = pipe_writer_new();
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(pipe_writer_text(w), "");
    char *out = reinterpret_cast<char *>(1);
    EXPECT_EQ(pipe_writer_take(w, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(pipe_writer_write(w, "hello", 5), 5);
    EXPECT_STREQ(pipe_writer_text(w), "hello");
    EXPECT_EQ(pipe_writer_clear(w), 0);
    EXPECT_STREQ(pipe_writer_text(w), "");
    EXPECT_EQ(pipe_writer_write(w, "bye", 3), 3);
    EXPECT_EQ(pipe_writer_take(w, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "bye");
    os_free(out);
    EXPECT_STREQ(pipe_writer_text(w), "");
    EXPECT_EQ(pipe_writer_write(w, "again", 5), 5); // usable after a take
    EXPECT_STREQ(pipe_writer_text(w), "again");
    EXPECT_EQ(pipe_writer_free(w), 0);

    {
        alloc_fail nomem(1);
        EXPECT_EQ(pipe_writer_new(), nullptr);
        EXPECT_EQ(pipe_reader_new("a", 1), nullptr);
    }
    {
        alloc_fail nomem(2);
        EXPECT_EQ(pipe_writer_new(), nullptr);
    }
}

namespace
{
// Stages of a test pipeline: each reads its whole input in odd-sized chunks.
std::string read_all(pipe_reader *r)
{
    std::string s;
    char chunk[333];
    int32_t n;
    while ((n = pipe_reader_read(r, chunk, sizeof chunk)) > 0)
        s.append(chunk, static_cast<size_t>(n));
    return s;
}
void write_all(pipe_writer *w, const std::string &s)
{
    for (size_t pos = 0; pos < s.size(); pos += 1000) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, s.size() - pos));
        ASSERT_EQ(pipe_writer_write(w, s.data() + pos, n), static_cast<int32_t>(n));
    }
}
} // namespace

TEST(pipe_streams, three_stage_pipeline)
{
    // The shell's way: split the line, feed each stage's output to the next.
    str_vector stages;
    str_vector_init(&stages, STR_VEC_SKIP_EMPTY);
    ASSERT_EQ(str_split_escape("gen 'a|b' | upper | \"rev|erse\"", "|", "\"'", &stages), 0);
    ASSERT_EQ(stages.count, 3u);

    std::mt19937_64 rng(9);
    std::string input(300000, '\0');
    for (auto &c : input)
        c = static_cast<char>(rng()); // NULs included
    pipe_reader *in = pipe_reader_new(input.data(), static_cast<uint32_t>(input.size()));
    pipe_writer *out = pipe_writer_new();
    pipe_writer *err = pipe_writer_new();
    ASSERT_TRUE(in && out && err);
    std::string want = input;
    for (uint32_t i = 0; i < stages.count; i++) {
        if (i > 0) {
            ASSERT_EQ(pipe_reader_load(in, out), 0);
            EXPECT_EQ(out->data, nullptr);
            pipe_writer_clear(err);
        }
        std::string data = read_all(in);
        ASSERT_EQ(data, want) << "stage " << i;
        if (i == 1)
            for (auto &c : data)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (i == 2) std::reverse(data.begin(), data.end());
        write_all(out, data);
        write_all(err, std::string(stages.items[i]));
        want = data;
    }
    char *result = nullptr, *errors = nullptr;
    uint32_t len = out->len;
    ASSERT_EQ(pipe_writer_take(out, &result), 0);
    ASSERT_EQ(pipe_writer_take(err, &errors), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(std::string(result, len), want);
    EXPECT_STREQ(errors, " \"rev|erse\"");
    os_free(result);
    os_free(errors);
    pipe_reader_free(in);
    pipe_writer_free(out);
    pipe_writer_free(err);
    str_vector_exit(&stages);
}
