#include "libpal/string/str_num.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "text_peer.h"

namespace
{

enum class msg { none, null_str, illegal, overflow, overlimit };

const char *msg_text(msg m)
{
    switch (m) {
    case msg::null_str:
        return "null str [";
    case msg::illegal:
        return "illegal char [";
    case msg::overflow:
        return "overflow [";
    case msg::overlimit:
        return "overlimit [";
    default:
        return nullptr;
    }
}

// Checks the log line (text and level) and errno of the last parse.
void expect_outcome(const log_capture &cap, msg m, int eno, const std::string &what)
{
    auto lines = cap.lines();
    if (m == msg::none) {
        EXPECT_TRUE(lines.empty()) << what << ": " << (lines.empty() ? "" : lines[0].text);
    } else {
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_NE(lines[0].text.find(msg_text(m)), std::string::npos)
            << what << ": " << lines[0].text;
        int level = (m == msg::overflow || m == msg::overlimit) ? LOG_LV_ERR : LOG_LV_WARN;
        EXPECT_EQ(lines[0].level, level) << what;
    }
    EXPECT_EQ(errno, eno) << what;
}

} // namespace

TEST(str_num, strict_parsers_table)
{
    const struct {
        const char *fn;
        const char *text;
        int64_t want; // as the parser's type, widened
        msg m;
    } rows[] = {
        {"atoi", " 42 ", 42, msg::none},
        {"atoi", "-2147483648", INT32_MIN, msg::none},
        {"atoi", "2147483648", 0, msg::overflow},
        {"atoi", "4x", 0, msg::illegal},
        {"atoi", "", 0, msg::null_str},
        {"atoi", " \t ", 0, msg::null_str},
        {"atoi", "+", 0, msg::none},
        {"atoi", "-", 0, msg::none},
        {"atoi", "+-1", 0, msg::illegal},
        {"atoi", "+7", 7, msg::none},
        {"atoll", "9223372036854775807", INT64_MAX, msg::none},
        {"atoll", "-9223372036854775808", INT64_MIN, msg::none},
        {"atoll", "9223372036854775808", 0, msg::overflow},
        {"atoll", "46000000000000000000", 0, msg::overflow},
        {"8u", "255", 255, msg::none},
        {"8u", "256", 0, msg::overflow},
        {"8u", "1000", 0, msg::overlimit},
        {"8u", "000255", 255, msg::none},
        {"8u", "-1", 0, msg::illegal},
        {"8u", "", 0, msg::null_str},
        {"8u", "+", 0, msg::illegal}, // characters are tested before emptiness
        {"16u", "65535", 65535, msg::none},
        {"16u", "65536", 0, msg::overflow},
        {"32u", "4294967295", UINT32_MAX, msg::none},
        {"32u", "00000000004294967296", 0, msg::overflow},
        {"32u", "10000000000", 0, msg::overlimit},
        {"64u", "18446744073709551615", -1, msg::none},
        {"64u", "18446744073709551616", 0, msg::overflow},
        {"64u", "100000000000000000000", 0, msg::overlimit},
        {"32x", "FFFFFFFF", UINT32_MAX, msg::none},
        {"32x", "123456789", 0, msg::overlimit},
        {"32x", "0x10", 0, msg::illegal},
        {"32x", " 00000000aBc ", 0xABC, msg::none},
        {"8x", "ff", 255, msg::none},
        {"8x", "100", 0, msg::overlimit},
        {"16x", "fFfF", 0xFFFF, msg::none},
        {"64x", "ffffffffffffffff", -1, msg::none},
        {"64x", "1ffffffffffffffff", 0, msg::overlimit},
    };
    for (const auto &r : rows) {
        std::string fn = r.fn;
        log_capture cap;
        errno = 12345;
        int64_t got = fn == "atoi"    ? str_atoi(r.text)
                      : fn == "atoll" ? str_atoll(r.text)
                      : fn == "8u"    ? str_ato8u(r.text)
                      : fn == "16u"   ? str_ato16u(r.text)
                      : fn == "32u"   ? str_ato32u(r.text)
                      : fn == "64u"   ? int64_t(str_ato64u(r.text))
                      : fn == "8x"    ? str_ato8x(r.text)
                      : fn == "16x"   ? str_ato16x(r.text)
                      : fn == "32x"   ? str_ato32x(r.text)
                                      : int64_t(str_ato64x(r.text));
        std::string what = fn + "(" + r.text + ")";
        EXPECT_EQ(got, r.want) << what;
        bool rejected =
            r.m != msg::none ||
            (r.want == 0 && std::string(r.text).find_first_of("0123456789") == std::string::npos);
        int eno = !rejected ? 0 : (r.m == msg::overflow || r.m == msg::overlimit) ? ERANGE : EINVAL;
        expect_outcome(cap, r.m, eno, what);
    }
}

