#include "libpal/string/str_quote.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/memory/mem.h"
#include "libpal/string/str_cmdline.h"
#include "lib/libpal/string/run_peer.h"

namespace {

using quote_fn = char *(*)(const char *, char *, size_t);

// The arguments after the first that the splitter reads from the line.
std::vector<std::string> split_rest(const std::string &line)
{
    int32_t n = 0;
    char **argv = str_cmdline_to_argv(line.c_str(), &n);
    std::vector<std::string> out;
    if (!argv) return out;
    for (int32_t i = 1; i + 1 < n; ++i)
        out.emplace_back(argv[i]);
    os_free(argv);
    return out;
}

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

std::string unhex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

} // namespace

TEST(str_quote, conditional_quoting)
{
    const struct {
        quote_fn fn;
        const char *in;
        const char *out;
    } rows[] = {
        {str_squote_arg, "", "''"},
        {str_squote_arg, nullptr, "''"},
        {str_squote_arg, "a b", "'a b'"},
        {str_squote_arg, "'a b'", "'a b'"}, // one quoted word stays as it is
        {str_squote_arg, "ab", "ab"},
        {str_squote_arg, "a\\b", "a\\b"},
        {str_squote_arg, "a;b", "'a;b'"},
        {str_squote_arg, "a\tb", "'a\tb'"},
        {str_dquote_arg, "a$b", "a$b"},
        {str_dquote_shell, "a$b", "\"a$b\""},
        {str_squote_shell, "50%", "'50%'"},
        // quote chars are escaped, and a text holding one is always quoted
        {str_dquote_arg, "it's", "\"it\\'s\""},
        {str_dquote_arg, "a\"b", "\"a\\\"b\""},
        {str_dquote_shell, "a\" -c /dev/nbd0 \"b.vmdk", "\"a\\\" -c /dev/nbd0 \\\"b.vmdk\""},
        {str_dquote_shell, "\"x", "\"\\\"x\""},       // opens with '"' but is no quoted word
        {str_dquote_shell, "\"a\" \"b\"", "\"\\\"a\\\" \\\"b\\\"\""},
        {str_dquote_arg, "a b\\", "\"a b\\\\\""},    // trailing backslashes doubled
        {str_dquote_arg, "a\\\"b", "\"a\\\\\\\"b\""}, // backslash before a quote
        {str_dquote_conf, "x#y", "\"x#y\""},
        {str_dquote_conf, "x$y", "x$y"},
        {str_dquote_conf, "", "\"\""},
        {str_dquote_conf, "a'b", "a'b"},
        {str_dquote_conf, "'ab'", "\"'ab'\""},
        {str_dquote_conf, " a", "\" a\""},
        {str_dquote_conf, "a\\", "\"a\\\""},
        {str_dquote_conf, "\"a b\"", "\"a b\""},
    };
    for (const auto &r : rows) {
        char buf[256];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(r.fn(r.in, buf, sizeof(buf)), buf);
        EXPECT_STREQ(buf, r.out) << (r.in ? r.in : "(null)");
    }
}

TEST(str_quote, failures_leave_an_empty_text)
{
    char buf[8];
    errno = 0;
    EXPECT_STREQ(str_dquote_arg("a b c d e f", buf, sizeof(buf)), "");
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(str_dquote_arg("", buf, 2), "");
    EXPECT_STREQ(str_dquote_arg("a b", buf, 5), "");
    EXPECT_STREQ(str_dquote_arg("a b", buf, 6), "\"a b\"");
    // the ini reader has no escapes and no multi-line values
    char big[64];
    errno = 0;
    EXPECT_STREQ(str_dquote_conf("a \"b\"", big, sizeof(big)), "");
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(str_dquote_conf("a\nb", big, sizeof(big)), "");
    EXPECT_STREQ(str_dquote_conf("a\"b", big, sizeof(big)), "a\"b"); // plain value carries it
}

TEST(str_quote, in_place)
{
    char buf[32] = "a b";
    EXPECT_STREQ(str_dquote_arg(buf, buf, sizeof(buf)), "\"a b\"");
    strcpy(buf, "x'y z");
    EXPECT_STREQ(str_squote_shell(buf, buf, sizeof(buf)), "'x\\'y z'");
    strcpy(buf, "abc");
    EXPECT_STREQ(str_quote_wrap(buf, '[', buf, sizeof(buf)), "[abc[");
    EXPECT_STREQ(str_quote_wrap("abc", '"', buf, 5), "");
    strcpy(buf, "it's");
    EXPECT_STREQ(str_shell_quote(buf, buf, sizeof(buf)), "'it'\\''s'");
}

