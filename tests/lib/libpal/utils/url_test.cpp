#include "libpal/utils/url.h"

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../string/run_peer.h"
#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_map.h"

namespace
{

struct fields {
    std::string proto, user, passwd, host;
    int port = 0;
    std::string path, query, hash;
    bool operator==(const fields &o) const
    {
        return proto == o.proto && user == o.user && passwd == o.passwd && host == o.host &&
               port == o.port && path == o.path && query == o.query && hash == o.hash;
    }
};

std::ostream &operator<<(std::ostream &os, const fields &f)
{
    return os << "{" << f.proto << "|" << f.user << "|" << f.passwd << "|" << f.host << "|"
              << f.port << "|" << f.path << "|" << f.query << "|" << f.hash << "}";
}

// Parses text; ok is false when url_parse fails.
struct parsed {
    std::vector<char> buf = std::vector<char>(URL_BUF_SIZE);
    pl_url u{};
    bool ok;
    explicit parsed(const std::string &text)
    {
        ok = url_parse(&u, buf.data(), uint32_t(buf.size()), text.c_str()) == 0;
    }
    fields get() const
    {
        return {u.proto, u.user, u.passwd, u.host, u.port, u.path, u.query, u.hash};
    }
    std::string fmt() const
    {
        std::vector<char> out(URL_BUF_SIZE * 4);
        return url_fmt(&u, out.data(), out.size());
    }
};

std::string hex(const std::string &s)
{
    static const char *d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r.empty() ? "-" : r;
}

std::string unhex(const std::string &h)
{
    if (h == "-") return "";
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        r += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return r;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream is(line);
    std::vector<std::string> w;
    for (std::string x; is >> x;)
        w.push_back(x);
    return w;
}

std::vector<std::string> url_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);)
        out.push_back(l);
    return out;
}

std::string query_get(const char *url, const char *key, const char *def = "D")
{
    char buf[64];
    return url_query_get(url, key, def, buf, sizeof buf);
}

} // namespace

TEST(url, parse_forms)
{
    const struct {
        const char *in;
        fields want;
    } rows[] = {
        {"C:\\dir\\f.img", {"file", "", "", "", 0, "C:/dir/f.img", "", ""}},
        {"\\\\?\\C:\\x", {"epath", "", "", "", 0, "C:/x", "", ""}},
        {"\\\\.\\PhysicalDrive0", {"dpath", "", "", "", 0, "PhysicalDrive0", "", ""}},
        {"\\\\srv\\share\\x", {"unc", "", "", "srv", 0, "/share/x", "", ""}},
        {"///sess/dir/f?vol_idx=1", {"name", "", "", "sess", 0, "/dir/f", "vol_idx=1", ""}},
        {"tcp://[::1]:80", {"tcp", "", "", "::1", 80, "/", "", ""}},
        {"yxp://h", {"yxp", "", "", "h", 0, "/", "", ""}},
        {"yxp://u:p:w@h:6688/p", {"yxp", "u", "p:w", "h", 6688, "/p", "", ""}},
        {"yxp://u:p%40s@h:6688/p", {"yxp", "u", "p@s", "h", 6688, "/p", "", ""}},
        {"yxp://a@b:c@h/p", {"yxp", "a@b", "c", "h", 0, "/p", "", ""}},
        {"tcp://h/a@b", {"tcp", "", "", "h", 0, "/a@b", "", ""}},
        {"tcp://h/p?x=a@b", {"tcp", "", "", "h", 0, "/p", "x=a@b", ""}},
        {"tcp://h/p#f", {"tcp", "", "", "h", 0, "/p", "", ""}},
        {"tcp://h/p?a=1#f", {"tcp", "", "", "h", 0, "/p", "a=1", "f"}},
        {"tcp://h/p#f?a=1", {"tcp", "", "", "h", 0, "/p", "a=1", ""}},
        {"tcp://h/p?? a=1", {"tcp", "", "", "h", 0, "/p", "a=1", ""}},
        {"tcp://h#x", {"tcp", "", "", "h", 0, "/", "", ""}},
        {"TCP://H:00080", {"TCP", "", "", "H", 80, "/", "", ""}},
        {"tcp://h:65535", {"tcp", "", "", "h", 65535, "/", "", ""}},
        {"tcp://h /x", {"tcp", "", "", "h", 0, "/x", "", ""}},
        {" \"tcp://h/x\" ", {"tcp", "", "", "h", 0, "/x", "", ""}},
        {"a.img?ro&key=K", {"file", "", "", "", 0, "a.img", "ro&key=K", ""}},
        {"f#x?y", {"file", "", "", "", 0, "f#x", "y", ""}},
        {"", {"file", "", "", "", 0, "", "", ""}},
        {"file:///tmp/x", {"file", "", "", "", 0, "/tmp/x", "", ""}},
        {"x://u%zz%4:%00@h", {"x", "u%zz%4", "%00", "h", 0, "/", "", ""}},
    };
    for (const auto &r : rows) {
        parsed p(r.in);
        ASSERT_TRUE(p.ok) << r.in;
        EXPECT_EQ(p.get(), r.want) << r.in;
    }
}