TEST(str_num, strict_parsers_agree_with_python)
{
    // Random texts of each parser's grammar; python's int() gives the value and
    // the type's range decides between the value, overflow and overlimit.
    const std::string script = R"PY(
import random
rnd = random.Random(1234)
ws = " \t\n\v\f\r"
def pad(): return "".join(rnd.choice(ws) for _ in range(rnd.randint(0, 2)))
def digits(alpha, lo, hi):
    s = "".join(rnd.choice(alpha) for _ in range(rnd.randint(lo, hi)))
    return "0" * rnd.choice([0, 0, 0, 2]) + s
kinds = [("atoi", 10, True, 32), ("atoll", 10, True, 64), ("8u", 10, False, 8), ("16u", 10, False, 16),
         ("32u", 10, False, 32), ("64u", 10, False, 64), ("8x", 16, False, 8), ("16x", 16, False, 16),
         ("32x", 16, False, 32), ("64x", 16, False, 64)]
for name, base, signed, bits in kinds:
    alpha = "0123456789" if base == 10 else "0123456789abcdefABCDEF"
    ndig = len(str(2**bits)) if base == 10 else bits // 4
    for _ in range(300):
        body = digits(alpha, 1, ndig + 2)
        sign = rnd.choice(["", "", "-", "+"]) if signed else ""
        text = pad() + sign + body + pad()
        v = int(text, base)
        sig = body.lstrip("0") or "0"
        if signed:
            lo, hi = -2**(bits - 1), 2**(bits - 1) - 1
            out, m = (v, "none") if lo <= v <= hi else (0, "overflow")
        elif len(sig) > ndig:
            out, m = 0, "overlimit"
        elif v >= 2**bits:
            out, m = 0, "overflow"
        else:
            out, m = v, "none"
        print(name, text.encode().hex(), out, m)
)PY";
    auto rows = text_peer::lines(text_peer::python(script));
    ASSERT_EQ(rows.size(), 3000u);
    for (const auto &line : rows) {
        char name[8], hex[128], m[16];
        char outs[32];
        ASSERT_EQ(sscanf(line.c_str(), "%7s %127s %31s %15s", name, hex, outs, m), 4) << line;
        std::string text = text_peer::from_hex(hex), fn = name;
        log_capture cap;
        std::string got;
        if (fn == "atoi")
            got = std::to_string(str_atoi(text.c_str()));
        else if (fn == "atoll")
            got = std::to_string(str_atoll(text.c_str()));
        else if (fn == "8u")
            got = std::to_string(str_ato8u(text.c_str()));
        else if (fn == "16u")
            got = std::to_string(str_ato16u(text.c_str()));
        else if (fn == "32u")
            got = std::to_string(str_ato32u(text.c_str()));
        else if (fn == "64u")
            got = std::to_string(str_ato64u(text.c_str()));
        else if (fn == "8x")
            got = std::to_string(str_ato8x(text.c_str()));
        else if (fn == "16x")
            got = std::to_string(str_ato16x(text.c_str()));
        else if (fn == "32x")
            got = std::to_string(str_ato32x(text.c_str()));
        else
            got = std::to_string(str_ato64x(text.c_str()));
        EXPECT_EQ(got, outs) << fn << " [" << text << "]";
        std::string ms = m;
        expect_outcome(cap,
                       ms == "none"       ? msg::none
                       : ms == "overflow" ? msg::overflow
                                          : msg::overlimit,
                       ms == "none" ? 0 : ERANGE, fn + " [" + text + "]");
    }
}

