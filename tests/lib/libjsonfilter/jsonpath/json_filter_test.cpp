#include "libjsonfilter/jsonpath/json_filter.h"

#include <json-c/json_object.h>
#include <json-c/json_tokener.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "libjsonfilter/jsonpath/jp_parse.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_map.h"

namespace
{

const char *const DOC = R"({
  "ver": "1.0",
  "store": {
    "book": [
      {"category": "reference", "author": "Nigel Rees", "title": "Sayings of the Century",
       "price": 8, "isbn": null},
      {"category": "fiction", "author": "Evelyn Waugh", "title": "Sword of Honour", "price": 12,
       "tags": ["war", "satire"]},
      {"category": "fiction", "author": "Herman Melville", "title": "Moby Dick",
       "isbn": "0-553-21311-3", "price": 9},
      {"category": "fiction", "author": "J. R. R. Tolkien", "title": "The Lord of the Rings",
       "isbn": "0-395-19395-8", "price": 23, "available": false}
    ],
    "bicycle": {"color": "red", "price": 20, "weight": 7.5}
  },
  "dev": [
    {"name": "/dev/vdev/zero0", "type": "zero", "size": "1G", "bytes": 1073741824},
    {"name": "/dev/vdev/big", "type": "file", "bytes": 5000000000, "on": true},
    {"name": "/dev/vdev/bad", "type": "bad_zero", "bytes": 2147483648, "on": false}
  ],
  "odd keys": {"a.b": 1, "it's": 2, "quo\"te": 3, "back\\slash": 4, "tab\tkey": 5,
               "\u00fcn\u00ef": 6, "\ud83d\ude00": 7, "true": 8, "sp ace": 9},
  "nums": [0, -1, 2147483647, 2147483648, -9223372036854775808, 9223372036854775807, 1.5, "7"],
  "mixed": [1, "1", true, null, 1.0, {"k": 1}, [1]],
  "text": [{"id": 1, "t": "Hello World"}, {"id": 2, "t": "hello world"},
           {"id": 3, "t": "line1\nline2"}, {"id": 4, "t": "abc123"}, {"id": 5, "t": "bc"}]
})";

struct jp_case {
    const char *query;
    const char *expect; // python over the document d
};

// Books, devices and texts as python sees them.
#define BOOKS "d['store']['book']"
#define DEVS "d['dev']"
#define TEXTS "d['text']"

