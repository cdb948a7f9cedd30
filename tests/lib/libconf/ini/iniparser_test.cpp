#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine.h"
#include "common/log_capture.h"
#include "common/shell_out.h"
#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_vector.h"
#include "common/tmp_files.h"

namespace fs = std::filesystem;

namespace
{

// Every entry as "section<TAB>key=value" (sections alone as "[name]"), in
// table order, with the comment before it.
std::vector<std::string> entries(const dictionary *d, bool with_comments)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < d->size; i++) {
        if (!d->key[i]) continue;
        std::string e = d->val[i] ? std::string(d->key[i]) + "=" + d->val[i]
                                  : "[" + std::string(d->key[i]) + "]";
        if (with_comments && d->comment[i]) e = std::string(d->comment[i]) + "|" + e;
        out.push_back(e);
    }
    return out;
}

std::string str(const char *s)
{
    return s ? s : "(null)";
}

std::vector<std::string> vec(str_vector *v)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; v && i < v->count; i++)
        out.push_back(v->items[i]);
    str_vector_free(v);
    return out;
}

std::vector<std::string> dir_names(const fs::path &p)
{
    std::vector<std::string> out;
    for (auto &e : fs::directory_iterator(p))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

const char *fixture = "top=1\n"
                      "; before the first header\n"
                      "top2 = two words \n"
                      "\n"
                      "[Net]\n"
                      "host = example.org\n"
                      "; about the port\n"
                      "\n"
                      "# more\n"
                      "port=80\n"
                      "list = \"a;b\"   ; kept inside quotes\n"
                      "plain = a;b\n"
                      "cont = a \\\n"
                      "b\n"
                      "garbage line without equals\n"
                      "; comment of net\n"
                      "[net]\n"
                      "host=lower\n"
                      "; trailing comment\n"
                      "\n";

} // namespace

TEST(ini_parse, fixture_entries_and_comments)
{
    dictionary *d = iniparser_load_str(fixture);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> want = {
        "\ttop=1",
        "; before the first header\n|\ttop2=two words",
        "\n|[Net]",
        "Net\thost=example.org",
        "; about the port\n\n# more\n|Net\tport=80",
        "Net\tlist=a;b",
        "Net\tplain=a",
        "Net\tcont=a b",
        "; comment of net\n|[net]",
        "net\thost=lower",
    };
    EXPECT_EQ(entries(d, true), want);
    EXPECT_EQ(str(d->end), "; trailing comment\n\n");
    EXPECT_EQ(str(dictionary_get(d, "Net\thost", nullptr)), "example.org");
    EXPECT_EQ(str(dictionary_get(d, "net\thost", nullptr)), "lower");
    EXPECT_EQ(dictionary_get(d, "NET\thost", nullptr), nullptr);
    dictionary_del(d);
}

TEST(ini_parse, value_forms)
{
    struct {
        const char *line, *key, *val;
    } cases[] = {
        {"k = \"  padded ; # \"", "k", "  padded ; # "},
        {"k = ' \"dq\" '", "k", " \"dq\" "},
        {"k = \"\"", "k", ""},
        {"k = ''", "k", ""},
        {"k =", "k", ""},
        {"k = ;only comment", "k", ""},
        {"k = #x", "k", ""},
        {"k==x=y", "k", "=x=y"},
        {"spaced key  =  v w  ", "spaced key", "v w"},
        {"k = \"unclosed", "k", "unclosed"},
        {"Case=Kept", "Case", "Kept"},
    };
    for (auto &c : cases) {
        std::string text = std::string("[s]\n") + c.line + "\n";
        dictionary *d = iniparser_load_str(text.c_str());
        ASSERT_NE(d, nullptr) << c.line;
        EXPECT_EQ(str(dictionary_get(d, (std::string("s\t") + c.key).c_str(), nullptr)), c.val)
            << c.line;
        dictionary_del(d);
    }
}