TEST(str_num, chk_chrs)
{
    EXPECT_TRUE(str_chk_chrs("", STR_CHK_DIGIT));
    EXPECT_TRUE(str_chk_chrs("123", STR_CHK_DIGIT));
    EXPECT_FALSE(str_chk_chrs("12a", STR_CHK_DIGIT));
    EXPECT_TRUE(str_chk_chrs("12aF", STR_CHK_XDIGIT));
    EXPECT_FALSE(str_chk_chrs("12g", STR_CHK_XDIGIT));
    EXPECT_TRUE(str_chk_chrs("ab12", STR_CHK_ALPHA | STR_CHK_DIGIT));
    EXPECT_FALSE(str_chk_chrs("ab-12", STR_CHK_ALPHA | STR_CHK_DIGIT));
}

TEST(str_num, parse_all_number_types)
{
    const struct {
        const char *text;
        int32_t base;
        uint32_t type;
        uint64_t bits; // value bits for integers
        double d;      // value for doubles
    } rows[] = {
        {"4294967296", 10, VALUE2_I64, 4294967296ull, 0},
        {"5u", 10, VALUE2_U32, 5, 0},
        {"5ll", 10, VALUE2_I64, 5, 0},
        {"5ull", 10, VALUE2_U64, 5, 0},
        {"5LuL", 10, VALUE2_U64, 5, 0},
        {"5lll", 10, VALUE2_U64, 0, 0}, // the failure value
        {"5uu", 10, VALUE2_U64, 0, 0},
        {"-7", 10, VALUE2_I32, uint32_t(-7), 0},
        {"2147483648", 10, VALUE2_U32, 2147483648ull, 0},
        {"9223372036854775808", 10, VALUE2_U64, 9223372036854775808ull, 0},
        {"18446744073709551616", 10, VALUE2_U64, 0, 0}, // overflow
        {"0x1F", 10, VALUE2_I32, 31, 0},
        {"010", 10, VALUE2_I32, 8, 0},
        {"09", 10, VALUE2_U64, 0, 0},
        {"12abc", 10, VALUE2_I32, 12, 0},
        {"+5", 10, VALUE2_U64, 0, 0},
        {"", 10, VALUE2_U64, 0, 0},
        {"-", 10, VALUE2_U64, 0, 0},
        {"0b101", 0, VALUE2_I32, 5, 0},
        {"0b101", 2, VALUE2_I32, 5, 0},
        {"0b101", 10, VALUE2_I32, 5, 0}, // a binary prefix in base 10 too
        {"-0B11", 10, VALUE2_I32, uint32_t(-3), 0},
        {"0b102", 10, VALUE2_I32, 2, 0}, // the binary digits, then the rest ignored
        {"0b1f", 16, VALUE2_I32, 0xB1F, 0},
        {"0beef", 16, VALUE2_I32, 0xBEEF, 0},
        {"0x10", 16, VALUE2_I32, 16, 0},
        {"017", 0, VALUE2_I32, 15, 0},
        {"ff", 16, VALUE2_I32, 255, 0},
        {"1.5e3", 10, VALUE2_DOUBLE, 0, 1500},
        {"2e-1", 10, VALUE2_DOUBLE, 0, 0.2},
        {".25", 10, VALUE2_DOUBLE, 0, 0.25},
        {"-0.5", 10, VALUE2_DOUBLE, 0, -0.5},
        {"1e", 10, VALUE2_U64, 0, 0},
        {"0x1.8p1", 10, VALUE2_DOUBLE, 0, 3},
        {"0x10p-4", 16, VALUE2_DOUBLE, 0, 1},
        {"0b1.1p2", 2, VALUE2_DOUBLE, 0, 6},
        {"0x1.8", 10, VALUE2_U64, 0, 0}, // binary fraction without exponent
        {"0x1.8p", 10, VALUE2_U64, 0, 0},
        {"0x1.gp1", 10, VALUE2_U64, 0, 0},
    };
    for (const auto &r : rows) {
        value2 v = str_parse_all_number_imp(r.text, r.base, 0);
        EXPECT_EQ(v.type, r.type) << r.text << " base " << r.base;
        if (r.type == VALUE2_DOUBLE)
            EXPECT_EQ(v.v.d, r.d) << r.text;
        else if (r.type == VALUE2_I32 || r.type == VALUE2_U32)
            EXPECT_EQ(v.v.u32, uint32_t(r.bits)) << r.text;
        else
            EXPECT_EQ(v.v.u64, r.bits) << r.text;
    }
}