const jp_case CASES[] = {
    // root, this and the ignored label
    {"$", "[d]"},
    {"@", "[d]"},
    {"@.ver", "[d['ver']]"},
    {"x = $.ver", "[d['ver']]"},
    // members, dot and bracket
    {"$.ver", "[d['ver']]"},
    {"$['ver']", "[d['ver']]"},
    {"$[\"ver\"]", "[d['ver']]"},
    {" $ . store . bicycle . color ", "[d['store']['bicycle']['color']]"},
    {"$.store.bicycle", "[d['store']['bicycle']]"},
    {"$.missing", "[]"},
    {"$.ver.x", "[]"},
    {"$.dev.name", "[]"},
    {"$['odd keys']['a.b']", "[1]"},
    {"$['odd keys'][\"it's\"]", "[2]"},
    {"$['odd keys']['it\\'s']", "[2]"},
    {"$['odd keys']['quo\"te']", "[3]"},
    {"$['odd keys'][\"quo\\\"te\"]", "[3]"},
    {"$['odd keys']['back\\\\slash']", "[4]"},
    {"$['odd keys']['tab\\tkey']", "[5]"},
    {"$['odd keys']['tab\\011key']", "[5]"},
    {"$['odd keys']['\\u00fcn\\u00ef']", "[6]"},
    {"$['odd keys']['\\xc3\\xbcn\\xc3\\xaf']", "[6]"},
    {"$['odd keys']['\\ud83d\\ude00']", "[7]"},
    {"$['odd keys']['\\360\\237\\230\\200']", "[7]"},
    {"$['odd keys'].true", "[8]"},
    {"$['odd keys']['sp ace']", "[9]"},
    {"$['odd keys']['\\s\\p ace']", "[9]"},
    // indices
    {"$.store.book[0].title", "[" BOOKS "[0]['title']]"},
    {"$.store.book[3].title", "[" BOOKS "[3]['title']]"},
    {"$.store.book[-1].title", "[" BOOKS "[-1]['title']]"},
    {"$.store.book[-4].author", "[" BOOKS "[-4]['author']]"},
    {"$.store.book[4]", "[]"},
    {"$.store.book[-5]", "[]"},
    {"$.store.book[9223372036854775807]", "[]"},
    {"$.store.book[-9223372036854775808]", "[]"},
    {"$.store[0]", "[]"},
    {"$.mixed[3]", "[None]"},
    {"$.mixed[5].k", "[1]"},
    {"$.mixed[6][0]", "[1]"},
    // wildcards
    {"$.store.book[*].author", "[b['author'] for b in " BOOKS "]"},
    {"$.store.*", "list(d['store'].values())"},
    {"$.store.bicycle[*]", "list(d['store']['bicycle'].values())"},
    {"$.store.book[0].*", "list(" BOOKS "[0].values())"},
    {"$.mixed[*]", "d['mixed']"},
    {"$.mixed.*", "d['mixed']"},
    {"$.ver.*", "[]"},
    {"$.store.book[*].tags[*]", "[t for b in " BOOKS " for t in b.get('tags', [])]"},
    // unions: members and elements in document order
    {"$.store.book[0,2].title", "[" BOOKS "[0]['title'], " BOOKS "[2]['title']]"},
    {"$.store.book[2,0].title", "[" BOOKS "[0]['title'], " BOOKS "[2]['title']]"},
    {"$.store.book[0,-1].price", "[" BOOKS "[0]['price'], " BOOKS "[-1]['price']]"},
    {"$.store.book[0,0].price", "[" BOOKS "[0]['price']]"},
    {"$.dev[*]['type','name']", "[v for e in " DEVS " for k, v in e.items() if k in ('name', 'type')]"},
    {"$.store.bicycle['price',\"color\"]",
     "[v for k, v in d['store']['bicycle'].items() if k in ('price', 'color')]"},
    {"$.store.book[1,'x']", "[" BOOKS "[1]]"},
    // filters with "@" and "$" paths
    {"$.store.book[@.isbn].title", "[b['title'] for b in " BOOKS " if 'isbn' in b]"},
    {"$.store.book[!@.isbn].title", "[b['title'] for b in " BOOKS " if 'isbn' not in b]"},
    {"$.store.book[@.tags[1]].title", "[b['title'] for b in " BOOKS " if len(b.get('tags', [])) > 1]"},
    {"$.store.book[@.tags[1] = 'satire'].title", "[" BOOKS "[1]['title']]"},
    {"$.dev[$.ver = '1.0'].name", "[e['name'] for e in " DEVS "]"},
    {"$.dev[$.ver = '2.0'].name", "[]"},
    {"$.dev[$.nope].name", "[]"},
    {"$.store[@.color].price", "[d['store']['bicycle']['price']]"},
    // numbers, 64 bits wide
    {"$.store.book[@.price > 10].title", "[b['title'] for b in " BOOKS " if b['price'] > 10]"},
    {"$.store.book[@.price >= 12].title", "[b['title'] for b in " BOOKS " if b['price'] >= 12]"},
    {"$.store.book[@.price < 9].title", "[b['title'] for b in " BOOKS " if b['price'] < 9]"},
    {"$.store.book[@.price <= 9].title", "[b['title'] for b in " BOOKS " if b['price'] <= 9]"},
    {"$.store.book[@.price = 9].title", "[b['title'] for b in " BOOKS " if b['price'] == 9]"},
    {"$.store.book[@.price != 9].title", "[b['title'] for b in " BOOKS " if b['price'] != 9]"},
    {"$.store.book[10 < @.price].title", "[b['title'] for b in " BOOKS " if 10 < b['price']]"},
    {"$.dev[@.bytes > 2147483647].name", "[e['name'] for e in " DEVS " if e['bytes'] > 2147483647]"},
    {"$.dev[@.bytes = 5000000000].name", "[" DEVS "[1]['name']]"},
    {"$.dev[@.bytes < 4294967296].name", "[e['name'] for e in " DEVS " if e['bytes'] < 2**32]"},
    {"$.nums[@ > 2147483647]", "[n for n in d['nums'] if type(n) is int and n > 2147483647]"},
    {"$.nums[@ = 2147483648]", "[2147483648]"},
    {"$.nums[@ < -1]", "[-9223372036854775808]"},
    {"$.nums[@ = 9223372036854775807]", "[9223372036854775807]"},
    {"$.nums[@ >= -9223372036854775808]", "[n for n in d['nums'] if type(n) is int]"},
    {"$.store.bicycle[@ = 7]", "[]"},
    {"$.nums[@ = 7]", "[]"},
    // kinds never mix: strings, booleans, numbers and doubles
    {"$.nums[@ = '7']", "['7']"},
    {"$.mixed[@ = 1]", "[1]"},
    {"$.mixed[@ = '1']", "['1']"},
    {"$.mixed[@ = true]", "[True]"},
    {"$.nums[@ != 0]", "[n for n in d['nums'] if type(n) is int and n != 0]"},
    {"$.mixed[@ != 1]", "[]"},
    {"$.dev[@.on = true].name", "[" DEVS "[1]['name']]"},
    {"$.dev[@.on = false].name", "[" DEVS "[2]['name']]"},
    {"$.dev[@.on != false].name", "[" DEVS "[1]['name']]"},
    {"$.dev[@.on > false].name", "[" DEVS "[1]['name']]"},
    {"$.dev[@.on].name", "[e['name'] for e in " DEVS " if 'on' in e]"},
    {"$.store.book[@.available = false].title", "[" BOOKS "[3]['title']]"},
    {"$.store.book[@.available = 0].title", "[]"},
    {"$.dev[@.type = \"zero\"].size", "[" DEVS "[0]['size']]"},
    {"$.dev[@.type > 'file'].type", "[e['type'] for e in " DEVS " if e['type'] > 'file']"},
    {"$.dev[@.type <= 'file'].type", "[e['type'] for e in " DEVS " if e['type'] <= 'file']"},
    {"$.dev[@.size = 1].name", "[]"},
    // "&&", "||", "!" and parentheses
    {"$.store.book[@.category = 'fiction' && @.price < 20].title",
     "[b['title'] for b in " BOOKS " if b['category'] == 'fiction' and b['price'] < 20]"},
    {"$.store.book[@.category = 'reference' || @.price > 20].title",
     "[b['title'] for b in " BOOKS " if b['category'] == 'reference' or b['price'] > 20]"},
    {"$.store.book[!(@.category = 'fiction')].title", "[" BOOKS "[0]['title']]"},
    {"$.store.book[(@.price < 9 || @.price > 20) && @.category = 'fiction'].title",
     "[" BOOKS "[3]['title']]"},
    {"$.store.book[@.price < 9 || @.price > 20 && @.category = 'fiction'].title",
     "[" BOOKS "[0]['title'], " BOOKS "[3]['title']]"},
    {"$.store.book[!!@.isbn].title", "[b['title'] for b in " BOOKS " if 'isbn' in b]"},
    {"$.store.book[(@.price > 10) = true].title", "[b['title'] for b in " BOOKS " if b['price'] > 10]"},
    {"$.store.bicycle[true]", "list(d['store']['bicycle'].values())"},
    {"$.store.bicycle[false]", "[]"},
    // "~" with flags i, s and e
    {"$.store.book[@.author ~ /melville/i].title", "[" BOOKS "[2]['title']]"},
    {"$.store.book[@.author ~ /melville/].title", "[]"},
    {"$.store.book[@.title ~ /^the/i].title", "[" BOOKS "[3]['title']]"},
    {"$.store.book[@.title ~ 'Dick'].title", "[" BOOKS "[2]['title']]"},
    {"$.store.book[/Lord/ ~ @.title].title", "[" BOOKS "[3]['title']]"},
    {"$.store.book[/ord/ ~ @.title].title", "[" BOOKS "[1]['title'], " BOOKS "[3]['title']]"},
    {"$.store.book[@.price ~ '^2'].title", "[" BOOKS "[3]['title']]"},
    {"$.store.book[@.isbn ~ /^0-[0-9]\\{3\\}-1/].title", "[" BOOKS "[3]['title']]"},
    {"$.store.book[@.isbn ~ /^0-[0-9]{3}-1/e].title", "[" BOOKS "[3]['title']]"},
    {"$.text[@.t ~ /^hello/].id", "[2]"},
    {"$.text[@.t ~ /^hello/i].id", "[1, 2]"},
    {"$.text[@.t ~ /^line2/].id", "[3]"},
    {"$.text[@.t ~ /^line2/s].id", "[]"},
    {"$.text[@.t ~ /1.l/].id", "[]"},
    {"$.text[@.t ~ /1.l/s].id", "[3]"},
    {"$.text[@.t ~ /line1\\nline2/].id", "[3]"},
    {"$.text[@.t ~ /c[0-9]+$/].id", "[]"},
    {"$.text[@.t ~ /c[0-9]+$/e].id", "[4]"},
    {"$.text[@.t ~ /c[0-9]\\+$/].id", "[4]"},
    {"$.text[@.t ~ /^(abc|bc)/e].id", "[4, 5]"},
    {"$.text[@.t ~ /^(ABC|BC)[0-9]*$/ei].id", "[4, 5]"},
    {"$.text[@.t ~ /\\(b\\)c/].id", "[4, 5]"},
    {"$.text[@.t ~ /a\\/b/].id", "[]"},
    {"$.text[@.t ~ /o W/].id", "[1]"},
    {"$.text[@.t ~ /[/].id", "[]"},
    {"$.dev[@.on ~ 'ru'].name", "[" DEVS "[1]['name']]"},
    {"$.dev[@.bytes ~ /^5/].name", "[" DEVS "[1]['name']]"},
    {"$.text[/x/ ~ /x/].id", "[]"},
    // stacked repetitions that the C library takes minutes to compile match as
    // POSIX has them; bounds beyond the engine's budget and back-references
    // are refused and match nothing
    {"$.dev[@.name ~ /^a??++++/e].name", "[e['name'] for e in " DEVS "]"},
    {"$.dev[@.name ~ /^a\\?\\?\\+\\+\\+\\+/].name", "[e['name'] for e in " DEVS "]"},
    {"$.text[@.t ~ /^ab??++++c/e].id", "[4]"},
    {"$.text[@.t ~ /^a\\?\\?\\+\\+\\+\\+bc/].id", "[4, 5]"},
    {"$.text[@.t ~ /g^d??++++/e].id", "[]"},
    {"$.text[@.t ~ /a\\{1,30000\\}/].id", "[]"},
    {"$.text[@.t ~ /(a{1,100}){1,100}{1,10}/e].id", "[]"},
    {"$.text[@.t ~ /\\(b\\)c\\1/].id", "[]"},
};