// Every conditional form, read back by the splitter as a later argument,
// gives exactly the text as one argument.
TEST(str_quote, splitter_reads_back_the_text)
{
    const quote_fn fns[] = {str_dquote_arg, str_squote_arg, str_dquote_shell, str_squote_shell};
    const char quotes[] = {'"', '\'', '"', '\''};
    const std::string alphabet = "ab \t;$%\"'\\\\#&|*\n";
    std::mt19937 rng(7);
    std::vector<std::string> texts = {"",         "a",          "\"",       "'",     "\\",
                                      "\\\"",     "a\\\\\"b",   "\"\"",     "''",    "\"'",
                                      "a b \\",   "x\\\\",      "\\\\\\'",  "\t;$",  "'\"a\"'",
                                      "a\"b c\"", "a\" -c x \"b.vmdk"};
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        size_t len = rng() % 12;
        for (size_t k = 0; k < len; ++k)
            t += alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }
    for (size_t f = 0; f < 4; ++f) {
        for (const auto &t : texts) {
            char buf[128];
            fns[f](t.c_str(), buf, sizeof(buf));
            ASSERT_NE(buf[0], '\0') << t;
            std::string out(buf);
            if (out == t && !t.empty() && t[0] == quotes[f]) continue; // already a quoted word
            auto args = split_rest("prog " + out + " next");
            ASSERT_EQ(args.size(), 2u) << "form " << f << " text [" << t << "] out [" << out << "]";
            EXPECT_EQ(args[0], t) << "form " << f << " out [" << out << "]";
            EXPECT_EQ(args[1], "next");
        }
    }
}

namespace {

// The value the ini reader takes from the line "k = <out>": trailing white
// space removed (a final '\' would continue the line: nullopt), then the
// line's formats tried in order.
bool ini_read_value(const std::string &out, std::string *value)
{
    std::string line = "k = " + out;
    auto ws = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
    while (!line.empty() && ws(line.back()))
        line.pop_back();
    if (!line.empty() && line.back() == '\\') return false;
    size_t b = 0;
    while (b < line.size() && ws(line[b]))
        ++b;
    line = line.substr(b);
    std::vector<char> k(line.size() + 1), v(line.size() + 1);
    if (sscanf(line.c_str(), "%[^=] = \"%[^\"]\"", k.data(), v.data()) == 2 ||
        sscanf(line.c_str(), "%[^=] = '%[^']'", k.data(), v.data()) == 2) {
        *value = v.data();
        return true;
    }
    if (sscanf(line.c_str(), "%[^=] = %[^;#]", k.data(), v.data()) == 2) {
        std::string s = v.data();
        while (!s.empty() && ws(s.back()))
            s.pop_back();
        size_t i = 0;
        while (i < s.size() && ws(s[i]))
            ++i;
        s = s.substr(i);
        *value = (s == "\"\"" || s == "''") ? "" : s;
        return true;
    }
    if (sscanf(line.c_str(), "%[^=] = %[;#]", k.data(), v.data()) == 2 ||
        sscanf(line.c_str(), "%[^=] %[=]", k.data(), v.data()) == 2) {
        *value = "";
        return true;
    }
    return false;
}

} // namespace

// str_dquote_conf output, read by the ini reader's line formats, gives the
// text back, or the quoting fails when that reader cannot carry it.
TEST(str_quote, conf_reader_reads_back_the_text)
{
    const std::string alphabet = "ab #;\"'\\\t=[]$";
    std::mt19937 rng(31);
    std::vector<std::string> texts = {"", "a", "x#y", "a;b", " a", "a ", "a\\", "'a'", "''",
                                      "\"", "a\"b", "a \"b", "\t", "[s]", "=", "a=b"};
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        size_t len = rng() % 10;
        for (size_t k = 0; k < len; ++k)
            t += alphabet[rng() % alphabet.size()];
        texts.push_back(t);
    }
    int carried = 0;
    for (const auto &t : texts) {
        char buf[64];
        errno = 0;
        str_dquote_conf(t.c_str(), buf, sizeof(buf));
        std::string out = buf;
        if (out.empty()) {
            EXPECT_EQ(errno, EINVAL) << t;
            EXPECT_NE(t.find('"'), std::string::npos) << t; // only a '"' stops it here
            continue;
        }
        if (out == t && t.size() >= 2 && t.front() == '"' && t.back() == '"') continue;
        std::string v;
        ASSERT_TRUE(ini_read_value(out, &v)) << "text [" << t << "] out [" << out << "]";
        EXPECT_EQ(v, t) << "out [" << out << "]";
        ++carried;
    }
    EXPECT_GT(carried, 1500);
}