TEST(ini_parse, bom_cr_lf_and_malformed_lines)
{
    dictionary *d = iniparser_load_str("\xEF\xBB\xBF[a]\r\nx=1\r\n[]\r\n=bad\r\nno equals\r\ny=2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(entries(d, false), (std::vector<std::string>{"[a]", "a\tx=1", "a\ty=2"}));
    dictionary_del(d);
}

TEST(ini_parse, long_lines_fail_unless_continued)
{
    std::string long_line = "[s]\nk=" + std::string(1100, 'v') + "\n";
    EXPECT_EQ(iniparser_load_str(long_line.c_str()), nullptr);

    // 1000 characters in pieces of 100, each continued by a trailing '\'.
    std::string split = "[s]\nk=";
    for (int i = 0; i < 10; i++)
        split += std::string(100, static_cast<char>('a' + i)) + (i < 9 ? "\\\n" : "\n");
    dictionary *d = iniparser_load_str(split.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strlen(dictionary_get(d, "s\tk", "")), 1000u);
    dictionary_del(d);

    // The same pieces that together pass the buffer fail.
    std::string too_long = "[s]\nk=";
    for (int i = 0; i < 11; i++)
        too_long += std::string(100, 'x') + (i < 10 ? "\\\n" : "\n");
    EXPECT_EQ(iniparser_load_str(too_long.c_str()), nullptr);

    // A last line without a line feed is fine.
    d = iniparser_load_str(("[s]\nk=" + std::string(1000, 'z')).c_str());
    ASSERT_NE(d, nullptr);
    dictionary_del(d);
}

TEST(ini_dump, sections_pre_header_keys_quoting_and_no_section_form)
{
    dictionary *d = iniparser_load_str(fixture);
    ASSERT_NE(d, nullptr);
    char *text = iniparser_dump(d);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "top=1\n"
                       "; before the first header\n"
                       "top2=two words\n"
                       "\n"
                       "[Net]\n"
                       "host=example.org\n"
                       "; about the port\n"
                       "\n"
                       "# more\n"
                       "port=80\n"
                       "list=\"a;b\"\n"
                       "plain=a\n"
                       "cont=a b\n"
                       "; comment of net\n"
                       "[net]\n"
                       "host=lower\n"
                       "; trailing comment\n"
                       "\n");
    os_free(text);
    dictionary_del(d);

    d = iniparser_load_str("; dropped\na = 1\nb = ' x '\n");
    text = iniparser_dump(d);
    EXPECT_STREQ(text, "\ta = 1\n\tb = \" x \"\n");
    os_free(text);
    dictionary_del(d);

    d = dictionary_new(0);
    text = iniparser_dump(d);
    EXPECT_STREQ(text, "");
    os_free(text);
    dictionary_del(d);
}