TEST(url, parse_refuses_bad_ports_and_hosts)
{
    for (const char *bad : {"tcp://h:70000/", "tcp://h:x/y", "tcp://h:/p", "tcp://h:123456",
                            "tcp://h:80x/", "tcp://h:-1", "tcp://h x/p", "tcp://h&x/p",
                            "tcp://[::1]x/", "tcp://h:8 /", "tcp://h :1"}) {
        parsed p(bad);
        EXPECT_FALSE(p.ok) << bad;
        EXPECT_STREQ(p.u.path, "") << bad;
        EXPECT_STREQ(p.u.host, "") << bad;
    }
    // Too long for the working copy: a failure, not an empty path.
    std::string long_url = "yxp://user:SECRET@h/" + std::string(URL_BUF_SIZE, 'a');
    log_capture cap;
    parsed p(long_url);
    EXPECT_FALSE(p.ok);
    EXPECT_FALSE(cap.contains("SECRET"));
}

// The parser writes no byte beyond the size the caller gives.
TEST(url, parse_stays_within_the_buffer)
{
    const std::string text = "yxp://user:pw@host:1/some/path?k=v#h";
    for (uint32_t size = 1; size < 64; ++size) {
        std::unique_ptr<char[]> buf(new char[size]);
        pl_url u{};
        int32_t rc = url_parse(&u, buf.get(), size, text.c_str());
        if (rc == 0) {
            EXPECT_STREQ(u.query, "k=v");
            EXPECT_STREQ(u.hash, "h");
        } else {
            EXPECT_STREQ(u.path, "");
        }
    }
}

// Generated URLs split as python's urlsplit splits them, and print back to
// texts that parse to the same record.
TEST(url, agrees_with_urlsplit_and_round_trips)
{
    std::mt19937 rng(2024);
    auto pick = [&](const std::string &set, int max) {
        std::string s;
        int n = int(rng() % unsigned(max + 1));
        for (int i = 0; i < n; ++i)
            s += set[rng() % set.size()];
        return s;
    };
    const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string userc = alnum + "-._~!$'()*+,;=:@%";
    const std::string hostc = alnum + "-._~!$'()*+,;=%";
    const std::string pathc = alnum + "-._~!$'()*+,;=:@%/&\"<>^`{|}";
    const std::string fragc = pathc + "?#";
    std::vector<std::string> urls;
    while (urls.size() < 500) {
        std::string u = pick("abcdefghijklmnopqrstuvwxyz", 5);
        if (u.empty() || u == "file" || u == "name" || u == "unc" || u == "epath" || u == "dpath")
            u = "yx" + u;
        u += "://";
        if (rng() % 2) {
            std::string ui = pick(userc, 8);
            if (ui.find("%00") != std::string::npos) continue;
            u += ui + "@";
        }
        if (rng() % 5 == 0) {
            char v6[48];
            snprintf(v6, sizeof v6, "[%x:%x::%x]", unsigned(rng() % 65536), unsigned(rng() % 65536),
                     unsigned(rng() % 65536));
            u += v6;
        } else {
            u += pick(hostc, 8);
        }
        if (rng() % 2) u += ":" + std::to_string(rng() % 70000).substr(0, 1 + rng() % 5);
        if (rng() % 4) u += "/" + pick(pathc, 10);
        if (rng() % 2) {
            u += "?" + pick(pathc, 10);
            if (rng() % 2) u += "#" + pick(fragc, 6);
        }
        urls.push_back(u);
    }
    const char *script = R"(
import sys, binascii
from urllib.parse import urlsplit, unquote_to_bytes
def h(b):
    if isinstance(b, str): b = b.encode('latin-1')
    return binascii.hexlify(b).decode() or '-'
for line in sys.stdin.read().split():
    url = binascii.unhexlify(line).decode('latin-1')
    try:
        s = urlsplit(url)
        port = s.port or 0
    except ValueError:
        print('ERR'); continue
    userinfo, at, hostport = s.netloc.rpartition('@')
    user, colon, pw = userinfo.partition(':')
    if hostport.startswith('['):
        host = hostport[1:hostport.index(']')]
    else:
        host = hostport.partition(':')[0]
    print(' '.join([h(s.scheme), h(unquote_to_bytes(user)), h(unquote_to_bytes(pw)), h(host),
                    str(port), h(s.path or '/'), h(s.query), h(s.fragment)]))
)";
    std::string feed, got;
    for (const auto &u : urls)
        feed += hex(u) + "\n";
    ASSERT_EQ(run_peer({"python3", "-c", script}, feed, &got), 0);
    auto want = url_lines(got);
    ASSERT_EQ(want.size(), urls.size());
    int refused = 0;
    for (size_t i = 0; i < urls.size(); ++i) {
        parsed p(urls[i]);
        if (want[i] == "ERR") {
            EXPECT_FALSE(p.ok) << urls[i];
            ++refused;
            continue;
        }
        ASSERT_TRUE(p.ok) << urls[i];
        auto w = words(want[i]);
        ASSERT_EQ(w.size(), 8u);
        fields f{unhex(w[0]),     unhex(w[1]), unhex(w[2]), unhex(w[3]),
                 std::stoi(w[4]), unhex(w[5]), unhex(w[6]), unhex(w[7])};
        EXPECT_EQ(p.get(), f) << urls[i];
        parsed again(p.fmt());
        ASSERT_TRUE(again.ok) << p.fmt();
        EXPECT_EQ(again.get(), p.get()) << urls[i] << " -> " << p.fmt();
    }
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 200);
}