TEST(str_num, parse_all_number_logs_only_when_asked)
{
    const struct {
        const char *text;
        const char *line;
    } rows[] = {
        {"z1", "[z1] invalid digit\n"},
        {"099", "[099] invalid digit\n"},
        {"1e+", "[1e+] exponent digits\n"},
        {"0x1.8", "[0x1.8] exponent\n"},
        {"99999999999999999999", "[99999999999999999999] integer constant overflow"},
    };
    for (const auto &r : rows) {
        {
            log_capture cap;
            str_parse_all_number_imp(r.text, 10, 0);
            EXPECT_TRUE(cap.lines().empty()) << r.text;
        }
        log_capture cap;
        str_parse_all_number_imp(r.text, 10, 1);
        ASSERT_FALSE(cap.lines().empty()) << r.text;
        std::string want = r.line;
        if (want.back() == '\n') want.pop_back();
        EXPECT_NE(cap.lines()[0].text.find("): " + want + "\n"), std::string::npos)
            << cap.lines()[0].text;
        EXPECT_EQ(cap.lines()[0].level, LOG_LV_ERR);
    }
    log_capture cap;
    std::string huge(1100, '7');
    str_parse_all_number_imp(huge.c_str(), 10, 1);
    EXPECT_TRUE(cap.contains("number too long"));
}