std::string take(char *text)
{
    std::string s = text ? text : "<none>";
    os_free(text);
    return s;
}

std::string repeat(const std::string &s, int n)
{
    std::string r;
    while (n-- > 0)
        r += s;
    return r;
}

json_object *parse(const char *text)
{
    json_object *o = json_tokener_parse(text);
    EXPECT_NE(o, nullptr);
    return o;
}

} // namespace

// Every answer equals what python3 picks from the same document by plain
// indexing, compared by value.
TEST(json_filter, answers_equal_plain_indexing)
{
    tmp_dir dir;
    write_file(dir.file("doc.json"), DOC);
    json_object *root = parse(DOC);
    json_object *cases = json_object_new_array();
    for (const jp_case &c : CASES) {
        json_object *row = json_object_new_array();
        json_object_array_add(row, json_object_new_string(c.query));
        json_object_array_add(row, json_object_new_string(c.expect));
        char *got = filter_json(root, c.query, 0);
        json_object_array_add(row, got ? json_object_new_string(got) : nullptr);
        os_free(got);
        json_object_array_add(cases, row);
    }
    write_file(dir.file("cases.json"), json_object_to_json_string_ext(cases, JSON_C_TO_STRING_PLAIN));
    json_object_put(cases);
    json_object_put(root);
    std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libjsonfilter/jsonpath/jp_cases.py";
    std::string out = shell_out("python3 " + script + " " + dir.file("doc.json") + " " +
                                dir.file("cases.json") + " 2>&1; echo rc=$?");
    EXPECT_EQ(out, "rc=0\n");
}

