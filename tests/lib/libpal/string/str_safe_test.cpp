#include "libpal/string/str_safe.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"

namespace
{

enum op_kind { COPY, COPY_N, CAT, CAT_N, CAT_CHR, PRINT, CAT_PRINT };

struct bounded_case {
    op_kind op;
    int32_t mode;
    size_t size;
    const char *init; // text in dst before the call
    const char *src;  // source, or the argument of "%s"
    size_t n;         // for the _n forms
    int32_t ret;
    const char *out;
    bool erange; // errno 34 set
};

int32_t run(const bounded_case &c, char *dst)
{
    const bool err = c.mode == STR_MODE_ERROR;
    switch (c.op) {
    case COPY:
        return err ? str_safecopy(dst, c.size, c.src) : str_safecopy_trunc(dst, c.size, c.src);
    case COPY_N:
        return err ? str_safecopy_n(dst, c.size, c.src, c.n)
                   : str_safecopy_imp(dst, c.size, c.src, ptrdiff_t(c.n), STR_MODE_TRUNC);
    case CAT:
        return err ? str_safecat(dst, c.size, c.src) : str_safecat_trunc(dst, c.size, c.src);
    case CAT_N:
        return err ? str_safecat_n(dst, c.size, c.src, c.n)
                   : str_safecat_imp(dst, c.size, c.src, ptrdiff_t(c.n), STR_MODE_TRUNC);
    case CAT_CHR:
        return str_safecat_chr(dst, c.size, c.src[0]);
    case PRINT:
        return err ? str_sprintf_s(dst, c.size, "%s", c.src)
                   : str_sprintf_s2(dst, c.size, "%s", c.src);
    case CAT_PRINT:
        return err ? strcat_printf(dst, c.size, "%s", c.src)
                   : strcat_printf2(dst, c.size, "%s", c.src);
    }
    return -99;
}

constexpr int32_t E = STR_MODE_ERROR, T = STR_MODE_TRUNC;

// Exact fit, one byte short, and a buffer with room for the terminator only.
const bounded_case cases[] = {
    {COPY, E, 4, "", "abc", 0, 0, "abc", false},
    {COPY, E, 3, "", "abc", 0, 34, "", true},
    {COPY, E, 1, "", "abc", 0, 34, "", true},
    {COPY, E, 1, "", "", 0, 0, "", false},
    {COPY, T, 4, "", "abc", 0, 0, "abc", false},
    {COPY, T, 3, "", "abc", 0, 0, "ab", false},
    {COPY, T, 1, "", "abc", 0, 0, "", false},
    {COPY_N, E, 3, "", "abcdef", 2, 0, "ab", false},
    {COPY_N, E, 2, "", "abcdef", 2, 34, "", true},
    {COPY_N, E, 1, "", "abcdef", 0, 0, "", false},
    {COPY_N, T, 2, "", "abcdef", 2, 0, "a", false},
    {CAT, E, 5, "ab", "cd", 0, 0, "abcd", false},
    {CAT, E, 4, "ab", "cd", 0, 34, "", true}, // the earlier "ab" goes too
    {CAT, E, 3, "ab", "", 0, 0, "ab", false},
    {CAT, E, 1, "", "x", 0, 34, "", true},
    {CAT, T, 5, "ab", "cd", 0, 0, "abcd", false},
    {CAT, T, 4, "ab", "cd", 0, 0, "abc", false},
    {CAT, T, 3, "ab", "cd", 0, 0, "ab", false},
    {CAT, T, 1, "", "x", 0, 0, "", false},
    {CAT_N, E, 5, "ab", "cdef", 2, 0, "abcd", false},
    {CAT_N, E, 4, "ab", "cdef", 2, 34, "", true},
    {CAT_N, T, 4, "ab", "cdef", 2, 0, "abc", false},
    {CAT_CHR, E, 4, "ab", "x", 0, 0, "abx", false},
    {CAT_CHR, E, 3, "ab", "x", 0, 34, "", true},
    {PRINT, E, 4, "", "abc", 0, 3, "abc", false},
    {PRINT, E, 3, "", "abc", 0, 3, "", false}, // the needed length, dst empty
    {PRINT, E, 1, "", "abc", 0, 3, "", false},
    {PRINT, E, 8, "", "0123456789", 0, 10, "", false},
    {PRINT, T, 4, "", "abc", 0, 3, "abc", false},
    {PRINT, T, 3, "", "abc", 0, 2, "ab", false},
    {PRINT, T, 1, "", "abc", 0, 0, "", false},
    {PRINT, T, 8, "", "0123456789", 0, 7, "0123456", false},
    {CAT_PRINT, E, 5, "ab", "cd", 0, 4, "abcd", false},
    {CAT_PRINT, E, 4, "ab", "cd", 0, -1, "ab", false}, // earlier text stays
    {CAT_PRINT, E, 3, "ab", "cd", 0, -1, "ab", false}, // already full
    {CAT_PRINT, T, 5, "ab", "cd", 0, 4, "abcd", false},
    {CAT_PRINT, T, 4, "ab", "cd", 0, 3, "abc", false},
    {CAT_PRINT, T, 3, "ab", "cd", 0, 2, "ab", false},
    {CAT_PRINT, T, 10, "abc", "01234567890123456789", 0, 9, "abc012345", false},
};

} // namespace