TEST(str_quote, shell_quote)
{
    const struct {
        const char *in;
        const char *out;
    } rows[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "'it'\\''s'"},
        {"a''b", "'a'\"''\"'b'"},
        {"'", "\\'"},
        {"''", "\"''\""},
        {"'a", "\\''a'"},
        {"a b$c", "'a b$c'"},
    };
    for (const auto &r : rows) {
        char buf[64];
        EXPECT_EQ(str_shell_quote(r.in, buf, sizeof(buf)), buf);
        EXPECT_STREQ(buf, r.out) << r.in;
    }
    char buf[64];
    EXPECT_STREQ(str_shell_quote(nullptr, buf, sizeof(buf)), "''");
    EXPECT_EQ(str_shell_quote("abc", buf, 3), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(str_shell_quote("abc", buf, 5), nullptr);
    EXPECT_EQ(str_shell_quote("abc", buf, 6), buf);
    EXPECT_EQ(str_shell_quote("", buf, 2), nullptr);
    EXPECT_EQ(str_shell_quote("", buf, 3), buf);
}

// Random byte texts without NUL come back as exactly one word through
// python3 shlex.split and through dash printing it with printf %s.
TEST(str_quote, shell_quote_peers)
{
    std::mt19937 rng(99);
    const std::string special = " '\"\\$`!*?;&|<>(){}[]#~\tab\n";
    std::vector<std::string> texts = {"", "it's", "'", "''", "a b", "$HOME", "`id`", "\\", "\n",
                                      "-n", "%s", "\xff\xfe", "a\"b'c"};
    for (int i = 0; i < 400; ++i) {
        std::string t;
        size_t len = rng() % 16;
        for (size_t k = 0; k < len; ++k) {
            int c = (rng() % 3 == 0) ? static_cast<int>(1 + rng() % 255)
                                     : special[rng() % special.size()];
            t += static_cast<char>(c);
        }
        texts.push_back(t);
    }
    std::string input;
    std::vector<std::string> quoted;
    for (const auto &t : texts) {
        std::vector<char> buf(t.size() * 4 + 8);
        ASSERT_NE(str_shell_quote(t.c_str(), buf.data(), buf.size()), nullptr);
        quoted.emplace_back(buf.data());
        input += hex(quoted.back()) + "\n";
    }

    const char *script = "import os, shlex, sys\n"
                         "for line in sys.stdin:\n"
                         "    s = os.fsdecode(bytes.fromhex(line.strip()))\n"
                         "    w = shlex.split(s)\n"
                         "    print(len(w), os.fsencode(w[0]).hex() if w else '')\n";
    std::string out;
    ASSERT_EQ(run_peer({"python3", "-c", script}, input, &out), 0);
    size_t pos = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        size_t sp = line.find(' ');
        EXPECT_EQ(line.substr(0, sp), "1") << "text hex " << hex(texts[i]);
        EXPECT_EQ(unhex(line.substr(sp + 1)), texts[i]) << "quoted [" << quoted[i] << "]";
    }

    for (size_t i = 0; i < texts.size(); ++i) {
        std::string got;
        ASSERT_EQ(run_peer({"/bin/sh", "-c", "printf %s " + quoted[i] + "; printf '|%s' " +
                                                 quoted[i] + " end"},
                           "", &got),
                  0);
        EXPECT_EQ(got, texts[i] + "|" + texts[i] + "|end") << "quoted [" << quoted[i] << "]";
    }
}

TEST(str_quote, unquote)
{
    const struct {
        const char *in;
        const char *out;
        bool val;
    } rows[] = {
        {"  \"'x'\"  ", "x", false},
        {"\"[v]\"", "v", true},
        {"\"\"", "", true},
        {"\"\"", "", false},
        {"[v]", "[v]", false},
        {" ' \" a \" ' ", "a", false},
        {"\"a", "\"a", false},
        {"'a\"", "'a\"", false},
        {"[[v]]", "[v]", true},
    };
    for (const auto &r : rows) {
        std::string s(r.in);
        EXPECT_STREQ(r.val ? str_unquote_val(s.data()) : str_unquote(s.data()), r.out) << r.in;
    }
}

