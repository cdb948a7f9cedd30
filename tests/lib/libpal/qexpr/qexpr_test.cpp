// Rule sets: drop decisions for a table of rule texts and records, include
// files, failures that leave the rules in force, dump and reload, CRC-64
// against python3 crcmod, and the regular-expression and glob operators
// against grep -E -i and python3 fnmatch.
#include "libpal/qexpr/qexpr.h"

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "lib/libpal/string/text_peer.h"
#include "lib/libpal/utils/alloc_counter.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_map.h"
#include "libpal/utils/pl_map.h"

namespace
{

// A log record as the getter sees it.
struct record {
    uint8_t level = 6;
    uint16_t port = 80;
    uint32_t id = 0;
    uint64_t big = 0;
    std::string tag = "main";
    std::string msg = "hello";
    uint32_t a = 0, b = 0;
};

int32_t getter(const char *name, qexpr_value *out, void *ctx)
{
    const auto *r = static_cast<const record *>(ctx);
    std::string n = name;
    if (n == "level") {
        out->type = QEXPR_U8;
        out->v.u8 = r->level;
    } else if (n == "port") {
        out->type = QEXPR_U16;
        out->v.u16 = r->port;
    } else if (n == "id") {
        out->type = QEXPR_U32;
        out->v.u32 = r->id;
    } else if (n == "big") {
        out->type = QEXPR_U64;
        out->v.u64 = r->big;
    } else if (n == "a" || n == "b") {
        out->type = QEXPR_U32;
        out->v.u32 = n == "a" ? r->a : r->b;
    } else if (n == "tag" || n == "msg") {
        out->type = QEXPR_STR;
        out->v.str = n == "tag" ? r->tag.c_str() : r->msg.c_str();
    } else if (n == "odd") {
        out->type = 22; // not a type of the rule language
        out->v.u32 = 1;
    } else {
        return -1;
    }
    return 0;
}

struct rule_set {
    qexpr_ctx *h;
    explicit rule_set(qexpr_var_src *src = nullptr) : h(qexpr_new(src)) {}
    ~rule_set() { qexpr_free(h); }
    int32_t set(const std::string &text)
    {
        err[0] = '\0';
        return qexpr_set_rules(h, text.c_str(), err);
    }
    bool drop(const record &r) { return qexpr_filter_drop(h, getter, const_cast<record *>(&r)); }
    std::string dump(bool with_include = true)
    {
        char *d = with_include ? qexpr_dump_rules_str(h) : qexpr_dump_main_rules(h);
        std::string s = d ? d : "(null)";
        os_free(d);
        return s;
    }
    char err[QEXPR_ERR_SIZE];
};

record rec(uint8_t level, const std::string &tag = "main", const std::string &msg = "hello")
{
    record r;
    r.level = level;
    r.tag = tag;
    r.msg = msg;
    return r;
}

record ab(uint32_t a, uint32_t b)
{
    record r;
    r.a = a;
    r.b = b;
    return r;
}

record with_id(uint32_t id)
{
    record r;
    r.id = id;
    return r;
}

} // namespace

