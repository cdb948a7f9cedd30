// Get/set variable registry: registration, set and get, help, dump and the
// JSON listing checked with python3's json module.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "lib/libpal/string/text_peer.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/value2.h"

namespace
{

std::string g_level = "dbg";

int32_t level_set(const char *value, char *err)
{
    if (strcmp(value, "dbg") && strcmp(value, "err")) {
        str_sprintf_s(err, DVAR_ERR_SIZE, "bad level %s", value);
        return -1;
    }
    g_level = value;
    return 0;
}

int32_t level_get(char *buf, size_t size)
{
    str_safecopy(buf, size, g_level.c_str());
    return 0;
}

std::string take(char *text)
{
    std::string s = text ? text : "(null)";
    os_free(text);
    return s;
}

struct registry {
    dvar_mgr *m = dvar_mgr_new();
    ~registry() { dvar_mgr_free(m); }
};

} // namespace

TEST(dvar, registry_table)
{
    int32_t ftrace = 0;
    dvar_item level{"log.level", DVAR_TYPE_ENUM, 0,         "dbg|err",
                    "log level", level_set,      level_get, {}};
    dvar_item level2 = level;
    dvar_item ftr{"log.ftrace", 0, 0, "0|1", "function trace", nullptr, nullptr, {}};
    ftr.type = DVAR_TYPE_ENUM;
    ftr.value.type = VALUE2_I32_PTR;
    ftr.value.v.pi32 = &ftrace;
    dvar_item bare{"bare", 0, 0, "", "nothing to set", nullptr, level_get, {}};
    dvar_item held{"held", 0, 0, nullptr, nullptr, nullptr, nullptr, {}};
    held.value.type = VALUE2_I32_HELD; // an int32 of 0 held in the record

    registry r;
    ASSERT_NE(r.m, nullptr);
    char err[DVAR_ERR_SIZE];
    char val[DVAR_VALUE_SIZE];
    EXPECT_EQ(dvar_mgr_help(r.m), nullptr);
    EXPECT_EQ(take(dvar_mgr_json(r.m)), "[]");
    {
        log_capture cap;
        EXPECT_EQ(dvar_mgr_add(r.m, &level), 0);
        EXPECT_EQ(dvar_mgr_add(r.m, &level2), -1);
        EXPECT_TRUE(cap.contains("error: var=log.level already exists\n"));
        EXPECT_EQ(dvar_mgr_add(r.m, &bare), -1);
        EXPECT_TRUE(cap.contains("var=bare set error\n"));
        EXPECT_EQ(dvar_mgr_add(r.m, &ftr), 0);
        EXPECT_EQ(dvar_mgr_add(r.m, &held), 0);
    }
    EXPECT_EQ(dvar_mgr_has(r.m, "log.ftrace"), 1);
    EXPECT_EQ(dvar_mgr_has(r.m, "bare"), 0);
    EXPECT_EQ(dvar_mgr_find(r.m, "log.level"), &level);

    const struct {
        const char *name, *value;
        int32_t rc;
        const char *err;
    } sets[] = {
        {"x", "1", VERR_NOT_IMPLEMENTED, "The set variable 'x' does not exist"},
        {"log.level", "err", 0, ""},
        {"log.level", "warn", -1, "bad level warn"},
        {"log.ftrace", "1", 0, ""},
        {"log.ftrace", "abc", -2, "The value 'abc' of 'log.ftrace' is not a number"},
        {"held", "5", 0, ""},
    };
    for (const auto &s : sets) {
        EXPECT_EQ(dvar_mgr_set(r.m, s.name, s.value, err), s.rc) << s.name << "=" << s.value;
        EXPECT_STREQ(err, s.err) << s.name << "=" << s.value;
    }
    EXPECT_EQ(g_level, "err");
    EXPECT_EQ(ftrace, 1); // "abc" left it alone
    EXPECT_EQ(held.value.v.i32, 5);

    EXPECT_EQ(dvar_mgr_get(&ftr, val, sizeof val), 0);
    EXPECT_STREQ(val, "1");
    {
        log_capture cap;
        EXPECT_EQ(dvar_mgr_get(&bare, val, sizeof val), 0); // its get procedure
        dvar_item none{"none", 0, 0, "", "", nullptr, nullptr, {}};
        EXPECT_EQ(dvar_mgr_get(&none, val, sizeof val), -1);
        EXPECT_STREQ(val, "error: not support");
        EXPECT_TRUE(cap.contains("error: var.name none get=NULL error\n"));
    }

    EXPECT_EQ(take(dvar_mgr_help(r.m)), "set log.level [dbg|err] -- log level\n"
                                        "set log.ftrace [0|1] -- function trace\n"
                                        "set held [] -- \n");
    ftrace = 0;
    EXPECT_EQ(take(dvar_mgr_dump(r.m)), "log.level=err\nlog.ftrace=0\nheld=5\n");
    EXPECT_EQ(take(dvar_mgr_json(r.m)),
              "[{\"desc\":\"log level\",\"name\":\"log.level\",\"value\":\"err\",\"type\":\"enum\","
              "\"range\":\"dbg/err\"},"
              "{\"desc\":\"function trace\",\"name\":\"log.ftrace\",\"value\":\"0\","
              "\"type\":\"enum\",\"range\":\"0/1\"},"
              "{\"desc\":\"\",\"name\":\"held\",\"value\":\"5\",\"type\":\"string\"} ]");

    str_array *names = dvar_mgr_names(r.m);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 3u);
    EXPECT_EQ(names->items[1], ftr.name); // not copied
    str_array_free(names);
    str_array *range = dvar_mgr_range_list(r.m, "log.ftrace");
    ASSERT_NE(range, nullptr);
    ASSERT_EQ(range->count, 2u);
    EXPECT_STREQ(range->items[0], "0");
    EXPECT_STREQ(range->items[1], "1");
    str_array_free(range);
    EXPECT_EQ(dvar_mgr_range_list(r.m, "x"), nullptr);
}