TEST(url, credentials_with_delimiters_round_trip)
{
    const char *texts[] = {"a@b", "c:d", "e/f", "g?h", "i%j", "%41", "#", "[x]", " s p ", ""};
    for (const char *user : texts)
        for (const char *pw : texts) {
            for (const char *proto : {"yxp", "name", "unc", "file"}) {
                pl_url u{};
                u.proto = proto;
                u.user = user;
                u.passwd = pw;
                u.host = strcmp(proto, "unc") ? "h" : "srv";
                u.port = 6688;
                u.path = "/p";
                u.query = "k=v";
                u.hash = "";
                char out[256];
                url_fmt(&u, out, sizeof out);
                parsed p(out);
                ASSERT_TRUE(p.ok) << out;
                fields want{proto, user, pw, u.host, 6688, "/p", "k=v", ""};
                // A trimmed user cannot keep outer blanks: they are escaped.
                EXPECT_EQ(p.get(), want) << out;
            }
        }
    // Hosts that need brackets, and special forms that must not change form.
    const struct {
        fields f;
        const char *text;
    } rows[] = {
        {{"tcp", "", "", "::1", 80, "/", "", ""}, "tcp://[::1]:80/"},
        {{"unc", "", "", ".", 0, "/x", "", ""}, "unc://./x"},
        {{"file", "", "", "", 0, "//x", "", ""}, "file:////x"},
        {{"file", "", "", "", 0, "/p", "", "h"}, "file:///p?#h"},
        {{"tcp", "", "", "h", 0, "/p", "", "frag"}, "tcp://h/p?#frag"},
        {{"epath", "", "", "", 0, "C:/x", "q", ""}, "//?/C:/x?q"},
        {{"file", "", "", "", 0, "/", "a://b", ""}, "file:///?a://b"},
    };
    for (const auto &r : rows) {
        pl_url u{};
        u.proto = r.f.proto.c_str();
        u.user = r.f.user.c_str();
        u.passwd = r.f.passwd.c_str();
        u.host = r.f.host.c_str();
        u.port = uint16_t(r.f.port);
        u.path = r.f.path.c_str();
        u.query = r.f.query.c_str();
        u.hash = r.f.hash.c_str();
        char out[256];
        EXPECT_STREQ(url_fmt(&u, out, sizeof out), r.text);
        parsed p(out);
        ASSERT_TRUE(p.ok) << out;
        EXPECT_EQ(p.get(), r.f) << out;
    }
    // A result that does not fit is "".
    parsed p("yxp://u:p@host:1/a/long/path?q=1");
    char small[8];
    log_capture cap;
    EXPECT_STREQ(url_fmt(&p.u, small, sizeof small), "");
}

