#include "libpal/comm/verr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"

TEST(verr_table, holds_259_unique_rows_in_order)
{
    size_t n = 0;
    std::set<int32_t> codes;
    while (verr_msg[n].msg) {
        codes.insert(verr_msg[n].code);
        ++n;
    }
    EXPECT_EQ(n, 259u);
    EXPECT_EQ(codes.size(), 259u);
    // The first and last rows and a few in between, by position.
    EXPECT_EQ(verr_msg[0].code, 0);
    EXPECT_STREQ(verr_msg[0].msg, "Success.");
    EXPECT_EQ(verr_msg[15].code, -18);
    EXPECT_EQ(verr_msg[158].code, 203);
    EXPECT_EQ(verr_msg[215].code, -400);
    EXPECT_EQ(verr_msg[258].code, -902);
    EXPECT_STREQ(verr_msg[258].msg, "An account is restricted in a certain way.");
}

// The names come from the same rows as the table: one name per row, in the
// table's order, each unique and in upper snake case.
TEST(verr_table, every_row_has_a_unique_name_in_table_order)
{
    struct named_row {
        const char *name;
        int32_t code;
        const char *text;
    };
    static const named_row rows[] = {
#define VERR_ROW(name, code, text) {#name, name, text},
#include "libpal/comm/verr_list.h"
#undef VERR_ROW
    };
    ASSERT_EQ(std::size(rows), 259u);
    std::set<std::string> names;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const named_row &r = rows[i];
        EXPECT_EQ(verr_msg[i].code, r.code) << r.name;
        EXPECT_STREQ(verr_msg[i].msg, r.text) << r.name;
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        std::string n = r.name;
        EXPECT_TRUE(n.rfind(r.code > 0 ? "VINF_" : "VERR_", 0) == 0) << n;
        EXPECT_EQ(n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos)
            << n;
    }
    EXPECT_EQ(verr_msg[std::size(rows)].msg, nullptr);

    // Names that were in use before every code had one keep their values.
    static_assert(VERR_SUCCESS == 0 && VERR_GENERAL_FAILURE == -1 && VERR_INVALID_PARAMETER == -2 &&
                  VERR_INVALID_MAGIC == -3 && VERR_INVALID_HANDLE == -4 && VERR_NO_MEMORY == -8 &&
                  VERR_NOT_IMPLEMENTED == -12 && VERR_CANCELLED == -14 &&
                  VERR_NOT_SUPPORTED == -37 && VERR_ACCESS_DENIED == -38 &&
                  VERR_INTERRUPTED == -39 && VERR_TIMEOUT == -40 && VERR_BUFFER_OVERFLOW == -41 &&
                  VERR_TOO_MUCH_DATA == -42 && VERR_TRY_AGAIN == -52 &&
                  VERR_FILE_NOT_FOUND == -102 && VERR_PATH_NOT_FOUND == -103 &&
                  VERR_ALREADY_EXISTS == -105 && VERR_EOF == -110 && VERR_IO_ERROR == -250);
    static_assert(VERR_PERMISSION_DENIED == -10 && VERR_WRITE_PROTECT == -113 &&
                  VERR_INVALID_FILE_HEAD == -147 && VINF_DIR_READ_NO_EXTRA_DATA == 203 &&
                  VERR_ACCOUNT_RESTRICTED == -902);
}

// FNV-1a over "code|text\n" of every row in order: any changed text, code
// or order shows here (the texts travel to clients).
TEST(verr_table, whole_table_fingerprint)
{
    uint64_t h = 0xcbf29ce484222325ull;
    auto feed = [&h](const std::string &s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    };
    for (const verr_msg_row *r = verr_msg; r->msg; ++r)
        feed(std::to_string(r->code) + "|" + r->msg + "\n");
    EXPECT_EQ(h, 0xd4ab2f391a634d92ull);
}

