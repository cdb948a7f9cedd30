// Rule-language parser: one table of texts against their canonical lines or
// exact error messages, plus the statement fields the callback receives.
#include "libpal/qexpr/qparser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "lib/libpal/string/text_peer.h"
#include "libpal/memory/mem.h"

namespace
{

// The canonical form of text, or "ERR:" and the parser's message.
std::string format(const std::string &text)
{
    char err[QPARSER_ERR_SIZE] = "untouched";
    char *out = qparser_format(text.c_str(), err);
    if (!out) return "ERR:" + std::string(err);
    std::string s = out;
    os_free(out);
    EXPECT_EQ(qparser_check(text.c_str(), err), 0) << text;
    return s;
}

struct stmt {
    int enabled;
    std::string name;
    int32_t opcode;
    std::string value;
    bool expand;
    int32_t mode;
};

int32_t collect(void *user, uint8_t enabled, const char *name, int32_t opcode, const char *value,
                bool expand, int32_t mode)
{
    static_cast<std::vector<stmt> *>(user)->push_back({enabled, name, opcode, value, expand, mode});
    return 0;
}

} // namespace

TEST(qparser, texts_against_lines_and_messages)
{
    const std::string a300(300, 'a');
    const std::string long_op(70, '=');
    std::string esc63;
    for (int i = 0; i < 63; i++)
        esc63 += "\\047";
    const struct {
        std::string text, want;
    } rows[] = {
        // statements, separators, comments
        {"", ""},
        {"level<4", "level < 4\n"},
        {"level <4", "level < 4\n"},
        {"level < 4", "level < 4\n"},
        {"level<=4;a!=x", "ERR:1:0 mode=7 Incomplete expression error"},
        {"level<=4;a != x", "level <= 4\na != x\n"},
        {"a != 1", "a != 1\n"},
        {"msg find\tx", "msg find x\n"},
        {"a gfind b\r\nb !startswith c\r\n", "a gfind b\nb !startswith c\n"},
        {"tag find x # note", "tag find x\n"},
        {"# note; tag find x", "tag find x\n"},
        {"# note\ntag find x#c\n", "tag find x\n"},
        {"'a quoted aside' a == 1", "a == 1\n"},
        {"~ !tag find x", "~ !tag find x\n"},
        {"~!a==1;b find x", "~ !a == 1\nb find x\n"},
        {"~@rule_mode and", "~ @ rule_mode and\n"},
        {"@rule_mode=and", "@ rule_mode and\n"},
        {"@ include \"/a b/c\"", "@ include \"/a b/c\"\n"},
        {"a == \"unterminated", "a == unterminated\n"},
        {"_x.y-z@w == 1", "_x.y-z@w == 1\n"},
        // quoting and escapes
        {"msg find \"a b\"", "msg find \"a b\"\n"},
        {"msg find \"a;b#c\"", "msg find \"a;b#c\"\n"},
        {"msg find ' x'", "msg find 'x'\n"},
        {"msg find \" x\"", "msg find \" x\"\n"},
        {"msg find \"x\ny\"", "msg find x\\ny\n"},
        {"msg find a\\tb", "msg find a\\tb\n"},
        {"msg find \\x41\\102", "msg find AB\n"},
        // a quote of the same kind ends a quoted value even after a backslash
        {"msg find \"say \\\"hi\\\"\"", "ERR:1:17 [h-0x68] syntax error=6"},
        {"msg find \"say \\042hi\\042\"", "msg find \"say \\042hi\\042\"\n"},
        {"msg find it\\'s", "msg find \"it\\047s\"\n"},
        {"msg find ${HOME}", "msg find \"${HOME}\"\n"},
        {"msg find '${HOME}'", "msg find '${HOME}'\n"},
        {"msg find 'a b'", "msg find 'a b'\n"},
        {"msg find \\0", "msg find \\0\n"},
        // errors
        {"9x == 1", "ERR:1:1 [9-0x39] error: Var must start with letter or underscore"},
        {"\"x\" == 1", "ERR:1:1 [\"-0x22] error: Var must start with letter or underscore"},
        {"! 9", "ERR:1:3 [9-0x39] error: Var must start with letter or underscore"},
        {"a !=1 x", "ERR:1:0 opcode=[!=1] Unsupported"},
        {"a != 1 x", "ERR:1:8 [x-0x78] syntax error=6"},
        {"a\t== 1", "ERR:1:2 [\t-0x 9] syntax error=2"},
        {"a\n== 1", "ERR:1:2 [\n-0x a] syntax error=2"},
        {"a ,", "ERR:1:3 [,-0x2c] syntax error=3"},
        {"a =,", "ERR:1:4 [,-0x2c] syntax error=4"},
        {"a == \n1", "ERR:1:6 [\n-0x a] syntax error=5"},
        {"level <", "ERR:1:0 mode=7 Incomplete expression error"},
        {"level < ", "ERR:1:0 mode=8 Incomplete expression error"},
        {"@ x", "ERR:1:0 mode=5 Incomplete expression error"},
        {"a == 1\n'open", "ERR:2:0 mode=3 Incomplete expression error"},
        {"~ ~tag", "ERR:1:3 [~-0x7e] error:  ban_cmd character cannot appear"},
        {"a bogus 1", "ERR:1:0 opcode=[bogus] Unsupported"},
        {"a " + long_op + " 1", "ERR:1:0 opcode=[] Unsupported"},
        // line and column counting: quoted newlines do not count
        {"a == \"x\ny\"\n9", "ERR:2:1 [9-0x39] error: Var must start with letter or underscore"},
        {"a == 1\n\n  b == 2 x", "ERR:3:10 [x-0x78] syntax error=6"},
        // fields never overflow: the 256th char is refused
        {a300 + " == 1", "ERR:1:256 [a-0x61] syntax error=2, name too long"},
        {"a == " + a300, "ERR:1:261 [a-0x61] syntax error=7, value too long"},
        {"a == \"" + a300 + "\"", "ERR:1:262 [a-0x61] syntax error=7, value too long"},
        {"a == " + std::string(255, 'v'), "a == " + std::string(255, 'v') + "\n"},
        // and only values that can be written back within it
        {"a == \"x" + std::string(100, '\'') + "\"", "ERR:1:0 value of [a] is too long"},
        {"a == \"x" + std::string(63, '\'') + "\"", "a == \"x" + esc63 + "\"\n"},
    };
    log_capture quiet;
    for (const auto &r : rows)
        EXPECT_EQ(format(r.text), r.want) << "text: " << r.text;
}