TEST(url, query_lookup)
{
    const struct {
        const char *url, *key, *want;
    } rows[] = {
        {"img?ro&key=K&vol_idx=2", "key", "K"},
        {"img?ro&key=K&vol_idx=2", "vol_idx", "2"},
        {"x?a=5&b", "a", "5"},
        {"x?b&a=5", "a", "5"},
        {"x?a= 7 ", "a", "7"},
        {"x?a=", "a", ""},
        {"x? a =1", "a", "1"},
        {"x?A=1", "a", "D"},
        {"x?a=1&a=2", "a", "1"},
        {"a=3&b=4", "b", "4"},
        {"x?a=a%20b+c%2B", "a", "a b+c+"},
        {"x", "a", "D"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(query_get(r.url, r.key), r.want) << r.url << " " << r.key;
    EXPECT_EQ(query_get(nullptr, "a"), "D");

    EXPECT_EQ(url_query_get_int("img?ro&key=K&vol_idx=2", "vol_idx", -1), 2);
    EXPECT_EQ(url_query_get_int("x?a=5&b", "a", -1), 5);
    EXPECT_EQ(url_query_get_int("x?b&a=5", "a", -1), 5);
    EXPECT_EQ(url_query_get_int("x?a= 7 ", "a", -1), 7);
    EXPECT_EQ(url_query_get_int("x?a=", "a", -1), -1);
    EXPECT_EQ(url_query_get_ll("x?a=-5000000000", "a", 0), -5000000000LL);
    EXPECT_EQ(url_query_get_size("x?s=4k", "s", 0), 4096u);
    EXPECT_TRUE(url_query_has("x?b&a=5", "a"));
    EXPECT_FALSE(url_query_has("x?a5", "a"));
    EXPECT_FALSE(url_query_has(nullptr, "a"));

    char *dup = url_query_get_dup("x?k=v%21", "k", "d");
    EXPECT_STREQ(dup, "v!");
    os_free(dup);
    // A value of any length comes back whole from the copying getter.
    std::string big = "x?key=" + std::string(6000, 'K');
    dup = url_query_get_dup(big.c_str(), "key", "");
    EXPECT_EQ(std::string(dup), std::string(6000, 'K'));
    os_free(dup);
}

// Well-formed escapes decode as python's unquote decodes them.
TEST(url, query_values_agree_with_unquote)
{
    std::mt19937 rng(5);
    const std::string chars = "abcXYZ019 +-._~!$'()*,;:@/?";
    std::vector<std::string> values;
    for (int i = 0; i < 200; ++i) {
        std::string v;
        int n = int(rng() % 12);
        for (int j = 0; j < n; ++j) {
            if (rng() % 4 == 0) {
                char e[4];
                snprintf(e, sizeof e, "%%%02X", unsigned(1 + rng() % 255));
                v += e;
            } else {
                v += chars[rng() % chars.size()];
            }
        }
        // '&' and '#' would end the value; both stay escaped.
        values.push_back(v);
    }
    std::string feed, got;
    for (const auto &v : values)
        feed += hex(v) + "\n";
    const char *script = "import sys,binascii\nfrom urllib.parse import unquote_to_bytes\n"
                         "for l in sys.stdin.read().split():\n"
                         "    v=binascii.unhexlify(l.strip('-')).decode('latin-1').strip()\n"
                         "    print(binascii.hexlify(unquote_to_bytes(v)).decode() or '-')\n";
    ASSERT_EQ(run_peer({"python3", "-c", script}, feed, &got), 0);
    auto want = url_lines(got);
    ASSERT_EQ(want.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        std::string url = "img?x=1&v=" + values[i] + "&y=2";
        std::string expect = unhex(want[i]);
        if (expect.find('\0') != std::string::npos) continue;
        char out[256];
        ASSERT_EQ(url_query_get_imp(url.c_str(), "v", "", out, sizeof out), 0) << url;
        EXPECT_EQ(std::string(out), expect) << url;
    }
}

TEST(url, checked_getters_fail_on_bad_values)
{
    int32_t i = 42;
    EXPECT_EQ(url_query_get_int_chk("x?a=12", "a", 0, &i), 0);
    EXPECT_EQ(i, 12);
    EXPECT_EQ(url_query_get_int_chk("x?b=1", "a", 9, &i), 0);
    EXPECT_EQ(i, 9);
    EXPECT_EQ(url_query_get_int_chk("x?a=", "a", 8, &i), 0);
    EXPECT_EQ(i, 8);
    log_capture cap;
    i = 42;
    for (const char *bad : {"x?a=1x", "x?a=abc", "x?a=99999999999", "x?a=1.5"}) {
        EXPECT_EQ(url_query_get_int_chk(bad, "a", 0, &i), -1) << bad;
        EXPECT_EQ(i, 42) << bad;
    }
    std::string long_num = "x?a=" + std::string(100, '1');
    EXPECT_EQ(url_query_get_int_chk(long_num.c_str(), "a", 0, &i), -1);
    int64_t ll = 0;
    EXPECT_EQ(url_query_get_ll_chk("x?a=-5000000000", "a", 0, &ll), 0);
    EXPECT_EQ(ll, -5000000000LL);
    EXPECT_EQ(url_query_get_ll_chk("x?a=5e3", "a", 0, &ll), -1);
    uint64_t sz = 7;
    EXPECT_EQ(url_query_get_size_chk("x?s=4k", "s", 0, &sz), 0);
    EXPECT_EQ(sz, 4096u);
    EXPECT_EQ(url_query_get_size_chk("x?s=0", "s", 1, &sz), 0);
    EXPECT_EQ(sz, 0u);
    EXPECT_EQ(url_query_get_size_chk("x?s=0k", "s", 1, &sz), 0);
    EXPECT_EQ(sz, 0u);
    sz = 7;
    for (const char *bad : {"x?s=4q", "x?s=-1", "x?s=k", "x?s=0zz", "x?s=."}) {
        EXPECT_EQ(url_query_get_size_chk(bad, "s", 0, &sz), -1) << bad;
        EXPECT_EQ(sz, 7u) << bad;
    }
    // A text value too long for the caller fails instead of reading as "".
    std::string key = "img?alg=aes&key=" + std::string(5000, 'K');
    std::vector<char> out(4096);
    EXPECT_EQ(url_query_get_chk(key.c_str(), "key", "", out.data(), out.size()), -1);
    EXPECT_STREQ(out.data(), "");
    EXPECT_FALSE(cap.contains("KKKK"));
}

TEST(url, query_rewrites)
{
    const struct {
        const char *url, *key, *val;
        bool escape;
        int32_t mode;
        const char *want;
    } rows[] = {
        {"f", "k", "a b", true, 1, "f?k=a%20b"},
        {"f?", "k", "a b", true, 1, "f?k=a%20b"},
        {"f?k=1", "k", "", true, 4, "f"},
        {"f?k=1&m=2", "k", "", true, 4, "f?m=2"},
        {"f?k=1", "k", "2", true, 2, "f?k=1"},
        {"f", "k", "2", true, 3, "f"},
        {"f?", "k", "2", true, 3, "f"},
        {"f?k=1&m=2&k=3", "k", "9", true, 1, "f?k=9&m=2&k=9"},
        {"f?a=1", "k", "x&y", true, 1, "f?a=1&k=x%26y"},
        {"f?a=1", "k", "x=y", false, 2, "f?a=1&k=x=y"},
        {"f? k =1", "k", "2", true, 3, "f?k=2"},
    };
    for (const auto &r : rows) {
        char url[URL_BUF_SIZE];
        snprintf(url, sizeof url, "%s", r.url);
        EXPECT_EQ(url_set_query(url, r.key, r.val, r.escape, r.mode), 0) << r.url;
        EXPECT_STREQ(url, r.want) << r.url << " " << r.key;
    }
    char del[URL_BUF_SIZE] = "f?k=1&m=2";
    EXPECT_EQ(url_del_query(del, "k"), 0);
    EXPECT_STREQ(del, "f?m=2");
    EXPECT_EQ(url_del_query(del, "m"), 0);
    EXPECT_STREQ(del, "f");
    char esc[URL_BUF_SIZE] = "f";
    EXPECT_EQ(url_set_query_esc(esc, "k", "a b"), 0);
    EXPECT_STREQ(esc, "f?k=a%20b");

    char url[URL_BUF_SIZE] = "f";
    EXPECT_EQ(url_set_query_int_always(url, "i", -3), 0);
    EXPECT_EQ(url_set_query_ll(url, "l", 5000000000LL, URL_QUERY_SET_ALWAYS), 0);
    EXPECT_EQ(url_set_query_kv_esc(url, "s=a b"), 0);
    EXPECT_EQ(url_set_query_kv_raw(url, "r=c+d"), 0);
    EXPECT_EQ(url_set_query_base64(url, "b", "hi?"), 0);
    EXPECT_EQ(url_set_query_base64url(url, "u", "hi?"), 0);
    EXPECT_STREQ(url, "f?i=-3&l=5000000000&s=a%20b&r=c+d&b=aGk/&u=aGk_");
    log_capture cap;
    EXPECT_EQ(url_set_query_kv_esc(url, "novalue"), -1);
    EXPECT_EQ(url_add_query_str(url, "z=1"), 0);
    EXPECT_EQ(std::string(url).substr(std::string(url).size() - 4), "&z=1");
    char bare[URL_BUF_SIZE] = "g";
    EXPECT_EQ(url_add_query_str(bare, "z=1"), 0);
    EXPECT_STREQ(bare, "g?z=1");
    EXPECT_STREQ(url_query_mode_name(2), "set_not_exist");
    EXPECT_STREQ(url_query_mode_name(9), "unkown(9)");
}

TEST(url, query_rewrite_errors_in_order)
{
    const struct {
        const char *key, *val;
        bool escape;
        int32_t mode;
        const char *msg;
    } rows[] = {
        {nullptr, "v", true, 1, "error: key or val cannot be null"},
        {"k", nullptr, true, 1, "error: key or val cannot be null"},
        {"", "", true, 1, "error: key cannot be empty"},
        {"a b", "", false, 1, "error: key cannot contain [;/\\\"'?:@# &=]"},
        {"a=b", "x&y", false, 1, "error: key cannot contain [;/\\\"'?:@# &=]"},
        {"k", "x&y", false, 1, "error: escape_val cannot contain [&]"},
        {"k", "", true, 1, "error: val cannot be empty"},
        {"k", "", false, 3, "error: val cannot be empty"},
    };
    for (const auto &r : rows) {
        char url[URL_BUF_SIZE] = "f?a=1";
        log_capture cap;
        EXPECT_EQ(url_set_query(url, r.key, r.val, r.escape, r.mode), -1) << r.msg;
        EXPECT_STREQ(url, "f?a=1");
        EXPECT_TRUE(cap.contains(r.msg)) << r.msg;
        EXPECT_TRUE(cap.contains("url=[f?a=1] key=[")) << r.msg;
        EXPECT_TRUE(cap.contains("mode=[" + std::string(url_query_mode_name(r.mode)) + "]"));
    }
    char url[URL_BUF_SIZE] = "f?a=1";
    EXPECT_EQ(url_set_query(url, "k", "", true, 4), 0); // deleting needs no value
}

TEST(url, rewrites_that_do_not_fit_change_nothing)
{
    log_capture cap;
    std::string base = "f?a=" + std::string(URL_BUF_SIZE - 20, 'x');
    char url[URL_BUF_SIZE];
    snprintf(url, sizeof url, "%s", base.c_str());
    EXPECT_EQ(url_set_query_esc(url, "k", "0123456789abcdef"), -1);
    EXPECT_EQ(std::string(url), base);
    EXPECT_EQ(url_set_query_esc(url, "k", "01234"), 0);
    EXPECT_EQ(std::string(url), base + "&k=01234");

    std::string nq(URL_BUF_SIZE - 8, 'p');
    snprintf(url, sizeof url, "%s", nq.c_str());
    EXPECT_EQ(url_set_query_esc(url, "key", "value"), -1);
    EXPECT_EQ(std::string(url), nq);
    EXPECT_EQ(url_add_query_str(url, "k=value"), -1);
    EXPECT_EQ(std::string(url), nq);
    EXPECT_EQ(url_add_path(url, "/more/path"), -1);
    EXPECT_EQ(std::string(url), nq);
    EXPECT_EQ(url_set_query_base64(url, "k", std::string(7000, 'b').c_str()), -1);
    EXPECT_EQ(std::string(url), nq);
}

// Secrets in passwords, secret query keys and the head of over-long URLs
// reach no log line and no dump.
TEST(url, log_forms_hide_secrets)
{
    const std::string m = "M4RK3R";
    std::vector<std::string> urls = {
        "yxp://user:" + m + "@h:6688/p?vol_idx=1",
        "yxp://user:p%40" + m + "@h/p",
        "img?ro&alg=" + m + "&key=" + m + "&x=1",
        "img?password=" + m + "&passwd=" + m + "&pwd=" + m,
        "img?cookie=" + m + "&proxy=" + m + "&proxy_url=" + m,
        "img? key =" + m + "&PROXY=" + m,
        "tcp://h/p?a=1#&key=" + m,
        "///sess/f?key=" + m,
        "user:" + m + "@" + std::string(URL_BUF_SIZE, 'z'),
        "yxp://user:" + m + "@h/" + std::string(URL_BUF_SIZE, 'z'),
    };
    log_capture cap;
    testing::internal::CaptureStdout();
    for (const auto &u : urls) {
        char out[URL_BUF_SIZE];
        EXPECT_EQ(std::string(url_log_fmt(u.c_str(), out)).find(m), std::string::npos) << u;
        EXPECT_EQ(std::string(url_safe_hide_fmt(u.c_str(), out)).find(m), std::string::npos);
        parsed p(u);
        url_dump(&p.u);
        char v[64];
        url_query_get(u.c_str(), "key", "", v, sizeof v);
        int32_t n;
        url_query_get_int_chk(u.c_str(), "key", 0, &n);
        if (u.size() >= URL_BUF_SIZE) continue;
        std::vector<char> ub(URL_BUF_SIZE);
        memcpy(ub.data(), u.c_str(), u.size() + 1);
        url_set_query(ub.data(), "bad key", "v", true, 1);
        url_set_query(ub.data(), "key", m.c_str(), false, 7);
        url_set_query(ub.data(), "password", (m + "&").c_str(), false, 1);
        url_set_query_esc(ub.data(), "k", std::string(URL_BUF_SIZE, 'q').c_str());
        url_query_get_int(u.c_str(), "key", 0);
        uint64_t sz;
        url_query_get_size_chk(u.c_str(), "proxy", 0, &sz);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(m), std::string::npos) << out;
    EXPECT_NE(out.find("passwd=_"), std::string::npos);
    for (const auto &l : cap.lines())
        EXPECT_EQ(l.text.find(m), std::string::npos) << l.text;
    EXPECT_FALSE(cap.lines().empty());
}

TEST(url, log_form_texts)
{
    const struct {
        const char *in, *log, *safe;
    } rows[] = {
        {"yxp://u:pw@h:6688/p?a=1&key=K#f", "yxp://u@h:6688/p?a=1&key=_#f",
         "yxp://user:pwd@host:port/p?a=_&key=_#hash"},
        {"\\\\srv\\x", "unc://srv/x", "//host/x"},
        {"///s/p?ro", "///s/p?ro", "///host/p?_"},
        {"/tmp/f?alg=x", "/tmp/f?alg=_", "/tmp/f?alg=_"},
        {"tcp://u@h", "tcp://u@h/", "tcp://user@host/"},
        {"tcp://h:99999", "url parser error", "url parser error"},
    };
    for (const auto &r : rows) {
        char out[URL_BUF_SIZE];
        EXPECT_STREQ(url_log_fmt(r.in, out), r.log);
        EXPECT_STREQ(url_safe_hide_fmt(r.in, out), r.safe);
    }
    char out[URL_BUF_SIZE] = "x";
    EXPECT_STREQ(url_safe_hide_fmt(nullptr, out), "");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(url_safe_hide_fmt("x", nullptr), "out!=NULL|out != nullptr");
}

TEST(url, schemes_and_paths)
{
    EXPECT_FALSE(str_is_url("tcp://h/x"));
    EXPECT_TRUE(str_is_url("/tmp/x"));
    EXPECT_TRUE(str_is_url("C:\\x"));
    EXPECT_TRUE(str_is_url_or_abs_path("C:x"));
    EXPECT_TRUE(str_is_url_or_abs_path("\\x"));
    EXPECT_FALSE(str_is_url_or_abs_path("x/y"));
    EXPECT_TRUE(path_is_vol_prefix("1:/x"));
    EXPECT_FALSE(path_is_vol_prefix("a:/x"));

    const struct {
        const char *in;
        int32_t type;
    } types[] = {
        {"HTTPS://h", 20}, {"yxps://h", 110}, {"/x", 1},       {"\\\\?\\x", 100},
        {"\\\\.\\x", 101}, {"\\\\s\\x", 102}, {"///s/x", 103}, {"net://x", 104},
        {"zz://h", 0},     {"tcp://h:x", 0},  {"nbd://h", 24}, {"ftps://h", 21},
    };
    for (const auto &t : types)
        EXPECT_EQ(url_proto_type(t.in), t.type) << t.in;

    parsed http("HTTP://h"), yxp("yxp://h"), tls("YXPS://h"), https("https://h:8443");
    EXPECT_EQ(url_default_port(&http.u), 80);
    EXPECT_EQ(url_default_port(&yxp.u), 0);
    EXPECT_EQ(url_default_port(&https.u), 8443);
    EXPECT_TRUE(url_is_net_proto(&yxp.u));
    EXPECT_FALSE(url_is_net_proto(&tls.u));
    EXPECT_FALSE(url_is_tls_proto(&tls.u));
    EXPECT_TRUE(url_is_tls_proto(&https.u));

    char buf[4096];
    const struct {
        const char *in, *path;
    } paths[] = {
        {"file://h/p", "//h/p"},        {"\\\\?\\C:\\x", "//?/C:/x"}, {"\\\\.\\d0", "//./d0"},
        {"\\\\srv\\s\\x", "//srv/s/x"}, {"///s/d/f?q", "/d/f"},       {"yxp://h/a/b", "/a/b"},
        {"rel/f?x", "rel/f"},
    };
    for (const auto &p : paths) {
        EXPECT_EQ(url_get_path(p.in, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, p.path) << p.in;
    }
    EXPECT_STREQ(url_get_path_name("yxp://h/a/b.img?x", buf, sizeof buf), "b.img");
    EXPECT_EQ(url_get_host("yxp://u@[fe80::1]:1/", buf), 0);
    EXPECT_STREQ(buf, "fe80::1");
    EXPECT_EQ(url_get_host("/local", buf), -1);
    EXPECT_EQ(url_get_proto("Yxp://h", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Yxp");
    EXPECT_STREQ(url_get_proto_desc("tcp://h:x", buf, sizeof buf), "file://...");
    EXPECT_STREQ(url_get_proto_desc("nbd://h", buf, sizeof buf), "nbd://...");
    EXPECT_EQ(url_strip_query("yxp://u:p@h:1/x?a=1#f", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "yxp://u:p@h:1/x");

    char root[64], path[64];
    EXPECT_EQ(url_split_root_path("yxp://u@h:1/a/b?q=1", root, sizeof root, path, sizeof path), 0);
    EXPECT_STREQ(root, "yxp://u@h:1?q=1");
    EXPECT_STREQ(path, "/a/b");
    EXPECT_EQ(url_split_root_path("/a/b", root, sizeof root, path, sizeof path), 0);
    EXPECT_STREQ(root, "/");
    EXPECT_STREQ(path, "/a/b");
    EXPECT_EQ(url_split_root_path("\\\\srv\\x", root, sizeof root, path, sizeof path), 0);
    EXPECT_STREQ(path, "//srv/x");

    char name[16], rest[16];
    EXPECT_EQ(url_split_name_path("///sess/d/f", name, sizeof name, rest, sizeof rest, true), 0);
    EXPECT_STREQ(name, "sess");
    EXPECT_STREQ(rest, "/d/f");
    EXPECT_EQ(url_split_name_path("///sess/d/f", name, sizeof name, rest, sizeof rest, false), 0);
    EXPECT_STREQ(rest, "d/f");
    EXPECT_EQ(url_split_name_path("///sess", name, sizeof name, rest, sizeof rest, true), 0);
    EXPECT_STREQ(rest, "/");
    EXPECT_EQ(url_split_name_path("\\tmp\\x", name, sizeof name, rest, sizeof rest, true), 0);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(rest, "/tmp/x");
    log_capture cap;
    EXPECT_EQ(
        url_split_name_path("///a-very-long-session/x", name, sizeof name, rest, sizeof rest, true),
        -1);

    char url[URL_BUF_SIZE] = "yxp://h?a=1";
    EXPECT_EQ(url_add_path(url, "d/f"), 0);
    EXPECT_STREQ(url, "yxp://h/d/f?a=1");
    char url2[URL_BUF_SIZE] = "yxp://h";
    EXPECT_EQ(url_add_path(url2, "d"), 0);
    EXPECT_STREQ(url2, "yxp://hd");

    int block[4];
    char mem[URL_BUF_SIZE];
    url_mem_fmt(mem, block, sizeof block);
    void *addr = nullptr;
    size_t size = 0;
    EXPECT_EQ(url_mem_scan(mem, &addr, &size), 0);
    EXPECT_EQ(addr, block);
    EXPECT_EQ(size, sizeof block);
    EXPECT_EQ(url_mem_scan("mem://zz", &addr, &size), -1);

    EXPECT_TRUE(url_has_query("f?a=1"));
    EXPECT_FALSE(url_has_query("f?"));
    str_map *m = url_query_to_map("yxp://h/p?a=1&b=%41");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(str_map_get(m, "b"), "A");
    str_map_free(m);
    EXPECT_EQ(url_query_to_map("yxp://h/p"), nullptr);
}