TEST(qexpr, drop_decisions)
{
    const struct {
        const char *rules;
        record r;
        bool drop;
    } rows[] = {
        {"", rec(3), true}, // no rules: "or" drops everything
        {"@rule_mode and", rec(3), false},
        {"~level == 3", rec(3), true}, // a disabled rule is never reached
        {"level <= 4", rec(3), false},
        {"level <= 4", rec(5), true},
        {"level == 261", rec(5), false}, // the low 8 bits of 261
        {"level == 010", rec(8), false},
        {"level > 0x1F", rec(32), false},
        {"level == 0b101", rec(5), false}, // a binary operand compares with its value
        {"level == 0b101", rec(101), true},
        {"!level < 4", rec(3), true},
        {"!level < 4", rec(4), false},
        {"!tag find debug", rec(6, "xdebugx"), true},
        {"!tag find debug", rec(6, "xDEBUGx"), true}, // case flag on without a source
        {"!tag find debug", rec(6, "info"), false},
        {"tag == MAIN", rec(6, "main"), false},
        {"tag < m", rec(6, "abc"), false},
        {"tag >= m", rec(6, "abc"), true},
        {"@rule_mode and\na == 1\nb == 2", ab(1, 2), false},
        {"@rule_mode and\na == 1\nb == 2", ab(1, 3), true},
        {"@rule_mode and\na == 1\nb == 2", ab(2, 2), true},
        {"@rule_mode or\na == 1\nb == 2", ab(1, 3), false},
        {"@rule_mode or\na == 1\nb == 2", ab(3, 2), false},
        {"@rule_mode or\na == 1\nb == 2", ab(3, 3), true},
        // "and": the first rule whose condition fails decides
        {"@rule_mode and\n!a == 1\nb == 2", ab(1, 2), false},
        {"@rule_mode and\n!a == 1\nb == 2", ab(1, 3), true},
        {"@rule_mode and\n!a == 1\nb == 2", ab(2, 3), false},
        {"msg glob *err*|*fail*", rec(6, "", "disk error"), false},
        {"msg glob *err*|*fail*", rec(6, "", "FAILED"), false},
        {"msg glob *err*|*fail*", rec(6, "", "ok"), true},
        {"msg match \"^disk (error|fail)\"", rec(6, "", "Disk Fail 3"), false},
        {"msg !match ^disk", rec(6, "", "disk"), true},
        {"msg gfind err", rec(6, "", "an err."), false},
        {"msg gfind err", rec(6, "", "an error"), true},
        {"msg startswith HE", rec(6, "", "hello"), false},
        {"msg endswith LO", rec(6, "", "hello"), false},
        {"msg !endswith lo", rec(6, "", "hello"), true},
        {"id findhex 3322", with_id(0x11223344), false},
        {"id findhex 3322", with_id(0x11332244), true},
        {"id findhex 44?22", with_id(0x11223344), false},
        {"id !findhex 4433", with_id(0x11223344), true},
        {"id !findhex 3344", with_id(0x11223344), false},
        {"id find 5402", with_id(0x11223344), false}, // the decimal text 287454020
        {"id == 0x11223344", with_id(0x11223344), false},
        {"msg findhex 6c6c", rec(6, "", "hello"), false},
        {"bad == 1", rec(3), false}, // a failing getter: reached, no verdict
        {"odd == 1", rec(3), true},  // an unknown type compares false
        {"bad == 1\nlevel == 9", rec(3), true},
    };
    log_capture quiet;
    for (const auto &row : rows) {
        rule_set s;
        if (row.rules[0]) {
            ASSERT_EQ(s.set(row.rules), 0) << row.rules << ": " << s.err;
        }
        EXPECT_EQ(s.drop(row.r), row.drop) << row.rules;
    }
    EXPECT_TRUE(quiet.contains("var_proc get_arg1 [bad] failed\n"));
}

TEST(qexpr, wide_numbers_and_operator_table)
{
    rule_set s;
    record r;
    r.big = 5000000000ull;
    r.port = 65535;
    ASSERT_EQ(s.set("@rule_mode and\nbig > 4294967296\nport == 0x1FFFF\nbig find 5000"), 0);
    EXPECT_FALSE(s.drop(r));

    EXPECT_EQ(expr_opcode_id("=="), 2);
    EXPECT_EQ(expr_opcode_id("findhex"), 0);
    EXPECT_EQ(expr_opcode_id("!match"), 35);
    EXPECT_EQ(expr_opcode_id("~="), -1);
    EXPECT_STREQ(expr_opcode_name(0), "findhex");
    EXPECT_STREQ(expr_opcode_name(36), "unkown(36)");
    const struct {
        const char *text, *value;
        int32_t op;
        bool icase, want;
    } rows[] = {
        {"Hello", "^h", 34, false, false}, {"Hello", "^h", 34, true, true},
        {"Hello", "^h", 35, true, false},  {"abc", "ABC", 2, true, true},
        {"abc", "ABC", 2, false, false},   {"abc", "abd", 6, false, true},
        {"abc", "b", 14, false, true},     {"abc", "x", 15, false, true},
        {"abc", "a*", 30, false, true},    {"abc", "616263", 0, true, true},
        {"abc", "ABC", 40, false, false},
    };
    for (const auto &t : rows)
        EXPECT_EQ(expr_operate_str(t.text, t.value, t.op, t.icase, false), t.want)
            << t.text << " " << t.op << " " << t.value;

    qexpr_value var{};
    var.type = QEXPR_U8;
    var.v.u8 = 5;
    qexpr_value val{};
    val.type = QEXPR_STR;
    val.v.str = "261";
    val.aux.num = 261;
    EXPECT_TRUE(expr_operate(&var, &val, 2));
    var.type = 99;
    EXPECT_FALSE(expr_operate(&var, &val, 2));
}