TEST(str_quote, character_checks)
{
    EXPECT_TRUE(str_is_digits(""));
    EXPECT_TRUE(str_is_digits("0123"));
    EXPECT_FALSE(str_is_digits("12a"));
    EXPECT_FALSE(str_is_digits("-1"));
    EXPECT_TRUE(str_is_ipv6_text("::1"));
    EXPECT_TRUE(str_is_ipv6_text("fe80::1%eth0"));
    EXPECT_FALSE(str_is_ipv6_text("host:80"));

    EXPECT_TRUE(str_is_safe_name(nullptr));
    EXPECT_TRUE(str_is_safe_name("alice.b-c_d"));
    EXPECT_TRUE(str_is_safe_name("\xe5\xbc\xa0"));
    for (const char *bad : {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b",
                            "a\nb", "a\rb", "a\tb", "a\x01", "a\x7f", "a[b", "a]b", "a=b"})
        EXPECT_FALSE(str_is_safe_name(bad)) << bad;
    EXPECT_TRUE(str_is_safe_query_key("vol_idx"));
    EXPECT_FALSE(str_is_safe_query_key("a&b"));
    EXPECT_FALSE(str_is_safe_query_key("a=b"));
    EXPECT_FALSE(str_is_safe_query_key("a:b"));
    EXPECT_TRUE(str_is_safe_query_val("a=b"));
    EXPECT_FALSE(str_is_safe_query_val("a&b"));
}

TEST(str_quote, check_input)
{
    const struct {
        const char *text;
        uint32_t flags;
        const char *err; // NULL: passes
    } rows[] = {
        {"", 0x1, "Can't be empty"},
        {nullptr, 0x1, "Can't be empty"},
        {"", 0x2, nullptr},
        {"a=b", 0x1 | 0x4, "Can't Contain [&=]"},
        {"a b", 0x2, "Can't Contain [;/\\\"'?:@# ]"},
        {"a\nb", 0x2, "Can't Contain control characters"},
        {"a=b", 0x2, "Can't Contain [[]=]"},
        {"a&b", 0x8, "Can't Contain [&]"},
        {"a=b", 0x8, nullptr},
        {"a[b", 0x10, "Can't Contain [[]]"},
        {"a b&", 0x2 | 0x8, "Can't Contain [;/\\\"'?:@# ]"}, // the first failing check wins
        {"ok", 0x1f, nullptr},
    };
    for (const auto &r : rows) {
        char err[STR_CHECK_ERR_SIZE] = "untouched";
        bool ok = str_check_input(r.text, r.flags, err);
        EXPECT_EQ(ok, r.err == nullptr) << (r.text ? r.text : "(null)");
        EXPECT_STREQ(err, r.err ? r.err : "untouched");
    }
}

TEST(str_quote, replace_in_quotes)
{
    char s[] = "a;b \"c;d\" e;f 'g;h'";
    EXPECT_STREQ(str_replace_chr_in_quotes(s, '"', ';', '_'), "a;b \"c_d\" e;f 'g;h'");
}

TEST(str_quote, echo_escapes)
{
    const struct {
        const char *in;
        int32_t value;
        size_t moved;
    } rows[] = {
        {"n", 10, 1},   {"101", 'A', 3}, {"0", 0, 1},     {"q", '\\', 0}, {"", '\\', 0},
        {"1234", 'S', 3}, {"777", 63, 2}, {"400", 32, 2}, {"8", '\\', 0}, {"\\", '\\', 1},
        {"a", 7, 1},    {"v", 11, 1},    {"09", 0, 1},
    };
    for (const auto &r : rows) {
        const char *p = r.in;
        EXPECT_EQ(str_echo_unescape_chr(&p), r.value) << r.in;
        EXPECT_EQ(static_cast<size_t>(p - r.in), r.moved) << r.in;
    }
}

