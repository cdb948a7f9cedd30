#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"
#include "common/tmp_files.h"

namespace fs = std::filesystem;

namespace
{

std::vector<std::string> vec(str_vector *v)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; v && i < v->count; i++)
        out.push_back(v->items[i]);
    str_vector_free(v);
    return out;
}

std::string str(const char *s)
{
    return s ? s : "(null)";
}

const char *handle_text = "[yxd]\n"
                          "port=6688\n"
                          "bad_num=12x\n"
                          "empty=\n"
                          "b1=Yes\n"
                          "b2=OFF\n"
                          "b3=enabled \n" // trimmed by the parser: "enabled"
                          "b4=\"enabled \"\n"
                          "size=4k\n"
                          "[login:x]\n"
                          "k:y=colon key\n"
                          "[list]\n"
                          "0=a\n"
                          "1=a\n"
                          "2=b\n"
                          "3=\n"
                          "name=not a list item\n";

} // namespace

TEST(conf_handle, typed_and_path_access)
{
    conf_handle *h = conf_load_str(handle_text, 0);
    ASSERT_NE(h, nullptr);
    log_capture cap;

    struct {
        const char *path;
        const char *want; // nullptr: the default
    } paths[] = {
        {"yxd:port", "6688"},          {"yxd\tport", "6688"},
        {"login:x\tk:y", "colon key"}, // the TAB wins over earlier ':'
        {"login:x:k:y", nullptr},      // split at the first ':'
        {"yxdport", nullptr},          {"yxd:missing", nullptr},
        {"YXD:port", nullptr},
    };
    for (auto &p : paths)
        EXPECT_EQ(str(conf_get_path_string(h, p.path, "DEF")), p.want ? p.want : "DEF") << p.path;

    struct {
        const char *key;
        int32_t def, want, found;
        bool warned;
    } bools[] = {
        {"b1", 0, 1, 1, false},  {"b2", 1, 0, 1, false}, {"b3", 0, 1, 1, false},
        {"b4", 0, 0, 1, true},   {"b4", 1, 1, 1, true},  {"nope", 1, 1, 0, false},
        {"port", 1, 1, 1, true},
    };
    for (auto &b : bools) {
        cap.clear();
        int32_t found = -1;
        EXPECT_EQ(conf_get_boolean_key(h, "yxd", b.key, &found, b.def), b.want) << b.key;
        EXPECT_EQ(found, b.found) << b.key;
        EXPECT_EQ(cap.contains("Invalid boolean value ("), b.warned) << b.key;
    }
    cap.clear();
    EXPECT_EQ(conf_get_boolean_key(h, "yxd", "b4", nullptr, 7), 7);
    EXPECT_TRUE(cap.contains("Invalid boolean value (enabled ), default value returned"));

    EXPECT_EQ(conf_get_int(h, "yxd", "port", -1), 6688);
    EXPECT_EQ(conf_get_int(h, "yxd", "bad_num", -1), 0);
    EXPECT_EQ(conf_get_int(h, "yxd", "empty", -1), 0);
    EXPECT_EQ(conf_get_int(h, "yxd", "missing", -1), -1);
    EXPECT_EQ(conf_get_path_int(h, "yxd:port", -1), 6688);
    EXPECT_EQ(conf_get_path_int(h, "yxd:missing", 5), 5);
    EXPECT_EQ(conf_get_size(h, "yxd", "size", 1), 4096u);
    EXPECT_EQ(conf_get_path_size(h, "yxd:none", 77), 77u);
    int32_t found = 0;
    EXPECT_EQ(conf_get_path_boolean(h, "yxd\tb1", &found, 0), 1);
    EXPECT_EQ(found, 1);

    EXPECT_EQ(conf_set_path_string(h, "noseparator", "v"), -1);
    EXPECT_EQ(conf_set_path_int(h, "new:n", 42), 0);
    EXPECT_EQ(conf_get_int(h, "new", "n", 0), 42);
    EXPECT_EQ(conf_has_section(h, "new"), 1);
    EXPECT_EQ(conf_has_section(h, "New"), 0);
    EXPECT_EQ(conf_has_key(h, "yxd", "b1"), 1);
    EXPECT_EQ(conf_has_key(h, "yxd", "zz"), 0);

    str_map *m = conf_get_map(h, "login:x");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_EQ(str(str_map_get(m, "k:y")), "colon key");
    str_map_free(m);
    conf_close(h);
}