TEST(ini_dump, quote_choice)
{
    struct {
        const char *val;
        int32_t quote;
    } cases[] = {
        {"plain", 0},     {"", 0},           {"a=b", 0},         {"a\"b'c", 0},      {" lead", '"'},
        {"trail\t", '"'}, {"a;b", '"'},      {"x#y", '"'},       {"\"q", '\''},      {"'q", '"'},
        {"end\\", '"'},   {"''", '"'},       {"\" both ' ", -1}, {"line\nfeed", -1}, {"cr\r", '"'},
        {"a\rb", 0},      {"a\"b'c\\", ';'}, {"\"\"x'", ';'},    {"\"x'", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(iniparser_value_quote(c.val), c.quote) << c.val;
}

TEST(ini_dump, random_values_read_back_or_are_refused)
{
    tmp_dir t;
    std::string path = t.file("p.ini");
    write_file(path, "[s]\n");
    std::mt19937 rng(12345);
    const std::string special = " \t;#\"'\\=[]";
    int refused = 0;
    for (int round = 0; round < 20; round++) {
        conf_handle *h = conf_load(path.c_str());
        ASSERT_NE(h, nullptr);
        std::vector<std::string> vals;
        for (int i = 0; i < 40; i++) {
            std::string v;
            size_t n = rng() % 12;
            for (size_t j = 0; j < n; j++)
                v.push_back(rng() % 3 == 0 ? special[rng() % special.size()]
                                           : static_cast<char>(' ' + rng() % 95));
            std::string key = "k" + std::to_string(i);
            if (conf_set_string(h, "s", key.c_str(), v.c_str()) != 0) {
                // only a value that needs quotes and holds both kinds
                EXPECT_EQ(iniparser_value_quote(v.c_str()), -1) << v;
                vals.push_back("\x01refused");
                refused++;
                continue;
            }
            vals.push_back(v);
        }
        ASSERT_EQ(conf_save(h), 0);
        conf_close(h);
        h = conf_load(path.c_str());
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < 40; i++) {
            if (vals[i] == "\x01refused") continue;
            std::string key = "k" + std::to_string(i);
            EXPECT_EQ(str(conf_get_string(h, "s", key.c_str(), nullptr)), vals[i]) << key;
        }
        conf_close(h);
    }
    EXPECT_GT(refused, 0);
}

TEST(ini_driver, set_refuses_what_the_file_cannot_hold)
{
    conf_handle *h = conf_load_str("[s]\nk=v\n", 0);
    ASSERT_NE(h, nullptr);
    log_capture cap;
    struct {
        const char *sec, *key, *val;
    } bad[] = {
        {"s", "k", "a\nb"}, {"s", "k", "a\rb"},  {"s\n", "k", "v"}, {"s", "k\n", "v"},
        {"s", "a=b", "v"},  {"s", ";k", "v"},    {"s", "#k", "v"},  {"s", "[k", "v"},
        {"s", " k", "v"},   {"s", "", "v"},      {"a]b", "k", "v"}, {"a\tb", "k", "v"},
        {" s", "k", "v"},   {"s", "k", " \"' "},
    };
    for (auto &b : bad)
        EXPECT_EQ(conf_set_string(h, b.sec, b.key, b.val), -1) << b.sec << "/" << b.key;
    std::string long_val(1100, 'x');
    EXPECT_EQ(conf_set_string(h, "s", "k", long_val.c_str()), -1);
    EXPECT_EQ(str(conf_get_string(h, "s", "k", nullptr)), "v");
    char *text = conf_dump(h);
    EXPECT_STREQ(text, "[s]\nk=v\n\n");
    os_free(text);

    // Accepted odd values come back as set.
    EXPECT_EQ(conf_set_string(h, "s", "k", "p#ss;w\"rd "), 0);
    EXPECT_EQ(conf_set_string(h, "", "pre", "x"), 0);
    text = conf_dump(h);
    EXPECT_STREQ(text, "pre=x\n[s]\nk='p#ss;w\"rd '\n\n");
    conf_handle *h2 = conf_load_str(text, 0);
    EXPECT_EQ(str(conf_get_string(h2, "s", "k", nullptr)), "p#ss;w\"rd ");
    EXPECT_EQ(str(conf_get_string(h2, "", "pre", nullptr)), "x");
    os_free(text);
    conf_close(h2);
    conf_close(h);
}

TEST(ini_driver, sections_keys_delete_and_rename)
{
    conf_handle *h = conf_load_str("p=0\n[a]\nx=1\ny=2\n[b]\nx=3\n[a:b]\nz=4\n", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vec(conf_get_sections(h)), (std::vector<std::string>{"a", "b", "a:b"}));
    EXPECT_EQ(vec(conf_get_keys(h, "a")), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(vec(conf_get_keys(h, "")), (std::vector<std::string>{"p"}));
    EXPECT_EQ(vec(conf_get_keys(h, nullptr)), (std::vector<std::string>{"p"}));
    EXPECT_EQ(vec(conf_get_sections_match(h, "a*")), (std::vector<std::string>{"a", "a:b"}));
    EXPECT_EQ(vec(conf_get_sections_match(h, "[ab]")), (std::vector<std::string>{"a", "b"}));

    {
        log_capture cap;
        EXPECT_EQ(conf_rename_section(h, "a", "b"), -1);
        EXPECT_TRUE(cap.contains("nsec=b exist error"));
        EXPECT_EQ(conf_rename_key(h, "a", "x", "w"), 0);
        EXPECT_TRUE(cap.contains("noimpl"));
    }
    EXPECT_EQ(str(conf_get_string(h, "a", "x", nullptr)), "1");
    EXPECT_EQ(conf_rename_section(h, "a", "c"), 0);
    EXPECT_EQ(conf_rename_section(h, "nope", "d"), -2);
    EXPECT_EQ(str(conf_get_string(h, "c", "y", nullptr)), "2");
    EXPECT_EQ(conf_get_string(h, "a", "y", nullptr), nullptr);
    EXPECT_EQ(vec(conf_get_sections(h)), (std::vector<std::string>{"c", "b", "a:b"}));

    EXPECT_EQ(conf_del_key(h, "c", "x"), 0);
    EXPECT_EQ(conf_del_key(h, "c", "x"), -1);
    EXPECT_EQ(conf_del_section(h, "b"), 0);
    EXPECT_EQ(conf_del_section(h, "b"), -2);
    // New keys of an old section are written with it.
    EXPECT_EQ(conf_set_string(h, "c", "new", "n"), 0);
    char *text = conf_dump(h);
    EXPECT_STREQ(text, "p=0\n[c]\ny=2\nnew=n\n\n[a:b]\nz=4\n\n");
    os_free(text);
    conf_close(h);
}

TEST(ini_driver, many_entries_grow_and_stay_in_order)
{
    conf_handle *h = conf_load_str("[s]\n", 0);
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(conf_set_int(h, ("sec" + std::to_string(i % 7)).c_str(),
                               ("k" + std::to_string(i)).c_str(), i),
                  0);
    for (int i = 0; i < 1000; i += 3)
        ASSERT_EQ(conf_del_key(h, ("sec" + std::to_string(i % 7)).c_str(),
                               ("k" + std::to_string(i)).c_str()),
                  0);
    for (int i = 0; i < 1000; i++) {
        int want = i % 3 == 0 ? -1 : i;
        EXPECT_EQ(conf_get_int(h, ("sec" + std::to_string(i % 7)).c_str(),
                               ("k" + std::to_string(i)).c_str(), -1),
                  want);
    }
    std::vector<std::string> keys = vec(conf_get_keys(h, "sec1"));
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), "k1");
    EXPECT_EQ(keys.back(), "k995");
    conf_close(h);
}