// Octal escapes up to 0377 and "abfnrtv\\" decode as coreutils printf
// decodes them in its format.
TEST(str_quote, echo_escapes_agree_with_printf)
{
    std::string fmt;
    for (int v = 0; v < 256; ++v) {
        char d[8];
        snprintf(d, sizeof(d), "%o", v);
        fmt += "\\" + std::string(d) + "x";
        snprintf(d, sizeof(d), "%03o", v);
        fmt += "\\" + std::string(d) + "7";
    }
    for (const char *e : {"a", "b", "f", "n", "r", "t", "v", "\\"})
        fmt += "\\" + std::string(e) + "y";
    std::string want;
    ASSERT_EQ(run_peer({"/usr/bin/printf", fmt}, "", &want), 0);
    std::string got;
    for (const char *p = fmt.c_str(); *p;) {
        if (*p == '\\') {
            ++p;
            got += static_cast<char>(str_echo_unescape_chr(&p));
        } else {
            got += *p++;
        }
    }
    EXPECT_EQ(hex(got), hex(want));
}

namespace {

std::vector<uint32_t> scripted;
size_t scripted_pos;
int source_calls;

int32_t scripted_source(void *buf, size_t len)
{
    ++source_calls;
    auto *w = static_cast<uint32_t *>(buf);
    for (size_t i = 0; i < len / 4; ++i)
        w[i] = scripted_pos < scripted.size() ? scripted[scripted_pos++] : 0;
    return 0;
}

int32_t failing_source(void *, size_t)
{
    ++source_calls;
    return -1;
}

struct random_seam : ::testing::Test {
    void SetUp() override
    {
        scripted.clear();
        scripted_pos = 0;
        source_calls = 0;
    }
    void TearDown() override { str_random_set_source(nullptr); }
};

bool holds_any(const std::string &s, const char *set)
{
    return s.find_first_of(set) != std::string::npos;
}

} // namespace

TEST(str_quote, random_text)
{
    const std::string alphabet = "3456789abcdefghjkmnpqrstuvwxyABCDEFGHJKLMNPQRSTUVWXY";
    for (int i = 0; i < 200; ++i) {
        char buf[17];
        ASSERT_EQ(str_random_text(buf, sizeof(buf), nullptr, 0x7), 0);
        std::string s(buf);
        ASSERT_EQ(s.size(), 16u);
        EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos) << s;
        EXPECT_TRUE(holds_any(s, "3456789")) << s;
        EXPECT_TRUE(holds_any(s, "abcdefghjkmnpqrstuvwxy")) << s;
        EXPECT_TRUE(holds_any(s, "ABCDEFGHJKLMNPQRSTUVWXY")) << s;
    }
    char buf[8];
    ASSERT_EQ(str_random_text(buf, sizeof(buf), "@", 0x8), 0);
    EXPECT_TRUE(holds_any(buf, "@"));
    EXPECT_TRUE(holds_any(buf, "!$&()*+,-._~"));
}

TEST_F(random_seam, redraws_until_every_class_is_present)
{
    // alphabet for 0x3: "3456789" then "abcdefghjkmnpqrstuvwxy" (29 chars)
    scripted = {0, 1, 2, 3, 7, 8, 9, 0};
    str_random_set_source(scripted_source);
    char buf[5];
    ASSERT_EQ(str_random_text(buf, sizeof(buf), nullptr, 0x3), 0);
    EXPECT_STREQ(buf, "abc3");
    EXPECT_EQ(source_calls, 2);
    EXPECT_EQ(scripted_pos, 8u);
}

TEST_F(random_seam, impossible_requests_fail_without_text)
{
    char buf[8];
    const struct {
        size_t size;
        const char *extra;
        uint32_t flags;
    } rows[] = {
        {0, nullptr, 0x7}, {1, nullptr, 0x7}, {8, nullptr, 0}, {8, "", 0},
        {8, nullptr, 0x20}, {3, nullptr, 0x7}, {4, "x", 0x7}, {5, "x", 0xf},
    };
    str_random_set_source(scripted_source);
    for (const auto &r : rows) {
        memset(buf, 'Z', sizeof(buf));
        errno = 0;
        EXPECT_EQ(str_random_text(buf, r.size, r.extra, r.flags), -1) << r.size << " " << r.flags;
        EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'Z'));
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(source_calls, 0);

    // a source that always gives the same char never satisfies two classes
    ASSERT_EQ(str_random_text(buf, sizeof(buf), nullptr, 0x3), -1);
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'Z'));
    EXPECT_GT(source_calls, 1);

    source_calls = 0;
    str_random_set_source(failing_source);
    errno = 0;
    EXPECT_EQ(str_random_text(buf, sizeof(buf), nullptr, 0x7), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(source_calls, 1);
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), 'Z'));
}

TEST(str_quote, glob_any)
{
    char *s = str_dup_glob_any();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "?*");
    os_free(s);
}