TEST(qparser, callback_fields)
{
    std::vector<stmt> got;
    char err[QPARSER_ERR_SIZE];
    ASSERT_EQ(
        qparser_parse("~!a==1;@include '/x y';msg find ' q';b glob \"${X}\"", collect, &got, err),
        0)
        << err;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].enabled, 0);
    EXPECT_EQ(got[0].mode, QEXPR_MODE_NEGATED);
    EXPECT_EQ(got[0].opcode, 2);
    EXPECT_TRUE(got[0].expand);
    EXPECT_EQ(got[1].mode, QEXPR_MODE_CMD);
    EXPECT_EQ(got[1].opcode, 0);
    EXPECT_EQ(got[1].value, "/x y");
    EXPECT_FALSE(got[1].expand); // commands are never expanded here
    EXPECT_EQ(got[2].value, "q");
    EXPECT_FALSE(got[2].expand); // single quotes: no expansion
    EXPECT_EQ(got[3].opcode, 30);
    EXPECT_EQ(got[3].value, "${X}");
    EXPECT_TRUE(got[3].expand);

    // Statements completed before an error have reached the callback.
    got.clear();
    EXPECT_EQ(qparser_parse("a == 1; b == 2 x", collect, &got, err), -1);
    EXPECT_EQ(got.size(), 2u);
}

TEST(qparser, callback_failures_and_files)
{
    char err[QPARSER_ERR_SIZE];
    auto fail2 = [](void *, uint8_t, const char *, int32_t, const char *, bool, int32_t) {
        return int32_t(-2);
    };
    auto fail1 = [](void *, uint8_t, const char *, int32_t, const char *, bool, int32_t) {
        return int32_t(-1);
    };
    EXPECT_EQ(qparser_parse("lvl == 1", fail2, nullptr, err), -2);
    EXPECT_STREQ(err, "var [lvl] does not exist");
    EXPECT_EQ(qparser_parse("lvl == 1 ", fail1, nullptr, err), -1);
    EXPECT_STREQ(err, "expr malloc failed");

    text_peer::temp_dir t;
    text_peer::write_file(t.file("r"), "~!a==1;b find x\n");
    text_peer::write_file(t.file("empty"), "");
    text_peer::write_file(t.file("bad"), "a ==");
    EXPECT_EQ(qparser_check_file(t.file("r").c_str(), err), 0);
    char *f = qparser_format_file(t.file("r").c_str(), err);
    EXPECT_STREQ(f, "~ !a == 1\nb find x\n");
    os_free(f);
    EXPECT_EQ(qparser_check_file(t.file("empty").c_str(), err), 0);
    EXPECT_EQ(qparser_check_file(t.file("bad").c_str(), err), -1);
    EXPECT_STREQ(err, "1:0 mode=7 Incomplete expression error");
    EXPECT_EQ(qparser_check_file(t.file("missing").c_str(), err), -1);
    EXPECT_STREQ(err, "file open failed");
    EXPECT_EQ(qparser_format_file(t.file("missing").c_str(), err), nullptr);
    EXPECT_STREQ(err, "file open failed");
}
