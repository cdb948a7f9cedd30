#include "libpal/string/str_buf.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"

namespace
{

// Allocation hooks for the tests: growth can be refused, and released
// blocks of buffer size are checked for left-over text.
bool refuse_growth = false;
int dirty_blocks = 0;

void *test_malloc(size_t n)
{
    if (refuse_growth && n > 4096) return nullptr;
    return malloc(n);
}

void *test_realloc(void *p, size_t n)
{
    if (refuse_growth && n > 4096) return nullptr;
    return realloc(p, n);
}

void test_free(void *p)
{
    size_t n = malloc_usable_size(p);
    if (n >= 4096) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; i++)
            if (b[i]) {
                dirty_blocks++;
                break;
            }
    }
    free(p);
}

struct hooks_guard {
    pl_mem_hooks_t saved = pl_mem_hooks;
    hooks_guard()
    {
        refuse_growth = false;
        dirty_blocks = 0;
        pl_malloc_init(test_malloc, test_realloc, test_free);
    }
    ~hooks_guard() { pl_malloc_init(saved.malloc, saved.realloc, saved.free); }
};

} // namespace

TEST(str_buf, growth_steps)
{
    str_buf *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 4096u);
    EXPECT_EQ(str_buf_data(b), nullptr);
    std::string chunk(4095, 'a');
    ASSERT_EQ(str_buf_append(b, chunk.data(), chunk.size()), 0);
    EXPECT_EQ(b->capacity, 4096u); // exactly the capacity with the NUL: no growth
    ASSERT_EQ(str_buf_add_chr(b, 'b'), 0);
    EXPECT_EQ(b->capacity, 16384u);
    const size_t steps[] = {65536, 131072, 262144};
    for (size_t want : steps) {
        std::string more(b->capacity - b->len, 'c'); // needs one byte more than there is
        ASSERT_EQ(str_buf_append(b, more.data(), more.size()), 0);
        EXPECT_EQ(b->capacity, want);
    }
    EXPECT_EQ(b->data[b->len], '\0');
    EXPECT_EQ(b->data[4095], 'b');
    // Bytes added by growth are zero.
    for (size_t i = b->len; i < b->capacity; i++)
        ASSERT_EQ(b->data[i], '\0');
    str_buf_free(b);
}

TEST(str_buf, failed_growth_leaves_the_buffer_unchanged)
{
    hooks_guard g;
    str_buf *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(str_buf_cat(b, "head"), 0);
    refuse_growth = true;
    std::string big(5000, 'x');
    EXPECT_EQ(str_buf_append(b, big.data(), big.size()), -1);
    EXPECT_EQ(str_buf_printf(b, "%s", big.c_str()), -1);
    EXPECT_EQ(b->len, 4u);
    EXPECT_EQ(b->capacity, 4096u);
    EXPECT_STREQ(b->data, "head");
    for (size_t i = b->len; i < b->capacity; i++)
        ASSERT_EQ(b->data[i], '\0') << i;
    // Sizes whose sum wraps are refused, not copied past the block.
    EXPECT_EQ(str_buf_append(b, big.data(), SIZE_MAX - 2), -1);
    EXPECT_EQ(str_buf_append(b, big.data(), size_t(UINT32_MAX) + 2), -1);
    EXPECT_EQ(b->len, 4u);
    refuse_growth = false;
    EXPECT_EQ(str_buf_printf(b, "%s", big.c_str()), 5000);
    EXPECT_EQ(b->len, 5004u);
    str_buf_free(b);
}

TEST(str_buf, printf_cat_and_chars)
{
    str_buf *b = str_buf_new();
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(str_buf_printf(b, "%s\t%" PRIu64 "\n", "name", uint64_t(i)),
                  int(6 + std::to_string(i).size()));
    std::string want;
    for (int i = 0; i < 2000; i++)
        want += "name\t" + std::to_string(i) + "\n";
    EXPECT_EQ(std::string(b->data, b->len), want);
    EXPECT_EQ(b->data[b->len], '\0');

    str_buf_clear(b);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(str_buf_data(b), nullptr);
    EXPECT_EQ(str_buf_add_chr_once(b, '\n'), 0);
    EXPECT_EQ(str_buf_add_chr_once(b, '\n'), 0);
    EXPECT_EQ(b->len, 1u);
    str_buf_cat(b, "a, b, ");
    str_buf_drop_tail(b, 2);
    EXPECT_STREQ(b->data, "\na, b");
    str_buf_del_last_chr(b);
    EXPECT_STREQ(b->data, "\na, ");
    str_buf_drop_tail(b, 70);
    EXPECT_EQ(b->len, 0u);
    str_buf_del_last_chr(b);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(str_buf_append(b, "x", 0), 0);
    EXPECT_EQ(str_buf_append(b, "a\0b", 3), 0); // NULs of its own
    EXPECT_EQ(b->len, 3u);
    str_buf_free(b);
}