TEST(ini_save, round_trip_of_the_fixture)
{
    tmp_dir t;
    std::string path = t.file("fixture.ini");
    write_file(path, fixture);
    conf_handle *h = conf_load(path.c_str());
    ASSERT_NE(h, nullptr);
    dictionary *before = iniparser_load_str(fixture);
    EXPECT_EQ(conf_set_string(h, "Net", "port", "8080"), 0);
    ASSERT_EQ(conf_save(h), 0);
    conf_close(h);

    std::string saved = read_file(path);
    ASSERT_GE(saved.size(), 3u);
    EXPECT_EQ(saved.substr(0, 3), "\xEF\xBB\xBF");
    dictionary *after = iniparser_load(path.c_str());
    ASSERT_NE(after, nullptr);
    dictionary_set(before, "Net\tport", "8080", nullptr);
    // Same entries, same order, same comments, same end text.
    EXPECT_EQ(entries(after, true), entries(before, true));
    EXPECT_EQ(str(after->end), str(before->end));
    EXPECT_NE(saved.find("top=1\n; before the first header\ntop2=two words\n"), std::string::npos);
    EXPECT_EQ(dir_names(t.p), std::vector<std::string>{"fixture.ini"});

    // A second save of the reloaded file gives the same bytes.
    h = conf_load(path.c_str());
    ASSERT_EQ(conf_save(h), 0);
    conf_close(h);
    EXPECT_EQ(read_file(path), saved);
    dictionary_del(before);
    dictionary_del(after);
}

TEST(ini_save, python_configparser_reads_the_saved_file)
{
    ASSERT_TRUE(installed("python3"));
    tmp_dir t;
    std::string path = t.file("plain.ini");
    write_file(path, "[Net]\nhost = h1\n[net]\nHost=h2\nport = 8\n");
    conf_handle *h = conf_load(path.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(conf_set_string(h, "extra", "Mixed_Case", "some value"), 0);
    ASSERT_EQ(conf_set_string(h, "Net", "empty", ""), 0);
    ASSERT_EQ(conf_save(h), 0);
    conf_close(h);
    std::string script = t.file("read.py");
    write_file(script, "import configparser, sys\n"
                       "c = configparser.ConfigParser(interpolation=None,\n"
                       "    comment_prefixes=(';', '#'), inline_comment_prefixes=(';', '#'))\n"
                       "c.optionxform = str\n"
                       "c.read(sys.argv[1], encoding='utf-8-sig')\n"
                       "for s in c.sections():\n"
                       "    for k, v in c.items(s):\n"
                       "        print('%s|%s|%s' % (s, k, v))\n");
    int status = -1;
    std::string out = shell_out("python3 " + script + " " + path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out,
              "Net|host|h1\nNet|empty|\nnet|Host|h2\nnet|port|8\nextra|Mixed_Case|some value\n");
}

TEST(ini_save, keeps_mode_and_owner)
{
    tmp_dir t;
    std::string path = t.file("secret.ini");
    write_file(path, "[yxd]\npasswd=old\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
    }
    conf_handle *h = conf_load(path.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(conf_set_string(h, "yxd", "passwd", "new"), 0);
    ASSERT_EQ(conf_save(h), 0);
    conf_close(h);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    // A group-readable file keeps its bits too.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    h = conf_load(path.c_str());
    ASSERT_EQ(conf_save(h), 0);
    conf_close(h);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_names(t.p), std::vector<std::string>{"secret.ini"});
}

TEST(ini_save, file_size_limit_leaves_the_target_intact)
{
    tmp_dir t;
    std::string path = t.file("big.ini");
    std::string text = "[s]\n";
    for (int i = 0; i < 400; i++)
        text += "key" + std::to_string(i) + "=" + std::string(40, 'v') + "\n";
    write_file(path, text);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        conf_handle *h = conf_load(path.c_str());
        if (!h) _exit(2);
        conf_set_string(h, "s", "key0", "changed");
        int r = conf_save(h);
        _exit(r == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(dir_names(t.p), std::vector<std::string>{"big.ini"});
}

TEST(ini_parse, read_errors_fail_the_load)
{
    // A directory opens but cannot be read: no partial configuration.
    tmp_dir t;
    EXPECT_EQ(iniparser_load(t.p.c_str()), nullptr);
    EXPECT_EQ(iniparser_load(t.file("missing.ini").c_str()), nullptr);
}

TEST(ini_save, empty_and_text_handles)
{
    tmp_dir t;
    std::string path = t.file("empty.ini");
    conf_handle *h = conf_create_load(path.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(conf_save(h), 0);
    conf_close(h);
    EXPECT_EQ(read_file(path), "\xEF\xBB\xBF");

    h = conf_load_str("[a]\nb=c\n", 0);
    EXPECT_EQ(conf_save(h), -1);
    conf_close(h);
}