namespace
{
std::string g_odd_value;
int32_t odd_get(char *buf, size_t size)
{
    str_safecopy(buf, size, g_odd_value.c_str());
    return 0;
}
int32_t odd_set(const char *, char *)
{
    return 0;
}
} // namespace

// Values that need quoting in the dump, and texts that JSON must escape.
TEST(dvar, dump_quotes_and_json_escapes)
{
    registry r;
    std::string name = "odd\"name\\";
    std::string desc = "say \"hi\"\\ \x01\x1f\t\n\r\b\f</script>";
    dvar_item odd{nullptr, DVAR_TYPE_ENUM, 0, "a|\"b\"|c\\", nullptr, odd_set, odd_get, {}};
    odd.name = name.c_str();
    odd.desc = desc.c_str();
    ASSERT_EQ(dvar_mgr_add(r.m, &odd), 0);

    const struct {
        const char *value, *dumped;
    } rows[] = {{"", "''"}, {"a b", "'a b'"}, {"a;b", "'a;b'"}, {"a\tb", "'a\tb'"}, {"ab", "ab"}};
    for (const auto &row : rows) {
        g_odd_value = row.value;
        EXPECT_EQ(take(dvar_mgr_dump(r.m)), name + "=" + row.dumped + "\n") << row.value;
    }

    g_odd_value = "C:\\logs\\\"x\"\x7f\x02";
    std::string json = take(dvar_mgr_json(r.m));
    // python3 reads every field back as the bytes that went in.
    std::string out = text_peer::python("import json,sys\n"
                                        "a=json.loads(sys.stdin.read())\n"
                                        "for o in a:\n"
                                        "  for k in ('name','value','desc','type','range'):\n"
                                        "    print(k, o[k].encode('latin-1').hex())\n",
                                        json);
    std::string want = "name " + text_peer::to_hex(name) + "\nvalue " +
                       text_peer::to_hex(g_odd_value) + "\ndesc " + text_peer::to_hex(desc) +
                       "\ntype " + text_peer::to_hex("enum") + "\nrange " +
                       text_peer::to_hex("a/\"b\"/c\\") + "\n";
    EXPECT_EQ(out, want) << json;
}