TEST(str_buf, detach_and_replace)
{
    str_buf *b = str_buf_new();
    EXPECT_EQ(str_buf_detach(b), nullptr);
    b = str_buf_new();
    char *e = str_buf_detach_dup(b);
    EXPECT_STREQ(e, "");
    os_free(e);
    b = str_buf_new();
    str_buf_cat(b, "a\nb\n");
    EXPECT_EQ(str_buf_replace(b, "\n", "\r\n"), 0);
    EXPECT_STREQ(b->data, "a\r\nb\r\n");
    EXPECT_EQ(b->len, 6u);
    EXPECT_EQ(str_buf_replace(b, "\r\n", ""), 0);
    EXPECT_STREQ(b->data, "ab");
    EXPECT_EQ(str_buf_replace(b, "ab", ""), 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_STREQ(b->data, "");
    str_buf_cat(b, "keep");
    char *t = str_buf_detach(b);
    EXPECT_STREQ(t, "keep");
    os_free(t);
}

TEST(str_buf, secret_buffers_leave_no_text_behind)
{
    hooks_guard g;
    str_buf *b = str_buf_new_secret();
    ASSERT_NE(b, nullptr);
    std::string pw(3000, 'p');
    for (int i = 0; i < 40; i++) // grows through several blocks
        ASSERT_EQ(str_buf_cat(b, pw.c_str()), 0);
    str_buf_drop_tail(b, 100);
    str_buf_clear(b); // text past len stays in the block until the wipe
    str_buf_cat(b, "x");
    str_buf_free_wipe(b);
    EXPECT_EQ(dirty_blocks, 0);

    // A plain buffer wiped at the end: the whole capacity, not only len.
    str_buf *p = str_buf_new();
    str_buf_cat(p, "password");
    str_buf_clear(p);
    str_buf_free_wipe(p);
    EXPECT_EQ(dirty_blocks, 0);
}

TEST(str_buf, duration_texts)
{
    char buf[64];
    const struct {
        uint64_t v;
        const char *ms, *ns;
    } ints[] = {
        {0, "0 ms", "0 ns"},
        {999, "999 ms", "999 ns"},
        {1000, "1.000 s", "1.000 us"},
        {1500000, "1500.000 s", "1.500 ms"},
        {2000000000, "2000000.000 s", "2.000 s"},
        {UINT64_MAX, "N/A", "N/A"},
        {5000000000ull, "5000000.000 s", "5.000 s"},
    };
    for (const auto &r : ints) {
        EXPECT_STREQ(str_msec_text(r.v, buf, sizeof(buf)), r.ms) << r.v;
        EXPECT_STREQ(str_nsec_text(r.v, buf, sizeof(buf)), r.ns) << r.v;
    }
    const struct {
        double s;
        const char *words, *span;
    } secs[] = {
        {0.5, "0.500 second", "00:00.500"},
        {1.0, "1.000 second", "00:01.000"},
        {2.0, "2.000 seconds", "00:02.000"},
        {59.5, "59.500 seconds", "00:59.500"},
        {61, "1 minute", "01:01.000"},
        {3605, "1 hour 5.000 seconds", "01:00:05.000"},
        {3725.25, "1 hour 2 minutes", "01:02:05.250"},
        {90061.5, "1 day 1 hour 1 minute", "1_01:01:01.500"},
        {172800, "2 days 0.000 second", "2_00:00:00.000"},
    };
    for (const auto &r : secs) {
        EXPECT_STREQ(str_duration_text(r.s, buf, sizeof(buf)), r.words) << r.s;
        EXPECT_STREQ(str_time_span_text(r.s, buf, sizeof(buf)), r.span) << r.s;
    }
    EXPECT_STREQ(str_hours_text(25, buf, sizeof(buf)), "1 day 1 hour ");
    EXPECT_STREQ(str_hours_text(0, buf, sizeof(buf)), "0 hour ");
    EXPECT_STREQ(str_hours_text(8761, buf, sizeof(buf)), "1 year 1 hour ");
    EXPECT_STREQ(str_hours_text(8760 + 1440 + 48 + 2, buf, sizeof(buf)),
                 "1 year 2 months 2 days 2 hours ");
    // Out-of-range inputs still give a text.
    EXPECT_STREQ(str_duration_text(-61, buf, sizeof(buf)), "-1 minute");
    EXPECT_NE(str_time_span_text(1e300, buf, sizeof(buf))[0], '\0');
    log_capture cap;
    char small[4];
    EXPECT_STREQ(str_msec_text(1000, small, sizeof(small)), "");
    EXPECT_FALSE(cap.lines().empty());
}