TEST(conf_handle, numbered_lists)
{
    conf_handle *h = conf_load_str(handle_text, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vec(conf_get_list_string(h, "list")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(conf_add_list_string(h, "list", "c"), 0);
    EXPECT_EQ(conf_add_list_string(h, "list", "a"), 0);
    EXPECT_EQ(vec(conf_get_list_string(h, "list")), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(conf_del_list_string(h, "list", "a"), 0);
    EXPECT_EQ(vec(conf_get_keys(h, "list")), (std::vector<std::string>{"0", "1", "name"}));
    EXPECT_EQ(str(conf_get_string(h, "list", "0", nullptr)), "b");
    EXPECT_EQ(str(conf_get_string(h, "list", "1", nullptr)), "c");
    EXPECT_EQ(str(conf_get_string(h, "list", "name", nullptr)), "not a list item");

    const char *vals[] = {"x", "y", nullptr};
    EXPECT_EQ(conf_set_list_string(h, "fresh", vals), 0);
    EXPECT_EQ(vec(conf_get_list_string(h, "fresh")), (std::vector<std::string>{"x", "y"}));

    std::vector<const char *> endless(CONF_LIST_MAX + 1, "v");
    log_capture cap;
    EXPECT_EQ(conf_set_list_string(h, "fresh", endless.data()), -1);
    EXPECT_TRUE(cap.contains("val_zz is too long, max 65536"));
    EXPECT_EQ(vec(conf_get_list_string(h, "fresh")).size(), 2u);
    conf_close(h);
}

TEST(conf_handle, loading_by_name)
{
    tmp_dir t;
    struct {
        const char *name;
        bool loads;
    } names[] = {
        {"a.ini", true},  {"B.INI", true},  {"c.yxi", true},      {"d.inf", true}, {"e.cfg", true},
        {"f.dat", false}, {"g.txt", false}, {"h.ini.bak", false}, {"ini", false},
    };
    for (auto &n : names) {
        std::string path = t.file(n.name);
        write_file(path, "[s]\nk=v\n");
        conf_handle *h = conf_load(path.c_str());
        EXPECT_EQ(h != nullptr, n.loads) << n.name;
        if (h) {
            EXPECT_EQ(str(conf_get_string(h, "s", "k", nullptr)), "v");
        }
        conf_close(h);
    }
    // A ".dat" file opens once a decode hook turns it into text.
    iniparser_set_decode_hook([](char *buf, size_t len) -> int32_t {
        for (size_t i = 0; i < len; i++)
            buf[i] = static_cast<char>(buf[i] ^ 0x20);
        return 0;
    });
    std::string dat = t.file("x.dat");
    std::string plain = "[s]\nk=v\n", coded;
    for (char c : plain)
        coded.push_back(static_cast<char>(c ^ 0x20));
    write_file(dat, coded);
    conf_handle *h = conf_load(dat.c_str());
    iniparser_set_decode_hook(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(str(conf_get_string(h, "s", "k", nullptr)), "v");
    conf_close(h);

    EXPECT_EQ(conf_load(t.file("missing.ini").c_str()), nullptr);
    fs::create_directory(t.file("dir.ini"));
    EXPECT_EQ(conf_load(t.file("dir.ini").c_str()), nullptr);
    EXPECT_EQ(conf_create_load(t.file("dir.ini").c_str()), nullptr);
    h = conf_create_load(t.file("sub.ini").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(fs::exists(t.file("sub.ini")));
    conf_close(h);

    log_capture cap;
    EXPECT_EQ(conf_load(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("expr[name != NULL]: chk_assert failed"));
    EXPECT_EQ(conf_load_str("[a]\n", 3), nullptr);

    // A relative path is saved where it was loaded, also after a directory change.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(t.p.c_str()), 0);
    h = conf_load("a.ini");
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(h, nullptr);
    conf_set_string(h, "s", "k", "w");
    EXPECT_EQ(conf_save(h), 0);
    conf_close(h);
    EXPECT_NE(read_file(t.file("a.ini")).find("k=w"), std::string::npos);
}

TEST(conf_handle, one_shot_and_dump)
{
    tmp_dir t;
    std::string path = t.file("o.ini");
    write_file(path, "[a]\nb=hello\nn=12\n");
    char buf[8];
    EXPECT_STREQ(conf_file_get_string(path.c_str(), "a:b", "d", buf, sizeof buf), "hello");
    EXPECT_STREQ(conf_file_get_string(path.c_str(), "a:zz", "d", buf, sizeof buf), "d");
    EXPECT_STREQ(conf_file_get_string(t.file("none.ini").c_str(), "a:b", "dd", buf, sizeof buf),
                 "dd");
    EXPECT_EQ(conf_file_get_int(path.c_str(), "a:n", 0), 12);
    EXPECT_EQ(conf_file_get_int(path.c_str(), "a:m", 3), 3);

    conf_handle *h = conf_load(path.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(conf_dump_stdout(h), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a]\nb=hello\nn=12\n\n");
    conf_close(h);
}

TEST(conf_merge, copies_only_common_keys_and_reports_saves)
{
    tmp_dir t;
    std::string dst = t.file("dst.ini"), src = t.file("src.ini");
    write_file(dst, "; keep me\n[a]\nx=1\ny=2\n[b]\nz=3\n");
    write_file(src, "[a]\nx=10\nonly_src=9\n[c]\nz=30\n[b]\nz=31\n");
    EXPECT_EQ(conf_merge_file(dst.c_str(), src.c_str()), 0);
    conf_handle *h = conf_load(dst.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(conf_get_int(h, "a", "x", 0), 10);
    EXPECT_EQ(conf_get_int(h, "a", "y", 0), 2);
    EXPECT_EQ(conf_get_int(h, "b", "z", 0), 31);
    EXPECT_EQ(conf_has_key(h, "a", "only_src"), 0);
    EXPECT_EQ(conf_has_section(h, "c"), 0);
    conf_close(h);
    EXPECT_NE(read_file(dst).find("; keep me\n[a]"), std::string::npos);

    // Nothing in common: the file is not rewritten.
    std::string other = t.file("other.ini");
    write_file(other, "[q]\nw=1\n");
    struct stat before, after;
    ASSERT_EQ(stat(dst.c_str(), &before), 0);
    EXPECT_EQ(conf_merge_file(dst.c_str(), other.c_str()), 0);
    ASSERT_EQ(stat(dst.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    EXPECT_EQ(conf_merge_file(t.file("none.ini").c_str(), src.c_str()), -1);
    EXPECT_EQ(conf_merge_file(dst.c_str(), t.file("none.ini").c_str()), -1);

    // A save that fails is reported.
    std::string big = t.file("big.ini");
    std::string text = "[a]\nx=1\n";
    for (int i = 0; i < 300; i++)
        text += "k" + std::to_string(i) + "=" + std::string(40, 'v') + "\n";
    write_file(big, text);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{2048, 2048};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(conf_merge_file(big.c_str(), src.c_str()) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(big), text);
}