// Plain member paths answer as jq -r does.
TEST(json_filter, plain_paths_equal_jq)
{
    tmp_dir dir;
    write_file(dir.file("doc.json"), DOC);
    json_filter *f = json_filter_open_string(DOC);
    ASSERT_NE(f, nullptr);
    const char *paths[] = {".ver", ".dev[-1].name", ".dev[0].size", ".dev[1].bytes", ".dev[2].on",
                           ".store.book[0].title", ".store.book[-2].isbn", ".store.bicycle.color",
                           ".store.bicycle.price", ".nums[3]", ".nums[-6]", ".mixed[2]"};
    for (const char *p : paths) {
        std::string want = shell_out("jq -r '" + std::string(p) + "' " + dir.file("doc.json"));
        ASSERT_FALSE(want.empty()) << p;
        want.pop_back(); // jq's final line feed
        const char *got = json_filter_get(f, (std::string("$") + p).c_str());
        EXPECT_EQ(got ? got : "<none>", want) << p;
    }
    json_filter_close(f);
}

// Objects come as json-c's spaced text, null as an empty text, several
// results one per line without a final line feed; at most max of them.
TEST(json_filter, result_texts)
{
    json_object *root = parse(DOC);
    json_object *bike = nullptr;
    json_object *store = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(root, "store", &store));
    ASSERT_TRUE(json_object_object_get_ex(store, "bicycle", &bike));
    EXPECT_EQ(take(filter_json(root, "$.store.bicycle", 0)),
              json_object_to_json_string_ext(bike, JSON_C_TO_STRING_SPACED));
    EXPECT_EQ(take(filter_json(root, "$.store.bicycle", 0)),
              "{ \"color\": \"red\", \"price\": 20, \"weight\": 7.5 }");
    EXPECT_EQ(take(filter_json(root, "$.mixed[3]", 0)), "");
    EXPECT_EQ(take(filter_json(root, "$.mixed[1,2,3,4]", 0)), "1\ntrue\n\n1.0");
    EXPECT_EQ(take(filter_json(root, "$.mixed[6]", 0)), "[ 1 ]");
    EXPECT_EQ(take(filter_json(root, "$.store.book[*].price", 2)), "8\n12");
    EXPECT_EQ(take(filter_json(root, "$.store.book[*].price", 1)), "8");
    EXPECT_EQ(take(filter_json(root, "$.nope", 0)), "<none>");
    json_object_put(root);

    char *v = json_get_val("{\"a\": [1, {\"b\": \"x\"}]}", "$.a[1].b");
    EXPECT_EQ(take(v), "x");
    EXPECT_EQ(take(json_get_val("{\"a\": 1}", "$.b")), "<none>");
}