TEST(str_num, num_getters)
{
    EXPECT_EQ(str_num_u64_get("0x1F"), 31u);
    EXPECT_EQ(str_num_u64_get("010"), 8u);
    EXPECT_EQ(str_num_u64_get("12abc"), 12u);
    EXPECT_EQ(str_num_u64_get("0b101"), 5u);
    EXPECT_EQ(str_num_u64_get("1.5e3"), 1500u);
    EXPECT_EQ(str_num_u64_get("+5"), 0u);
    EXPECT_EQ(str_num_u64_get(" 18446744073709551615 "), UINT64_MAX);
    EXPECT_EQ(str_num_i64_get("-42"), -42);
    EXPECT_EQ(str_num_i64_get("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(str_num_double_get("2.5"), 2.5);
    EXPECT_EQ(str_num_x64_get("0b1f"), 0xB1Fu);
    EXPECT_EQ(str_num_x64_get("0beef"), 0xBEEFu);
    EXPECT_EQ(str_num_x64_get("dead"), 0xDEADu);
    EXPECT_EQ(str_num_x64_get("0xdead"), 0xDEADu);
}

TEST(str_num, hex_floats_agree_with_python)
{
    const std::string script = R"PY(
import random
rnd = random.Random(99)
hx = "0123456789abcdefABCDEF"
for _ in range(1500):
    ip = "".join(rnd.choice(hx) for _ in range(rnd.randint(1, 24)))
    fp = "".join(rnd.choice(hx) for _ in range(rnd.randint(0, 20)))
    t = rnd.choice(["", "-"]) + rnd.choice(["0x", "0X"]) + ip + ("." + fp if rnd.random() < 0.7 else "")
    t += rnd.choice("pP") + rnd.choice(["", "+", "-"]) + str(rnd.randint(0, 200))
    print(t, repr(float.fromhex(t)))
)PY";
    auto rows = text_peer::lines(text_peer::python(script));
    ASSERT_EQ(rows.size(), 1500u);
    for (const auto &line : rows) {
        auto sp = line.find(' ');
        std::string text = line.substr(0, sp), want = line.substr(sp + 1);
        double w = strtod(want.c_str(), nullptr);
        EXPECT_EQ(str_num_double_get(text.c_str()), w) << text << " -> " << want;
    }
}

TEST(str_num, versions)
{
    const struct {
        const char *text;
        uint64_t packed;
    } rows[] = {
        {"1.8.16.2", 0x0001000800100002ull},
        {"1.8", 0x0001000800000000ull},
        {"0.9", 0x0000000900000000ull},
        {"0.10", 0x0000000A00000000ull},
        {"65535.65535.65535.65535", UINT64_MAX},
        {" 2 . 3 ", 0x0002000300000000ull},
        {"1.65536", 0},
        {"1.-1", 0},
        {"1.+1", 0},
        {"1.2.3.4.5", 0},
        {"1..2", 0},
        {"", 0},
        {"1.x", 0},
        {"1.2.", 0},
    };
    for (const auto &r : rows) {
        log_capture cap;
        EXPECT_EQ(str_ver_pack(r.text), r.packed) << r.text;
        EXPECT_EQ(cap.contains("invalid version ["), r.packed == 0) << r.text;
    }
    EXPECT_EQ(str_ver_cmp("1.8.16.2", "1.8.16.10"), -1);
    EXPECT_EQ(str_ver_cmp("1.8", "1.8.0.0"), 0);
    EXPECT_EQ(str_ver_cmp("2", "1.99.99.99"), 1);
    EXPECT_EQ(str_ver_cmp("0.9", "0.10"), -1);
    EXPECT_EQ(str_ver_cmp("1.65536", "1"), -1); // not a version: 0
}

TEST(str_num, versions_agree_with_dpkg)
{
    const std::string gen = R"PY(
import random
rnd = random.Random(7)
for _ in range(150):
    n = rnd.randint(1, 4)
    def part(): return str(rnd.choice([0, 1, 2, 9, 10, 99, 255, 256, 65534, 65535, rnd.randint(0, 65535)]))
    a = [part() for _ in range(n)]
    b = list(a) if rnd.random() < 0.2 else [part() for _ in range(n)]
    if rnd.random() < 0.3:
        b = list(a); i = rnd.randrange(n); b[i] = part()
    print(".".join(a), ".".join(b))
)PY";
    std::string pairs = text_peer::python(gen);
    std::string cmp =
        text_peer::run("while read a b; do if dpkg --compare-versions $a lt $b; then echo -1; "
                       "elif dpkg --compare-versions $a eq $b; then echo 0; else echo 1; fi; done",
                       pairs);
    auto p = text_peer::lines(pairs), c = text_peer::lines(cmp);
    ASSERT_EQ(p.size(), 150u);
    ASSERT_EQ(c.size(), 150u);
    for (size_t i = 0; i < p.size(); i++) {
        auto sp = p[i].find(' ');
        std::string a = p[i].substr(0, sp), b = p[i].substr(sp + 1);
        EXPECT_EQ(str_ver_cmp(a.c_str(), b.c_str()), std::stoi(c[i])) << a << " vs " << b;
    }
}