TEST(str_safe, copy_append_print_table)
{
    log_capture cap;
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("row " + std::to_string(row++));
        // A guard byte after the buffer must never be written.
        std::string mem(c.size + 1, '#');
        memcpy(mem.data(), c.init, strlen(c.init) + 1);
        errno = 0;
        int32_t ret = run(c, mem.data());
        int eno = errno;
        EXPECT_EQ(ret, c.ret);
        EXPECT_STREQ(mem.c_str(), c.out);
        EXPECT_EQ(eno, c.erange ? ERANGE : 0);
        EXPECT_EQ(mem[c.size], '#');
    }
}

TEST(str_safe, overflow_logs_sizes_not_the_source)
{
    log_capture cap;
    char buf[4];
    EXPECT_EQ(str_safecopy(buf, sizeof(buf), "secret-password"), 34);
    EXPECT_TRUE(cap.contains("buf_size=4 need_size=16"));
    strcpy(buf, "ab");
    EXPECT_EQ(str_safecat(buf, sizeof(buf), "cd"), 34);
    EXPECT_TRUE(cap.contains("buf_size=4 need_size=5"));
    for (const auto &l : cap.lines()) {
        EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("head="), std::string::npos) << l.text;
    }
    cap.clear();
    EXPECT_EQ(str_sprintf_s(buf, sizeof(buf), "v=%d", 1234), 6);
    EXPECT_TRUE(cap.contains("buf_size=4 need_size=7 fmt=[v=%d]"));
    // The truncating forms are silent.
    cap.clear();
    str_safecopy_trunc(buf, sizeof(buf), "abcdef");
    str_sprintf_s2(buf, sizeof(buf), "%s", "abcdef");
    EXPECT_TRUE(cap.lines().empty());
}

TEST(str_safe, same_pointer_len_and_overlap)
{
    char buf[8] = "abc";
    EXPECT_EQ(str_safecopy(buf, sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(str_safecat(buf, sizeof(buf), buf), 0);
    EXPECT_STREQ(buf, "abcabc");
    EXPECT_EQ(str_safecopy_len(buf, 5, "hello world"), 4u);
    EXPECT_STREQ(buf, "hell");
    // No terminator within size: append-print refuses without touching it.
    char full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strcat_printf(full, sizeof(full), "x"), -1);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
}

TEST(str_safe_death, programming_errors_stop_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[4] = "abc";
    EXPECT_DEATH(str_safecopy(nullptr, 4, "a"), "_Expr_val.*\\(dest\\) != NULL");
    EXPECT_DEATH(str_safecopy(buf, 0, "a"), "\\(size\\) > 0");
    EXPECT_DEATH(str_safecopy(buf, 4, nullptr), "\\(src\\) != NULL");
    EXPECT_DEATH(str_sprintf_s(buf, 0, "x"), "\\(dest\\) != NULL");
    char raw[4] = {'a', 'b', 'c', 'd'};
    EXPECT_DEATH(str_safecat(raw, sizeof(raw), "x"), "String is not null terminated");
}

TEST(safe_alloc, success_paths)
{
    auto *p = static_cast<uint8_t *>(safe_malloc(32));
    EXPECT_TRUE(mem_is_filled(p, 0, 32));
    p = static_cast<uint8_t *>(safe_realloc(p, 64));
    os_free(p);
    p = static_cast<uint8_t *>(safe_calloc(4, 8));
    EXPECT_TRUE(mem_is_filled(p, 0, 32));
    os_free(p);
    char *s = safe_strdup("xy");
    EXPECT_STREQ(s, "xy");
    os_free(s);
    EXPECT_EQ(safe_asprintf(&s, "%s%d", "n", 5), 2);
    EXPECT_STREQ(s, "n5");
    os_free(s);
}

TEST(safe_alloc_death, failure_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t huge = SIZE_MAX / 2;
    EXPECT_EXIT(safe_malloc(huge), testing::ExitedWithCode(1), "Failed to malloc .* Bailing out");
    EXPECT_EXIT(safe_calloc(huge, 4), testing::ExitedWithCode(1), "Bailing out");
    EXPECT_EXIT(safe_realloc(nullptr, huge), testing::ExitedWithCode(1), "Bailing out");
    EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1), "called with NULL");
    // Also once the log has shut down and drops the crit record.
    EXPECT_EXIT(
        {
            log2_exit(nullptr);
            safe_malloc(huge);
        },
        testing::ExitedWithCode(1), "");
}