TEST(json_filter, member_map)
{
    json_filter *f = json_filter_open_string(DOC);
    ASSERT_NE(f, nullptr);
    str_map *m = json_filter_get_map(f, "$.dev[1]");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->count, 4u);
    const char *keys[] = {"name", "type", "bytes", "on"};
    const char *vals[] = {"/dev/vdev/big", "file", "5000000000", "true"};
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_STREQ(str_map_key_at(m, i), keys[i]);
        EXPECT_STREQ(str_map_val_at(m, i), vals[i]);
    }
    str_map_free(m);
    m = json_filter_get_map(f, "$.store.book[0]");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(str_map_get(m, "isbn"), "");
    EXPECT_STREQ(str_map_get(m, "price"), "8");
    str_map_free(m);
    // Only an object has members.
    EXPECT_EQ(json_filter_get_map(f, "$.dev"), nullptr);
    EXPECT_EQ(json_filter_get_map(f, "$.ver"), nullptr);
    EXPECT_EQ(json_filter_get_map(f, "$.none"), nullptr);
    EXPECT_EQ(json_filter_get_map(f, "ver"), nullptr);
    json_filter_close(f);
}

TEST(json_filter, query_errors)
{
    struct row {
        std::string query;
        int32_t code;
    };
    const std::string s127(127, 's'), s128(128, 's');
    const row rows[] = {
        {"$.ver", 0},
        {".dev", JP_E_SYNTAX},
        {"dev", JP_E_SYNTAX},
        {"", JP_E_SYNTAX},
        {"$.", JP_E_SYNTAX},
        {"$..ver", JP_E_SYNTAX},
        {"$[", JP_E_SYNTAX},
        {"$[1", JP_E_SYNTAX},
        {"$]", JP_E_SYNTAX},
        {"$[]", JP_E_SYNTAX},
        {"$[1,]", JP_E_SYNTAX},
        {"$[(1]", JP_E_SYNTAX},
        {"$[@.a == 1]", JP_E_SYNTAX},
        {"$[@.a = ]", JP_E_SYNTAX},
        {"$[@.a < 1 < 2]", JP_E_SYNTAX},
        {"$ $", JP_E_SYNTAX},
        {"$.'a'", JP_E_SYNTAX},
        {"$[ver]", JP_E_SYNTAX},
        {"x = ", JP_E_SYNTAX},
        {"$.a#", JP_E_CHAR},
        {"$[?(@.a)]", JP_E_CHAR},
        {"$[@.a & 1]", JP_E_CHAR},
        {"$.a\r", JP_E_CHAR},
        {"$['abc", JP_E_UNCLOSED},
        {"$[\"abc'", JP_E_UNCLOSED},
        {"$[/abc]", JP_E_UNCLOSED},
        {"$['abc\\", JP_E_UNCLOSED},
        {"$['" + s127 + "']", 0},
        {"$['" + s128 + "']", JP_E_LONG},
        {"$." + s127, 0},
        {"$." + s128, JP_E_LONG},
        {"$[/" + s128 + "/]", JP_E_LONG},
        {"$['\\x4']", JP_E_ESCAPE},
        {"$['\\xg0']", JP_E_ESCAPE},
        {"$['\\u12']", JP_E_ESCAPE},
        {"$['\\u12g4']", JP_E_ESCAPE},
        {"$['\\x00']", JP_E_ESCAPE},
        {"$['\\0']", JP_E_ESCAPE},
        {"$['\\000']", JP_E_ESCAPE},
        {"$['\\u0000']", JP_E_ESCAPE},
        {"$['\\777']", JP_E_ESCAPE},
        {"$['\\ud800']", JP_E_ESCAPE},
        {"$['\\ud800x']", JP_E_ESCAPE},
        {"$['\\ud800\\u0041']", JP_E_ESCAPE},
        {"$['\\udc00']", JP_E_ESCAPE},
        {"$[-]", JP_E_ESCAPE},
        {"$[- 1]", JP_E_ESCAPE},
        {"$[9223372036854775808]", JP_E_ESCAPE},
        {"$[-9223372036854775809]", JP_E_ESCAPE},
        {"$[99999999999999999999]", JP_E_ESCAPE},
        {"$[-9223372036854775808]", 0},
        {"$" + repeat("[@", 64) + std::string(64, ']'), 0},
        {"$" + repeat("[@", 65) + std::string(65, ']'), JP_E_DEEP},
        {"$[" + std::string(65, '(') + "1" + std::string(65, ')') + "]", JP_E_DEEP},
        {"$[" + std::string(63, '!') + "@]", 0},
        {"$[" + std::string(64, '!') + "@]", JP_E_DEEP},
        {"$[[1]]", JP_E_SYNTAX},
    };
    for (const row &r : rows) {
        log_capture cap;
        jp_query q;
        EXPECT_EQ(jp_parse(r.query.c_str(), &q), r.code) << r.query;
        if (r.code) {
            EXPECT_EQ(q.path, nullptr);
            EXPECT_TRUE(cap.contains("jp_parse error_code=" + std::to_string(r.code) + "\n"))
                << r.query;
            json_object *o = json_tokener_parse("{\"ver\": 1}");
            EXPECT_EQ(filter_json(o, r.query.c_str(), 0), nullptr) << r.query;
            json_object_put(o);
        }
    }
}