// Values from a variable source, its expansion map, the date words and
// the environment; the debug flag logs each comparison.
TEST(qexpr, variable_source_and_expansion)
{
    str_map *text = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    str_map *typed = str_map_new(STR_MAP_KEY_INLINE);
    qexpr_value lvl{};
    lvl.type = QEXPR_U8;
    lvl.v.u8 = 4;
    str_map_add(text, "host", "Alpha");
    str_map_add(typed, "level", reinterpret_cast<const char *>(&lvl));
    pl_map *expand = pl_map_new_flags(PL_MAP_KEY_COPY | PL_MAP_VAL_COPY | PL_MAP_VAL_OWN);
    pl_map_set(expand, const_cast<char *>("who"), const_cast<char *>("alpha"));
    qexpr_var_src src{text, typed, expand, 1, 0};

    rule_set s(&src);
    log_capture cap;
    EXPECT_EQ(s.set("host == x\nnope == 1"), -1);
    EXPECT_STREQ(s.err, "var [nope] does not exist");
    ASSERT_EQ(s.set("@rule_mode and\nhost == ${who}\nlevel >= 4"), 0) << s.err;
    EXPECT_TRUE(qexpr_filter_drop(s.h, nullptr, nullptr)); // case flag off: Alpha != alpha
    EXPECT_TRUE(cap.contains("== host[Alpha] [alpha] = 0\n"));
    src.icase = 1;
    EXPECT_FALSE(qexpr_filter_drop(s.h, nullptr, nullptr));
    EXPECT_TRUE(cap.contains(">= level[4] [4] = 1\n"));

    char today[16] = "";
    os_time_date_str("last_week", today, sizeof today);
    ASSERT_EQ(s.set("host find ${last_week}\nhost != '${who}'"), 0);
    EXPECT_NE(s.dump().find("host find " + std::string(today) + "\n"), std::string::npos);
    EXPECT_NE(s.dump().find("host != '${who}'\n"), std::string::npos);

    // Without a getter or a source the walk ends: the record is kept.
    rule_set none;
    ASSERT_EQ(none.set("tag == x"), 0);
    EXPECT_FALSE(qexpr_filter_drop(none.h, nullptr, nullptr));

    str_map_free(text);
    str_map_free(typed);
    pl_map_free(expand);
}

TEST(qexpr, includes)
{
    text_peer::temp_dir t;
    text_peer::write_file(t.file("inc"), "# included\nlevel <= 2\n@rule_mode and\n");
    text_peer::write_file(t.file("nested"), "@include " + t.file("inc") + "\n");
    rule_set s;
    ASSERT_EQ(s.set("tag == x\n@include \"" + t.file("inc") + "\""), 0) << s.err;
    EXPECT_EQ(s.h->rule_mode, 1);
    EXPECT_EQ(qexpr_rule_count(s.h), 2u);
    EXPECT_FALSE(s.drop(rec(2, "x"))); // both hold
    EXPECT_TRUE(s.drop(rec(3, "x")));
    std::string d = s.dump();
    EXPECT_NE(d.find("#include-------------------\nlevel <= 2\n@ rule_mode and\n#end"),
              std::string::npos)
        << d;
    EXPECT_EQ(s.dump(false).find("#include"), std::string::npos);

    EXPECT_EQ(s.set("@include " + t.file("nested")), -1);
    EXPECT_STREQ(s.err, "Only one level of include is supported");
    EXPECT_EQ(s.set("@include " + t.path() + "/${NO_SUCH_VAR_X}missing"), -1);
    EXPECT_EQ(std::string(s.err), "include [" + t.path() + "/${NO_SUCH_VAR_X}missing][" + t.path() +
                                      "/${NO_SUCH_VAR_X}missing] error: " + strerror(ENOENT));
    EXPECT_EQ(s.set("@rule_mode xor"), -1);
    EXPECT_STREQ(s.err, "rule_mode = xor error, [or and]");
    EXPECT_EQ(s.set("@frobnicate 1"), -1);
    EXPECT_STREQ(s.err, "unsupprot cmd [frobnicate] error");
    EXPECT_EQ(s.set("~@frobnicate 1"), 0); // disabled commands are not run
}