TEST(verr_table, texts_are_exact)
{
    struct {
        int32_t code;
        const char *text;
    } rows[] = {
        {0, "Success."},
        {-1, "General failure - DON'T USE THIS!!!."},
        {-40, "Timeout."},
        {-56, "The number begin converted (string) contained no digits."},
        {-66, "Get an out of memory condition trying to allocate a code point array."},
        {-102, "File not found."},
        {-122, "The type of media was not recognized. Not formatted?."},
        {-144, "A path is not relative (start with root), expected an relative path."},
        {-148, "Invalid file baby data."},
        {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
        {-233, "Internal error: Uninitialized status code. @remarks This is used by value "
               "elsewhere."},
        {-438, "Attempted socket operation with a non-socket handle. (This includes closed "
               "handles.)."},
        {-460, "Too many references: can't splice."},
        {-619, "Code signing error."},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(verr2str(r.code), r.text) << r.code;
}

TEST(verr_table, unknown_code_gives_invalid_and_logs)
{
    log_capture cap;
    for (int32_t code : {-15, 1, -94, -903, INT32_MIN})
        EXPECT_STREQ(verr2str(code), "Invalid error code") << code;
    EXPECT_TRUE(cap.contains("Invalid errno=-15 (0xfffffff1)"));
}

TEST(errp, set_reset_and_str)
{
    errp e;
    errp_reset(&e);
    EXPECT_EQ(e.code, VERR_SUCCESS);
    EXPECT_EQ(e.file, nullptr);
    EXPECT_STREQ(errp_str(&e), "Success.");

    ERRP_SET(&e, VERR_TIMEOUT, "wait %d ms", 50);
    EXPECT_EQ(e.code, VERR_TIMEOUT);
    EXPECT_STREQ(e.func, "TestBody");
    EXPECT_NE(strstr(e.file, "verr_test.cpp"), nullptr);
    EXPECT_STREQ(errp_str(&e), "wait 50 ms");

    errp_set(&e, "f.cpp", 7, "fn", VERR_TIMEOUT, nullptr);
    EXPECT_STREQ(e.msg, "");
    EXPECT_STREQ(errp_str(&e), "Timeout.");

    // A NULL record is ignored.
    errp_set(nullptr, "f.cpp", 1, "fn", VERR_INVALID_PARAMETER, "x");
    errp_set_msg(nullptr, "f.cpp", 1, "fn", VERR_INVALID_PARAMETER, "d", "x");

    // A long message is cut, never overflows.
    std::string big(5000, 'a');
    ERRP_SET(&e, VERR_INVALID_PARAMETER, "%s", big.c_str());
    EXPECT_EQ(strlen(e.msg), ERRP_MSG_SIZE - 1);
}

TEST(errp, set_msg_joins_with_one_blank_and_keeps_message_when_detail_is_long)
{
    errp e;
    ERRP_SET_MSG(&e, VERR_GENERAL_FAILURE, "child output", "run %s failed", "ls");
    EXPECT_STREQ(e.msg, "run ls failed child output");
    ERRP_SET_MSG(&e, VERR_GENERAL_FAILURE, "child output", "run failed: ");
    EXPECT_STREQ(e.msg, "run failed: child output");
    ERRP_SET_MSG(&e, VERR_GENERAL_FAILURE, "child output", "%s", "");
    EXPECT_STREQ(e.msg, " child output");

    // A detail larger than the record is cut; the message stays.
    std::string detail(6000, 'd');
    ERRP_SET_MSG(&e, VERR_GENERAL_FAILURE, detail.c_str(), "cmd failed");
    EXPECT_EQ(strlen(e.msg), ERRP_MSG_SIZE - 1);
    EXPECT_EQ(std::string(e.msg, 11), "cmd failed ");
    EXPECT_EQ(e.msg[11], 'd');
}

TEST(errp, copy_from)
{
    errp a, b;
    ERRP_SET(&a, VERR_FILE_NOT_FOUND, "no %s", "file");
    errp_reset(&b);
    errp_copy_from(&b, &a);
    EXPECT_EQ(b.code, VERR_FILE_NOT_FOUND);
    EXPECT_EQ(b.line, a.line);
    EXPECT_EQ(b.file, a.file);
    EXPECT_EQ(b.func, a.func);
    EXPECT_STREQ(b.msg, "no file");
    errp_copy_from(&a, &a);
    EXPECT_STREQ(a.msg, "no file");
    EXPECT_EQ(a.code, VERR_FILE_NOT_FOUND);
}

TEST(errp, dump_long_and_short_forms)
{
    char buf[256];
    errp e;
    errp_set(&e, "src/a.cpp", 42, "do_it", VERR_TIMEOUT, nullptr);
    EXPECT_EQ(errp_dump(&e, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "emsg=[Timeout.] eno=-40, at src/a.cpp:42 do_it()]\n");

    errp_set(&e, nullptr, 0, nullptr, VERR_INVALID_PARAMETER, "bad %s", "arg");
    errp_dump(&e, buf, sizeof(buf));
    EXPECT_STREQ(buf, "emsg=[bad arg] eno=-2");
    // File without function: the short form too.
    errp_set(&e, "src/a.cpp", 1, nullptr, VERR_INVALID_PARAMETER, "bad");
    errp_dump(&e, buf, sizeof(buf));
    EXPECT_STREQ(buf, "emsg=[bad] eno=-2");

    // Too small a buffer leaves it empty.
    char small[8];
    errp_dump(&e, small, sizeof(small));
    EXPECT_STREQ(small, "");
}

// The C library's texts, as python3 reports them through os.strerror.
static std::vector<std::string> python_strerror(int last)
{
    std::string cmd = "python3 -c 'import os\nfor i in range(1, " + std::to_string(last + 1) +
                      "): print(os.strerror(i))'";
    std::vector<std::string> out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        out.push_back(s);
    }
    pclose(f);
    return out;
}

TEST(os_errno, texts_agree_with_python_strerror)
{
    auto expected = python_strerror(133);
    ASSERT_EQ(expected.size(), 133u) << "python3 is needed for this test";
    char buf[256];
    for (int eno = 1; eno <= 133; ++eno) {
        EXPECT_EQ(std::string(os_errno_str(eno, buf, sizeof(buf))), expected[eno - 1]) << eno;
        EXPECT_EQ(std::string(os_strerror(eno)), expected[eno - 1]) << eno;
    }
}

TEST(os_errno, zero_small_buffer_and_last)
{
    char buf[64];
    EXPECT_STREQ(os_errno_str(0, buf, sizeof(buf)), "ok");
    EXPECT_STREQ(os_strerror(0), "ok");
    char small[4];
    os_errno_str(ENOENT, small, sizeof(small));
    EXPECT_STREQ(small, "No"); // "No " cut to fit, then trimmed
    char two[2];
    EXPECT_STREQ(os_errno_str(ENOENT, two, sizeof(two)), "N");

    errno = EACCES;
    EXPECT_STREQ(os_strerror_last(), strerror(EACCES));
    EXPECT_STREQ(os_strerror_last2(), strerror(EACCES));
    EXPECT_STREQ(os_strerror_last3(), strerror(EACCES));
    errno = 0;
    EXPECT_STREQ(os_strerror_last(), "ok");
}

TEST(os_errno, set_verr_sets_errno_from_status)
{
    errno = 0;
    os_set_verr(VERR_FILE_NOT_FOUND);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_set_verr2(VERR_TIMEOUT), ETIMEDOUT);
    EXPECT_EQ(errno, ETIMEDOUT);
    errno = 5;
    EXPECT_EQ(os_verr_to_errno(VERR_INVALID_PARAMETER), EINVAL);
    EXPECT_EQ(errno, 5);
    os_noop();
}