// A text that is not one complete JSON document opens nothing and logs
// json-c's message.
TEST(json_filter, document_errors)
{
    struct row {
        const char *text;
        json_tokener_error err;
    };
    const row rows[] = {
        {"{\"a\": ", json_tokener_error_parse_eof},
        {"", json_tokener_error_parse_eof},
        {"[1, 2", json_tokener_error_parse_eof},
        {"{\"a\" 1}", json_tokener_error_parse_object_key_sep},
        {"{a: 1}", json_tokener_error_parse_object_key_name},
    };
    for (const row &r : rows) {
        log_capture cap;
        EXPECT_EQ(json_filter_open_string(r.text), nullptr) << r.text;
        EXPECT_TRUE(cap.contains(std::string("parse_json Failed error: ") +
                                 json_tokener_error_desc(r.err)))
            << r.text;
        EXPECT_EQ(json_get_val(r.text, "$"), nullptr);
        EXPECT_TRUE(cap.contains("Failed to parse json data: ")) << r.text;
    }
    EXPECT_EQ(json_filter_open_file("/nonexistent/x.json"), nullptr);
    // Top-level scalars and null are documents too.
    for (const char *text : {"5", "\"s\"", "null", " true "}) {
        json_filter *f = json_filter_open_string(text);
        ASSERT_NE(f, nullptr) << text;
        json_filter_close(f);
    }
    json_filter *f = json_filter_open_string("42");
    EXPECT_STREQ(json_filter_get(f, "$"), "42");
    json_filter_close(f);
}

TEST(json_filter, open_file)
{
    tmp_dir dir;
    write_file(dir.file("d.json"), "{\"dev\": [{\"name\": \"/dev/vdev/z\"}]}");
    json_filter *f = json_filter_open_file(dir.file("d.json").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(json_filter_get(f, "$.dev[0].name"), "/dev/vdev/z");
    EXPECT_EQ(json_filter_get(f, "$.dev[1].name"), nullptr);
    json_filter_close(f);
}