// A failed replacement leaves the rules and rule_mode in force.
TEST(qexpr, failures_change_nothing)
{
    text_peer::temp_dir t;
    rule_set s;
    ASSERT_EQ(s.set("a == 1\nb == 2"), 0);
    const std::string before = s.dump();
    const struct {
        std::string text, err;
    } rows[] = {
        {"@rule_mode and\n@include " + t.file("missing"), ""},
        {"@rule_mode and\na == 1 x", "2:8 [x-0x78] syntax error=6"},
        {"@rule_mode and\na bogus 1", "2:0 opcode=[bogus] Unsupported"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(s.set(r.text), -1) << r.text;
        if (!r.err.empty()) {
            EXPECT_EQ(s.err, r.err);
        }
        EXPECT_EQ(s.h->rule_mode, 0) << r.text;
        EXPECT_EQ(s.dump(), before) << r.text;
        EXPECT_FALSE(s.drop(ab(9, 2))) << r.text; // still "or"
    }
    EXPECT_EQ(qexpr_set_rules_file(s.h, t.file("missing").c_str(), s.err), -1);
    EXPECT_STREQ(s.err, "file open failed");
    text_peer::write_file(t.file("bad"), "a ==");
    EXPECT_EQ(qexpr_set_rules_file(s.h, t.file("bad").c_str(), s.err), -1);
    EXPECT_STREQ(s.err, "1:0 mode=7 Incomplete expression error");
    EXPECT_EQ(s.dump(), before);
    text_peer::write_file(t.file("good"), "@rule_mode and\na == 1");
    EXPECT_EQ(qexpr_set_rules_file(s.h, t.file("good").c_str(), s.err), 0);
    EXPECT_EQ(s.h->rule_mode, 1);

    log_capture cap;
    qexpr_rules_reset(s.h);
    EXPECT_EQ(qexpr_add_rules(s.h, 1, "a", "=~", "1", 0), -1);
    EXPECT_TRUE(cap.contains("opcode=[=~] Unsupported"));
    EXPECT_EQ(qexpr_add_rules(s.h, 1, "a b", "==", "1", 0), -1);
    EXPECT_EQ(qexpr_add_rules(s.h, 1, "a", "==", std::string(300, 'x').c_str(), 0),
              QPARSER_TOO_LONG);
    EXPECT_EQ(qexpr_add_rules(s.h, 1, "a", "==", "7", 1), 0);
    EXPECT_EQ(qexpr_add_rules(s.h, 1, "rule_mode", nullptr, "or", 2), 0);
    EXPECT_EQ(qexpr_rules_commit(s.h, s.err), 0);
    EXPECT_EQ(s.h->rule_mode, 0);
    EXPECT_TRUE(s.drop(ab(7, 0)));
    EXPECT_FALSE(s.drop(ab(6, 0)));
}

TEST(qexpr, copy_foreach_and_counts)
{
    rule_set s, d;
    ASSERT_EQ(s.set("@rule_mode and\n~!a == 1\nmsg match \"x y\""), 0);
    EXPECT_EQ(qexpr_rule_count(s.h), 3u);
    EXPECT_TRUE(qexpr_has_rules(s.h));
    ASSERT_EQ(qexpr_copy(d.h, s.h), 0);
    EXPECT_EQ(d.dump(), s.dump());
    EXPECT_EQ(d.h->rule_mode, 1);
    record r;
    r.msg = "a x y";
    EXPECT_FALSE(d.drop(r)); // the copy's pattern is compiled too

    std::string seen;
    qexpr_foreach(
        s.h,
        [](uint8_t enabled, bool is_cmd, const char *name, int32_t opcode, const char *value,
           int32_t mode, void *user) {
            *static_cast<std::string *>(user) += std::to_string(enabled) + std::to_string(is_cmd) +
                                                 name + std::to_string(opcode) + value +
                                                 std::to_string(mode) + ";";
        },
        &seen);
    EXPECT_EQ(seen, "11rule_mode0and0;00a211;10msg34x y0;");

    ASSERT_EQ(s.set("~a == 1\n@rule_mode or"), 0);
    EXPECT_FALSE(qexpr_has_rules(s.h));
    qexpr_set_rule_mode(s.h, 1);
    EXPECT_EQ(s.dump(), "# rule_mode=and\n#main----------------------\n~ a == 1\n@ rule_mode or\n"
                        "#end-----------------------\n");
    rule_set empty;
    EXPECT_EQ(qexpr_rule_count(empty.h), 0u);
    EXPECT_FALSE(qexpr_has_rules(empty.h));
    log_capture cap;
    EXPECT_EQ(qexpr_dump_rules_str(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("expr[h!=NULL]: chk_assert failed\n"));
}

// Dump, parse and dump again: the same text and the same decisions.
TEST(qexpr, dump_reload_round_trip)
{
    setenv("QEXPR_TEST_VAR", "from env", 1);
    const char *corpus[] = {
        "msg find \"a b\"",
        "msg find \"a;b#c\"",
        "msg find 'it\\047s'",
        "msg find \"say \\042hi\\042\"",
        "msg == \"${QEXPR_TEST_VAR}\"",
        "msg == '${QEXPR_TEST_VAR}'",
        "msg == '$HOME'",
        "msg find \"cost $5\"",
        "msg find \"  two blanks\"",
        "msg find ' x'",
        "msg find \"tab\\there\\nnl\"",
        "msg find \\0",
        "~ !msg find \"x y\"\n@rule_mode and\nlevel < 4",
        "@include '/nonexistent dir/x'\n",
        "msg glob \"*a b*|*;*\"\nmsg match \"^(x|y) z$\"",
        "msg find \\x7f\\001",
        "msg find \\\\",
    };
    std::vector<record> records;
    for (const char *m :
         {"a b", "a;b#c", "it's", "say \"hi\"", "from env", "${QEXPR_TEST_VAR}", "$HOME", "cost $5",
          "  two blanks", "x", "tab\there\nnl", "", "x y", "\x7f\x01", "\\", "y z"}) {
        for (uint8_t level : {1, 7}) {
            record r;
            r.msg = m;
            r.level = level;
            records.push_back(r);
        }
    }
    for (const char *text : corpus) {
        rule_set a, b;
        int32_t rc = a.set(text);
        if (strstr(text, "@include")) {
            // Commands stay as written; the dump of a set that never held
            // the include is checked through the parser's canonical form.
            EXPECT_EQ(rc, -1);
            char err[QPARSER_ERR_SIZE];
            char *f = qparser_format(text, err);
            ASSERT_NE(f, nullptr);
            char *g = qparser_format(f, err);
            EXPECT_STREQ(f, g);
            os_free(f);
            os_free(g);
            continue;
        }
        ASSERT_EQ(rc, 0) << text << ": " << a.err;
        std::string d1 = a.dump();
        ASSERT_EQ(b.set(d1), 0) << d1 << ": " << b.err;
        EXPECT_EQ(b.dump(), d1) << text;
        for (const record &r : records)
            EXPECT_EQ(a.drop(r), b.drop(r)) << text << " / " << r.msg;
    }
    rule_set s;
    ASSERT_EQ(s.set("msg find \"a b\"\nmsg == '${QEXPR_TEST_VAR}'\nmsg == ${QEXPR_TEST_VAR}"), 0);
    EXPECT_EQ(s.dump(), "# rule_mode=or\n#main----------------------\n"
                        "msg find \"a b\"\nmsg == '${QEXPR_TEST_VAR}'\nmsg == \"from env\"\n"
                        "#end-----------------------\n");
    unsetenv("QEXPR_TEST_VAR");
}

TEST(qexpr, crc64_matches_python_crcmod)
{
    rule_set s;
    ASSERT_EQ(s.set("@rule_mode and\n~ !msg find \"a b\"\nlevel <= 4\ntag glob x*"), 0);
    std::string d = s.dump();
    text_peer::temp_dir t;
    text_peer::write_file(t.file("d"), d);
    std::string out =
        text_peer::run("/usr/bin/python3 -c \"import sys,crcmod\n"
                       "f=crcmod.mkCrcFun(0x1AD93D23594C935A9, initCrc=0, rev=True, xorOut=0)\n"
                       "print('%x' % f(open(sys.argv[1],'rb').read()))\" '" +
                       t.file("d") + "'");
    char want[24];
    snprintf(want, sizeof want, "%llx\n", static_cast<unsigned long long>(qexpr_rules_crc64(s.h)));
    EXPECT_EQ(out, want);
    EXPECT_NE(qexpr_rules_crc64(s.h), 0u);
}

// "match" agrees with grep -E -i, "glob" with python3 fnmatch on lower-cased
// texts (the case flag is on without a variable source).
TEST(qexpr, match_and_glob_agree_with_peers)
{
    const std::vector<std::string> texts = {
        "disk error on sda", "Disk Failure", "all good",   "ERROR: 42 retries",
        "warn: low space",   "a.b.c",        "abc",        "x=1;y=2",
        "path/to/file.txt",  "file.TXT",     "",           "retry 3 of 5",
        "sda1 mounted at /", "eth0 up",      "eth10 down", "The End",
    };
    const std::vector<std::string> regexes = {
        "error",       "^disk", "(fail|error)", "[0-9]+ retries", "^$",  "a\\.b",
        "eth[0-9]{2}", "end$",  "^.*=.*;",      "sd[a-z][0-9]?",  "x|y", "^(a|t)",
    };
    const std::vector<std::string> globs = {
        "*err*", "disk*", "*.txt", "?bc", "*",          "eth?? *|eth? *",
        "*/*",   "a*c",   "x=*;*", "",    "*good|*end", "*fail*|*warn*",
    };
    text_peer::temp_dir t;
    std::string lines;
    for (const auto &s : texts)
        lines += s + "\n";
    text_peer::write_file(t.file("texts"), lines);

    for (const auto &re : regexes) {
        rule_set s;
        ASSERT_EQ(s.set("msg match '" + re + "'"), 0) << re; // no "$" expansion
        text_peer::write_file(t.file("re"), re);
        std::string out = text_peer::run("grep -n -E -i -f '" + t.file("re") + "' '" +
                                         t.file("texts") + "' | cut -d: -f1; true");
        std::set<int> want;
        for (const auto &l : text_peer::lines(out))
            want.insert(std::stoi(l) - 1);
        for (size_t i = 0; i < texts.size(); i++) {
            record r;
            r.msg = texts[i];
            EXPECT_EQ(!s.drop(r), want.count(int(i)) == 1) << re << " / " << texts[i];
        }
    }

    std::string script = "import fnmatch,sys\n"
                         "texts=open(sys.argv[1]).read().split('\\n')[:-1]\n"
                         "for pat in open(sys.argv[2]).read().split('\\n')[:-1]:\n"
                         "  alts=pat.lower().split('|')\n"
                         "  print(''.join('1' if any(fnmatch.fnmatchcase(x.lower(),a) for a in "
                         "alts) else '0' for x in texts))\n";
    std::string pats;
    for (const auto &g : globs)
        pats += g + "\n";
    text_peer::write_file(t.file("globs"), pats);
    text_peer::write_file(t.file("fn.py"), script);
    auto want = text_peer::lines(text_peer::run("python3 '" + t.file("fn.py") + "' '" +
                                                t.file("texts") + "' '" + t.file("globs") + "'"));
    ASSERT_EQ(want.size(), globs.size());
    for (size_t g = 0; g < globs.size(); g++) {
        qexpr_ctx *h = qexpr_new(nullptr);
        qexpr_rules_reset(h);
        ASSERT_EQ(qexpr_add_rules(h, 1, "msg", "glob", globs[g].c_str(), 0), 0);
        char err[QEXPR_ERR_SIZE];
        ASSERT_EQ(qexpr_rules_commit(h, err), 0);
        for (size_t i = 0; i < texts.size(); i++) {
            record r;
            r.msg = texts[i];
            EXPECT_EQ(!qexpr_filter_drop(h, getter, &r), want[g][i] == '1')
                << globs[g] << " / " << texts[i];
        }
        qexpr_free(h);
    }
}

// Evaluation takes no memory from the allocation hooks.
TEST(qexpr, evaluation_does_not_allocate)
{
    rule_set s;
    ASSERT_EQ(
        s.set("level <= 4\n!tag find debug\nid findhex 44?22\nmsg match \"^disk (error|fail)\"\n"
              "msg glob *x*|*y*\nbig find 77"),
        0);
    record r = rec(7, "main", "Disk Error");
    r.id = 0x11223344;
    bool drop;
    {
        alloc_counter c;
        for (int i = 0; i < 100; i++)
            drop = s.drop(r);
        EXPECT_EQ(c.live(), 0);
    }
    EXPECT_FALSE(drop);
}

// Readers filter while a writer replaces the rules: each decision is that of
// one whole rule text, never of a half-installed one.
TEST(qexpr, replace_while_filtering)
{
    rule_set s;
    ASSERT_EQ(s.set("@rule_mode and\nlevel <= 4\nlevel >= 1"), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            record keep = rec(3), drop = rec(9);
            while (!stop) {
                // Both texts keep level 3 and drop level 9.
                if (s.drop(keep) || !s.drop(drop)) bad++;
            }
        });
    char err[QEXPR_ERR_SIZE];
    for (int i = 0; i < 300; i++) {
        const char *text = i % 2 ? "@rule_mode and\nlevel <= 4\nlevel >= 1"
                                 : "@rule_mode or\nlevel == 3\nmsg match 'x{2}'";
        ASSERT_EQ(qexpr_set_rules(s.h, text, err), 0);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Stacked and nested repetitions that the C library's compiler takes minutes
// or gigabytes on match as POSIX has them; what lies beyond the engine's
// budget (a bound above 1000, nested bounds whose product is, a
// back-reference) is refused, logged, and matches nothing.
TEST(qexpr, costly_patterns_match_or_are_refused)
{
    const struct {
        const char *pattern, *text;
        bool refused, hit;
    } rows[] = {
        {"^disk (error|fail)", "disk error", false, true},
        {"[0-9]{1,3}(\\.[0-9]{1,3}){3}", "ip 10.1.2.3", false, true},
        {"a{1,255}", "aaa", false, true},
        {"[[:alpha:]]+[{]x", "ab{x", false, true},
        {"x{1,}y", "xxy", false, true},
        {"a++++++++++++++++++++++++", "aaa", false, true},
        {"(a|b*){1,500}", "aaa", false, true},
        {"v`++`++???????????????++++", "v````", false, true},
        {"v`++`++???????????????++++", "v", false, false},
        {"x.*?y", "xzzy", false, true},
        {"^d?????++++", "ddd", false, true},
        {"^((((((((d?)+)?)+)?)+)?)+)", "ddd", false, true},
        {"g^d??++++", "gd", false, false},
        {"^a??++++", "aaa", false, true},
        {"^https?://([a-z]+\\.)+[a-z]+(:[0-9]+)?/", "http://a.b.c:80/", false, true},
        {"(.*){1,4096}", "aaa", true, false},
        {"((a{1,20}){1,20}){1,20}", "aaa", true, false},
        {"([[:alpha:]]{1,32}){1,32}", "aaa", true, false},
        {"(a)\\\\1", "aa", true, false}, // the rule text "\\1" is the pattern "\1"
    };
    for (const auto &r : rows) {
        log_capture cap;
        rule_set s;
        ASSERT_EQ(s.set(std::string("msg match '") + r.pattern + "'"), 0) << r.pattern;
        record rec;
        rec.msg = r.text;
        EXPECT_EQ(s.drop(rec), !r.hit) << r.pattern;
        EXPECT_EQ(cap.contains("regcomp"), r.refused) << r.pattern;
    }
}
