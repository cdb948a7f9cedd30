#include "libpal/utils/path.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../string/run_peer.h"
#include "common/log_capture.h"

namespace
{

using edit_fn = char *(*)(char *);

std::string edit(edit_fn fn, const char *in)
{
    char buf[PATH_BUF_SIZE];
    snprintf(buf, sizeof buf, "%s", in);
    return fn(buf);
}

// The normaliser's result, or "<null>" when it fails (out must then be "").
std::string norm_imp(const std::string &in, size_t size = PATH_BUF_SIZE)
{
    std::vector<char> out(size, 'Z');
    char *r = path_normalize_imp(out.data(), size, in.c_str());
    if (!r) {
        EXPECT_EQ(out[0], '\0') << in;
        return "<null>";
    }
    EXPECT_EQ(r, out.data());
    return r;
}

std::string resolve(int mode, const std::string &in, const char *base = "/base",
                    size_t size = PATH_BUF_SIZE)
{
    std::vector<char> out(size, 'Z');
    log_capture cap;
    char *r = path_resolve_mode(mode, in.c_str(), base, out.data(), size);
    if (!r) {
        EXPECT_EQ(out[0], '\0') << in;
        EXPECT_TRUE(cap.contains("error")) << in;
        return "<null>";
    }
    return r;
}

std::string normalize(const std::string &in)
{
    char out[PATH_BUF_SIZE];
    memset(out, 'Z', sizeof out);
    char *r = path_normalize(out, sizeof out, in.c_str());
    if (!r) {
        EXPECT_EQ(out[0], '\0') << in;
        return "<null>";
    }
    return r;
}

std::string components(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "/c";
    return s;
}

std::string random_path(std::mt19937 &rng, const std::vector<std::string> &atoms, int max_len)
{
    std::string s;
    int n = int(rng() % unsigned(max_len));
    for (int i = 0; i < n; ++i)
        s += atoms[rng() % atoms.size()];
    return s;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

} // namespace

TEST(path, normalize_imp_cases)
{
    const struct {
        const char *in, *want;
    } rows[] = {
        {"/a/./b//c/../d/", "/a/b/d"},
        {"a/../..", ".."},
        {"/..", "/"},
        {"", "."},
        {"./", "."},
        {"a/..", "."},
        {"../../x", "../../x"},
        {"///a//b", "/a/b"},
        {"a\\..\\b", "a\\..\\b"},
        {"/", "/"},
        {"../a/..", ".."},
        {"a/./b/.", "a/b"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(norm_imp(r.in), r.want) << r.in;
    // NULL arguments and a result that does not fit fail with out "".
    char out[8] = "x";
    EXPECT_EQ(path_normalize_imp(out, sizeof out, nullptr), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(path_normalize_imp(nullptr, 8, "/a"), nullptr);
    EXPECT_EQ(norm_imp("/abcdefgh", 8), "<null>");
    EXPECT_EQ(norm_imp("/abcdef", 8), "/abcdef");
    EXPECT_EQ(norm_imp("", 1), "<null>");
}

TEST(path, normalize_imp_component_limit)
{
    EXPECT_EQ(norm_imp(components(255)), components(255));
    EXPECT_EQ(norm_imp(components(256)), "<null>");
    // Components that were dropped again do not count.
    EXPECT_EQ(norm_imp(components(255) + "/.." + "/d"), components(254) + "/d");
    std::string rel;
    for (int i = 0; i < 256; ++i)
        rel += "../";
    EXPECT_EQ(norm_imp(rel), "<null>");
}

// posixpath.normpath is the reference, except for texts that begin with
// exactly two '/', which POSIX lets it keep.
TEST(path, normalize_imp_agrees_with_normpath)
{
    std::mt19937 rng(77);
    const std::vector<std::string> atoms = {"a", "bb", ".", "..", "/"};
    std::vector<std::string> inputs;
    while (inputs.size() < 600) {
        std::string s = random_path(rng, atoms, 14);
        if (s.size() >= 2 && s[0] == '/' && s[1] == '/' && (s.size() == 2 || s[2] != '/')) continue;
        inputs.push_back(s);
    }
    std::string script = "import posixpath,sys\nfor l in sys.stdin.read().split('\\n')[:-1]:\n"
                         "    print(posixpath.normpath(l))\n";
    std::string feed, got;
    for (const auto &s : inputs)
        feed += s + "\n";
    ASSERT_EQ(run_peer({"python3", "-c", script}, feed, &got), 0);
    auto want = lines_of(got);
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(norm_imp(inputs[i]), want[i]) << "[" << inputs[i] << "]";
}

TEST(path, normalize_keeps_session_names_and_fails_cleanly)
{
    const struct {
        const char *in, *want;
    } rows[] = {
        {"///sess/dir/../f", "///sess/f"},
        {"///sess", "///sess"},
        {"///sess/", "///sess"},
        {"\\\\\\sess\\a\\.\\b", "///sess/a/b"},
        {"///sess/../x", "<null>"},
        {"///sess/a/../../x", "<null>"},
        {"///../x", "<null>"},
        {"C:\\a\\..\\b", "/C_/b"},
        {"/C:/x", "/C_/x"},
        {"/a/../../b", "/b"},
        {"a//b/", "a/b"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(normalize(r.in), r.want) << r.in;
    log_capture cap;
    EXPECT_EQ(normalize("/" + std::string(PATH_BUF_SIZE, 'a')), "<null>");
    EXPECT_EQ(normalize(components(256)), "<null>");
}

TEST(path, resolve_cases)
{
    setenv("HOME", "/home/u", 1);
    const struct {
        int mode;
        const char *in, *base, *want;
    } rows[] = {
        {0, "x/../y", "/base", "/base/y"},
        {0, "~/x", "/base", "/home/u/x"},
        {0, "~", "/base", "/home/u"},
        {0, "~bob/x", "/base", "/base/~bob/x"},
        {0, "C:\\a\\..\\b", "/base", "C:/b"},
        {0, "C:..", "/base", "C:/"},
        {0, "C:", "/base", "C:"},
        {0, "\\\\srv\\x", "/base", "/srv/x"},
        {0, "//etc/passwd", "/base", "/etc/passwd"},
        {0, "//etc/../x", "/base", "/x"},
        {0, "///name/../x", "/base", "/x"},
        {0, "file:///tmp//x", "/base", "/tmp/x"},
        {0, "x://h/../y", "/base", "x:/y"},
        {0, "x", "", "/x"},
        {0, "../../..", "/base/a", "/"},
        {1, "C:\\a\\b", "/base", "/C_/a/b"},
        {1, "C:", "/base", "/C_"},
        {1, "/c:/x/..", "/base", "/c_"},
        {1, "a/b", "/base", "/base/a/b"},
        // Texts that would not stand from the root are refused.
        {0, "x", "rel", "<null>"},
        {0, "ab:\\\\y", "/base", "<null>"},
        {1, "file:///etc", "/base", "<null>"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(resolve(r.mode, r.in, r.base), r.want) << r.mode << " " << r.in;

    // The working directory stands in for a missing base.
    char cwd[PATH_BUF_SIZE];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(resolve(0, "q/./r", nullptr), std::string(strcmp(cwd, "/") ? cwd : "") + "/q/r");
}

TEST(path, resolve_failures_refuse)
{
    // Too long for the working copy, too many components, too small an out.
    EXPECT_EQ(resolve(0, "/" + std::string(PATH_BUF_SIZE, 'a')), "<null>");
    EXPECT_EQ(resolve(0, std::string(PATH_BUF_SIZE - 10, 'a'), "/0123456789"), "<null>");
    EXPECT_EQ(resolve(0, components(256)), "<null>");
    EXPECT_EQ(resolve(0, components(255)), components(255));
    EXPECT_EQ(resolve(0, "/abcdef", "/", 6), "<null>");
    EXPECT_EQ(resolve(0, "C:/abc", "/", 5), "<null>");
    char out[8] = "x";
    EXPECT_EQ(path_resolve(nullptr, "/", out, sizeof out), nullptr);
    EXPECT_STREQ(out, "");
}

TEST(path, resolve_home_from_user_database)
{
    const char *old = getenv("HOME");
    std::string saved = old ? old : "";
    unsetenv("HOME");
    std::string want;
    std::string got;
    ASSERT_EQ(run_peer({"getent", "passwd", std::to_string(getuid())}, "", &got), 0);
    // name:pw:uid:gid:gecos:home:shell
    size_t pos = 0;
    for (int i = 0; i < 5; ++i)
        pos = got.find(':', pos) + 1;
    want = got.substr(pos, got.find(':', pos) - pos);
    EXPECT_EQ(resolve(0, "~/x"), (want == "/" ? "" : want) + "/x");
    if (old) setenv("HOME", saved.c_str(), 1);
}

// For texts from the root, the result is that of `realpath -m -s`.
TEST(path, resolve_agrees_with_realpath)
{
    std::mt19937 rng(99);
    const std::vector<std::string> atoms = {"a", "bb", ".", "..", "/"};
    std::vector<std::string> args = {"realpath", "-m", "-s", "--"};
    std::vector<std::string> inputs;
    while (inputs.size() < 400)
        inputs.push_back("/" + random_path(rng, atoms, 14));
    inputs.push_back("//etc/../x");
    args.insert(args.end(), inputs.begin(), inputs.end());
    std::string got;
    ASSERT_EQ(run_peer(args, "", &got), 0);
    auto want = lines_of(got);
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(resolve(0, inputs[i]), want[i]) << inputs[i];
    EXPECT_EQ(want.back(), "/x");
}

TEST(path, tests_of_forms)
{
    const struct {
        const char *in;
        bool absolute, relative, root, win;
    } rows[] = {
        {"x://y", true, false, false, true},    {"C:", true, true, false, true},
        {"\\x", true, false, false, true},      {"a/b", false, true, false, false},
        {"C:foo", true, true, false, true},     {"C:/foo", true, false, false, true},
        {"ftp://x", true, false, false, false}, {"/x", true, false, false, false},
        {"a:\\\\b", true, false, false, true},  {"/", true, false, true, false},
        {"\\\\", true, false, true, true},      {"//./", true, false, true, false},
        {"\\\\?\\", true, false, true, true},   {"///", true, false, true, false},
        {"////", true, false, false, false},    {"", false, true, false, false},
        {"1:x", false, true, false, true},      {"a+b.c-d://x", true, false, false, false},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(path_is_absolute(r.in), r.absolute) << r.in;
        EXPECT_EQ(path_is_relative(r.in), r.relative) << r.in;
        EXPECT_EQ(path_is_root(r.in), r.root) << r.in;
        EXPECT_EQ(path_is_win(r.in), r.win) << r.in;
    }
    log_capture cap;
    EXPECT_FALSE(path_is_absolute(nullptr));
    EXPECT_TRUE(cap.contains("expr[path]: chk_assert failed"));

    EXPECT_TRUE(path_has_no_sep("abc"));
    EXPECT_FALSE(path_has_no_sep("a\\b"));
    EXPECT_TRUE(path_has_tail_sep("a\\"));
    EXPECT_FALSE(path_has_tail_sep(""));
    EXPECT_TRUE(path_has_head_sep("/a"));
    EXPECT_FALSE(path_has_head_sep(""));
    EXPECT_TRUE(path_is_same_dir("C:\\d\\a", "C:/d//b"));
    EXPECT_FALSE(path_is_same_dir("/d/a", "/e/a"));
    EXPECT_EQ(path_cmp("\\a\\b", "/a//b"), 0);
    EXPECT_NE(path_cmp("/A/b", "/a/b"), 0);
    EXPECT_EQ(path_casecmp("/A/b", "/a//B"), 0);
}

TEST(path, pieces_of_a_path)
{
    const struct {
        const char *in, *base, *ext, *stem, *dir, *dirname, *noext;
    } rows[] = {
        {"a/b.tar.gz", "b.tar.gz", "gz", "b.tar", "a/", "a", "a/b.tar"},
        {"a.d/b", "b", "", "b", "a.d/", "a.d", "a.d/b"},
        {".bashrc", ".bashrc", "", "", "", ".bashrc", ""},
        {"a.", "a.", "", "a", "", "a.", "a"},
        {"", "", "", "", "", "", ""},
        {"/d/archive.tar.gz", "archive.tar.gz", "gz", "archive.tar", "/d/", "/d", "/d/archive.tar"},
        {"c:\\x\\y.txt", "y.txt", "txt", "y", "c:\\x\\", "c:\\x", "c:\\x\\y"},
        {"/a/", "", "", "", "/a/", "/a", "/a/"},
    };
    for (const auto &r : rows) {
        EXPECT_STREQ(path_basename(r.in), r.base) << r.in;
        EXPECT_STREQ(path_get_ext(r.in), r.ext) << r.in;
        char stem[64];
        EXPECT_STREQ(path_get_stem(r.in, stem, sizeof stem), r.stem) << r.in;
        EXPECT_EQ(edit(path_get_dir, r.in), r.dir) << r.in;
        EXPECT_EQ(edit(path_dirname, r.in), r.dirname) << r.in;
        EXPECT_EQ(edit(path_del_ext, r.in), r.noext) << r.in;
    }
    EXPECT_STREQ(path_get_ext(nullptr), "");
    char stem[4];
    EXPECT_STREQ(path_get_stem("/d/archive.tar.gz", stem, sizeof stem), "arc");
    EXPECT_EQ(path_sep_count("/a\\b/c"), 3);
    EXPECT_EQ(edit(path_del_tail_sep, "a//"), "a/");
    EXPECT_EQ(edit(path_del_tail_sep, ""), "");
}

TEST(path, in_place_edits)
{
    const struct {
        edit_fn fn;
        const char *in, *want;
    } rows[] = {
        {path_to_unix, "  \"C:\\dir\\\\x\"  ", "C:/dir/x"},
        {path_to_unix, "file:///tmp//x", "/tmp/x"},
        {path_to_unix, "////", "/"},
        {path_to_unix, "\\\\srv\\x", "/srv/x"},
        {path_strip_dot_tail, "a/b/..", "a/b"},
        {path_strip_dot_tail, "a/.", "a"},
        {path_strip_dot_tail, "/.", ""},
        {path_strip_dot_tail, "/..", "/"},
        {path_strip_dot_tail, "C:/..", "C:/"},
        {path_strip_dot_tail, ".", "."},
        {path_strip_dot_tail, "..", ".."},
        {path_strip_dot_tail, "a/b", "a/b"},
        {path_squeeze_slash, "a\\\\b//c", "a/b/c"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(edit(r.fn, r.in), r.want) << r.in;
    EXPECT_EQ(path_strip_dot_tail(nullptr), nullptr);

    char w[8] = "a//b";
    EXPECT_STREQ(path_squeeze_sep(w, '\\'), "a\\b");
    wchar_t wide[] = L"a//b\\/c";
    EXPECT_STREQ(path_squeeze_wsep(wide), L"a\\b\\c");
}

TEST(path, drive_mapping)
{
    const struct {
        const char *in, *want;
    } rows[] = {
        {"C:/x", "/C_/x"}, {"/C:/x", "/C_/x"}, {" c:\\\\x ", "/c_/x"},
        {"C:", "/C_"},     {"/a/b", "/a/b"},   {"ab", "ab"},
    };
    char buf[64];
    for (const auto &r : rows)
        EXPECT_STREQ(path_map_drive_buf(r.in, buf, sizeof buf), r.want) << r.in;
    char small[6] = "C:/xy";
    log_capture cap;
    EXPECT_STREQ(path_map_drive(small, sizeof small), "");
    char d[16] = "D:x";
    EXPECT_STREQ(path_drive_to_root(d, sizeof d), "/D_x");
    char one[4] = "C";
    EXPECT_STREQ(path_drive_to_root(one, sizeof one), "/C");
}

TEST(path, joining_names)
{
    const struct {
        const char *base, *name, *want;
    } rows[] = {
        {"", "x", "/x"},        {"/a/", "/b", "/a/b"}, {"/a", "b", "/a/b"},
        {"/a\\", "b", "/a\\b"}, {"/a", "", "/a/"},     {"/a", "//b", "/a//b"},
    };
    char buf[32];
    for (const auto &r : rows)
        EXPECT_STREQ(path_join(buf, sizeof buf, r.base, r.name), r.want) << r.base << r.name;

    log_capture cap;
    EXPECT_STREQ(path_join(buf, 4, "/abc", "x"), "");
    EXPECT_STREQ(path_join(buf, 6, "/abc", "xy"), "");
    char names[32] = "/r";
    EXPECT_STREQ(path_add_names(names, sizeof names, "a", "/b", "c/", "d", nullptr), "/r/a/b/c/d");
    char one[16] = "";
    EXPECT_STREQ(path_add_name(one, sizeof one, "x"), "/x");

    char tail[4] = "ab";
    EXPECT_STREQ(path_add_sep_not_exist_tail(tail, sizeof tail), "ab/");
    EXPECT_STREQ(path_add_sep_not_exist_tail(tail, sizeof tail), "ab/");
    char full[4] = "abc";
    EXPECT_STREQ(path_add_sep_not_exist_tail2(full, sizeof full, '\\'), "abc");
    char empty[2] = "";
    EXPECT_STREQ(path_add_sep_not_exist_tail2(empty, sizeof empty, '\\'), "\\");
}

TEST(path, build_unescape_name_stays_below_dir)
{
    const struct {
        const char *dir, *name, *want;
    } rows[] = {
        {"/d", "x", "/d/x"},
        {"/d/", "/x", "/d/x"},
        {"/d", "a\\tb", "/d/a\tb"},
        {"/d", "sub/..x/y", "/d/sub/..x/y"},
        {"/d", "..", ""},
        {"/d", "../../etc/cron.d/x", ""},
        {"/d", "a/../../x", ""},
        {"/d", "a\\\\..\\\\x", ""}, // decodes to 'a\..\x'
        {"/d", "a/..", ""},
        {"/d", "\\x2e\\x2e/x", ""},
        {"/d", "a\\0b", ""},
        {"/d", "\\0", ""},
        {"", "x", ""},
        {"/d", "", "/d"},
    };
    char buf[64];
    for (const auto &r : rows) {
        memset(buf, 'Z', sizeof buf);
        EXPECT_STREQ(path_build_unescape_name(buf, sizeof buf, r.dir, r.name), r.want)
            << r.dir << " " << r.name;
    }
    log_capture cap;
    EXPECT_STREQ(path_build_unescape_name(buf, 8, "/d", "abcdef"), "");
    EXPECT_TRUE(cap.contains("path=[/d] escape_name=[abcdef] error: too long!!"));
    EXPECT_STREQ(path_build_unescape_name(buf, 8, "/d", "abc"), "/d/abc");
    EXPECT_STREQ(path_build_unescape_name(buf, 4, "/dir", "x"), "");
}

TEST(path, dir_buffer_is_per_thread)
{
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &bad] {
            std::string want = "/dir" + std::to_string(t) + "/";
            for (int i = 0; i < 2000; ++i) {
                char *d = path_get_dir_static((want + "f" + std::to_string(i)).c_str());
                if (want != d) ++bad[size_t(t)];
            }
        });
    for (auto &th : threads)
        th.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}

TEST(path, expand_dir_and_scratch_names)
{
    setenv("YXD_T_DIR", "C:\\data", 1);
    char buf[64];
    EXPECT_STREQ(path_expand_dir("${YXD_T_DIR}\\\\logs", buf, sizeof buf), "C:/data/logs/");
    EXPECT_STREQ(path_expand_dir("/x/", buf, sizeof buf), "/x/");

    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char name[PATH_BUF_SIZE];
        std::string n = path_set_guid_name("/d/img.raw", name);
        ASSERT_EQ(n.rfind("/d/img.{", 0), 0u) << n;
        EXPECT_EQ(n.back(), '}');
        EXPECT_TRUE(seen.insert(n).second);
    }
    char name[PATH_BUF_SIZE];
    log_capture cap;
    EXPECT_STREQ(path_set_guid_name(std::string(PATH_BUF_SIZE - 20, 'a').c_str(), name), "");
}

TEST(path, realpath_of_the_file_system)
{
    char out[PATH_BUF_SIZE];
    ASSERT_NE(path_realpath("/", out), nullptr);
    EXPECT_STREQ(out, "/");
    EXPECT_EQ(path_realpath("/no/such/dir/x", out), nullptr);
    EXPECT_STREQ(out, "");
}
