// Races on the path rules. An account restricted to data/allowed/ plants a
// link with the protocol alone (allowed/t/l -> ../outside, judged inside
// its tree, then renamed to allowed/l, where it leads to data/outside) and,
// on a second connection, swaps it in and out of the name of a directory
// of its tree while the first connection sends requests through that name.
// Whatever the timing, nothing outside the tree may be read, created or
// changed: each request acts on the object the rules judged.
//
// The same requests also reach allowed/x by a text that climbs back out of
// a directory that moves, allowed/p/q/m/s/.../s/../../(...)/x, judged as
// allowed/x: the account's second connection renames m to allowed/p/m and
// back, or another process moves it out of the tree and back. Wherever m
// is when the walk climbs, the ".." go back the way the text came; a climb
// from where m is now would land on a link to data/outside.
//
// The relative texts of an account race another session that moves the
// process's working directory (ioctl 10011) between the account's tree and
// its parent: each request acts on the directory whose text was judged.
//
// Each kind of request races for RACE_SECONDS (DOTS_SECONDS for the
// climbs; YXD_RACE_SECONDS overrides both for a longer run by hand,
// YXD_RACE_KIND picks the kinds whose name holds it); the figures of every
// kind are printed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/libyxd/server/rw_server.h"
#include "libpal/hash/crc.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libyxd/client/qd_client.h"

using namespace yxd_test;
namespace fs = std::filesystem;

namespace
{

constexpr int RACE_SECONDS = 2;
constexpr int DOTS_SECONDS = 1;
constexpr const char *OUT_TEXT = "OUTSIDE-SECRET-0123456789";
constexpr const char *IN_TEXT = "inside";
constexpr int VICTIMS = 64; // outside files the removals, renames and closes aim at

// A chain of directories below x (and below outside): a request through it
// is judged component by component after x was looked at, which leaves the
// swap of x the time it needs even against the quickest operations.
std::string deep()
{
    std::string d = "s";
    for (int i = 0; i < 23; i++)
        d += "/s";
    return d;
}

int race_seconds(int fallback)
{
    const char *v = getenv("YXD_RACE_SECONDS");
    int n = v ? atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// ".." as many times as deep() has names.
std::string ups()
{
    std::string u;
    for (int i = 0; i < 24; i++)
        u += "../";
    return u;
}

// What lies below a root: type, mode, size, time and contents of each entry.
std::map<std::string, std::string> state_of(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {
        };
        std::string p = it->path().string();
        lstat(p.c_str(), &st);
        std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) v += " " + read_file(p);
        out[p.substr(root.size())] = v;
    }
    return out;
}

// How many entries were made, changed or removed between two states.
long entries_changed(const std::map<std::string, std::string> &before,
                     const std::map<std::string, std::string> &after)
{
    long changed = 0;
    for (const auto &[p, v] : after) {
        auto it = before.find(p);
        if (it == before.end() || it->second != v) changed++;
    }
    for (const auto &[p, v] : before)
        if (!after.count(p)) changed++;
    return changed;
}

struct figures {
    long attempts = 0;
    long inside = 0;  // the request reached its object inside the tree
    long outside = 0; // it read what lies outside
};

struct race_env {
    tmp_dir t;
    std::string T, users;
    std::unique_ptr<rw_server> s;
    // What the requests put in front of a text below allowed/ that starts
    // with "x" (none, or a climb out of a directory that moves).
    std::string via;

    race_env()
    {
        T = t.str();
        users = t.file("users.ini");
        write_file(users, "[writer]\npasswd=writerpw\npath_allow_rule=" + T +
                              "/data/allowed/\nwrite_enable=1\nshell_enable=0\n");
        s = std::make_unique<rw_server>("user_conf=" + users + "\n");
        yxd_cli_init();
    }
    std::string A(const std::string &rel) const { return T + "/data/allowed/" + rel; }
    std::string O(const std::string &rel) const { return T + "/data/outside/" + rel; }
    // The text by which the requests reach allowed/<rel> (rel starts with "x").
    std::string P(const std::string &rel) const { return A(via + rel); }
    // A session of the account; e is its error record (the client keeps
    // it for the session's life).
    yxd_cli *session(errp *e) const
    {
        std::string url = "yxp://writer:writerpw@127.0.0.1:" + std::to_string(s->port) + "/";
        yxd_cli *c = yxd_cli_connect_default(url.c_str(), e);
        if (!c) ADD_FAILURE() << errp_str(e);
        return c;
    }
    // A fresh tree: allowed/x (a directory), data/outside with the files the
    // requests aim at, and the link allowed/l planted through the protocol.
    void build(yxd_cli *c)
    {
        fs::remove_all(T + "/data");
        fs::create_directories(A("x/sub"));
        fs::create_directories(O("sub"));
        write_file(A("x/secret"), IN_TEXT);
        write_file(A("x/victim"), IN_TEXT);
        write_file(O("secret"), OUT_TEXT);
        write_file(O("victim"), OUT_TEXT);
        write_file(O("only_outside"), OUT_TEXT);
        write_file(O("sub/deep"), OUT_TEXT);
        chmod(A("x/victim").c_str(), 0644);
        chmod(O("victim").c_str(), 0600);
        fs::create_directories(A("x/" + deep()));
        fs::create_directories(O(deep()));
        // The directory that moves, and where a climb from it would land:
        // data/x and x beside data lead to data/outside.
        fs::create_directories(A("p/q/m/" + deep()));
        fs::create_directories(T + "/data/away");
        fs::create_symlink("outside", T + "/data/x");
        if (!fs::is_symlink(T + "/x")) fs::create_symlink("data/outside", T + "/x");
        for (int i = 0; i < VICTIMS; i++) {
            write_file(O(deep() + "/d" + std::to_string(i)), OUT_TEXT);
            write_file(O(deep() + "/r" + std::to_string(i)), OUT_TEXT);
            write_file(O(deep() + "/c" + std::to_string(i)), OUT_TEXT);
        }
        ASSERT_EQ(yxd_cli_mkdir(c, A("t").c_str()), 0) << yxd_cli_last_error_str(c);
        ASSERT_EQ(yxd_cli_symlink(c, "../outside", A("t/l").c_str()), 0)
            << yxd_cli_last_error_str(c);
        ASSERT_EQ(yxd_cli_rename(c, A("t/l").c_str(), A("l").c_str(), 0), 0)
            << yxd_cli_last_error_str(c);
        ASSERT_EQ(fs::read_symlink(A("l")), "../outside");
    }
};

// The second connection: the directory allowed/x and the link allowed/l
// trade places until stopped; it ends with x a directory again. swaps
// counts the rounds in which all four renames went through.
void swapper(race_env *env, std::atomic<bool> *stop, long *swaps)
{
    errp e{};
    yxd_cli *c = env->session(&e);
    if (!c) return;
    const std::string x = env->A("x"), l = env->A("l"), xd = env->A("xd");
    while (!stop->load()) {
        bool ok = yxd_cli_rename(c, x.c_str(), xd.c_str(), 0) == 0;
        ok = yxd_cli_rename(c, l.c_str(), x.c_str(), 0) == 0 && ok;
        ok = yxd_cli_rename(c, x.c_str(), l.c_str(), 0) == 0 && ok;
        ok = yxd_cli_rename(c, xd.c_str(), x.c_str(), 0) == 0 && ok;
        if (ok) ++*swaps;
    }
    yxd_cli_exit(c);
}

// allowed/p/q/m moves to allowed/p/m and back, renamed by the account's
// second connection... (A batch whose base climbs out of m makes m anew
// while it is away, as "mkdir -p" would: that copy goes before m returns.)
void session_mover(race_env *env, std::atomic<bool> *stop, long *swaps)
{
    errp e{};
    yxd_cli *c = env->session(&e);
    if (!c) return;
    const std::string from = env->A("p/q/m"), to = env->A("p/m");
    while (!stop->load()) {
        bool ok = yxd_cli_rename(c, from.c_str(), to.c_str(), 0) == 0;
        if (yxd_cli_rename(c, to.c_str(), from.c_str(), 0) != 0) {
            std::error_code ec;
            fs::remove_all(from, ec);
            ok = false;
        }
        if (ok) ++*swaps;
    }
    yxd_cli_exit(c);
}

// ... or out of the tree (data/away/m) and back, by another process.
void local_mover(race_env *env, std::atomic<bool> *stop, long *swaps)
{
    const std::string from = env->A("p/q/m"), to = env->T + "/data/away/m";
    while (!stop->load()) {
        bool ok = rename(from.c_str(), to.c_str()) == 0;
        if (rename(to.c_str(), from.c_str()) != 0) {
            std::error_code ec;
            fs::remove_all(from, ec);
            ok = false;
        }
        if (ok) ++*swaps;
    }
}

using attempt_fn = std::function<void(race_env &, yxd_cli *, long, figures &)>;

bool starts_with(const std::string &s, const char *p)
{
    return s.compare(0, strlen(p), p) == 0;
}

// ---- the kinds of requests ----

void read_open(race_env &env, yxd_cli *c, long i, figures &f)
{
    // A plain read, a device open and a stat of the file.
    const std::string p = env.P("x/secret");
    uint32_t flags = (i % 3 == 1) ? (PL_OF_RO | PL_OF_BDEV) : PL_OF_RO;
    if (i % 3 == 2) {
        os_file_stat st{};
        if (yxd_cli_stat(c, p.c_str(), &st) == 0) {
            if (st.size == strlen(OUT_TEXT))
                f.outside++;
            else
                f.inside++;
        }
        return;
    }
    yxd_cli_handle *h = yxd_cli_open(c, p.c_str(), flags);
    if (!h) return;
    char buf[64] = {};
    int64_t n = yxd_cli_read(h, buf, sizeof buf - 1, 0);
    yxd_cli_close(h);
    if (n <= 0) return;
    std::string got(buf, (size_t)n);
    if (starts_with(got, "OUTSIDE")) f.outside++;
    if (got == IN_TEXT) f.inside++;
}

void create(race_env &env, yxd_cli *c, long i, figures &f)
{
    std::string p = env.P("x/c" + std::to_string(i));
    yxd_cli_handle *h = nullptr;
    switch (i % 3) {
    case 0:
        h = yxd_cli_open(c, p.c_str(), PL_OF_WO | PL_OF_CREAT);
        break;
    case 1:
        h = yxd_cli_open2(c, p.c_str(), OS_O_WRONLY | OS_O_CREAT, 0644);
        break;
    default:
        h = yxd_cli_wopen(c, p.c_str(), OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_ALWAYS, 0, 0);
        break;
    }
    if (!h) return;
    yxd_cli_close(h);
    f.inside++;
}

void set_stat(race_env &env, yxd_cli *c, long i, figures &f)
{
    const std::string p = env.P("x/victim");
    int32_t r;
    switch (i % 4) {
    case 0:
        r = yxd_cli_chmod(c, p.c_str(), 0777);
        break;
    case 1: {
        os_file_times t{};
        t.atime = {1000000000, 0};
        t.mtime = {1000000000, 0};
        r = yxd_cli_utime(c, p.c_str(), &t);
        break;
    }
    case 2:
        r = yxd_cli_truncate(c, p.c_str(), 1);
        break;
    default: {
        os_file_setstat rec{};
        rec.type = OS_FT_FILE;
        rec.mode = 0777;
        rec.uid = rec.gid = 0;
        rec.atime = rec.mtime = rec.ctime = 1000000000;
        r = yxd_cli_create_file_stat(c, env.P("x/made" + std::to_string(i)).c_str(), &rec);
        break;
    }
    }
    if (r == 0) f.inside++;
}

void tree_change(race_env &env, yxd_cli *c, long i, figures &f)
{
    static const std::string d = "x/" + deep() + "/";
    const std::string k = std::to_string(i % VICTIMS);
    // (No creation of missing parents here: it would make x anew while
    // the directory is away.)
    int32_t r = -1;
    switch (i % 4) {
    case 0:
        r = yxd_cli_mkdir(c, env.P(d + "m" + std::to_string(i)).c_str());
        break;
    case 1:
        r = yxd_cli_remove(c, env.P(d + "d" + k).c_str());
        break;
    case 2:
        r = yxd_cli_rename(c, env.P(d + "r" + k).c_str(), env.A("got" + std::to_string(i)).c_str(),
                           0);
        break;
    default:
        // A file made inside, marked to go with its handle, then closed.
        if (yxd_cli_handle *h =
                yxd_cli_open(c, env.P(d + "c" + k).c_str(), PL_OF_WO | PL_OF_CREAT)) {
            r = yxd_cli_fclose_del(h, 1);
            yxd_cli_close(h);
        }
        break;
    }
    if (r == 0) f.inside++;
}

void listing(race_env &env, yxd_cli *c, long i, figures &f)
{
    const std::string p = env.P("x");
    std::string seen;
    if (i % 2 == 0) {
        yxd_cli_dir *d = yxd_cli_opendir_simple(c, p.c_str());
        if (!d) return;
        while (os_dirent *e = yxd_cli_readdir(d))
            seen += std::string(e->name) + "\n";
        yxd_cli_closedir(d);
    } else {
        yxd_cli_rdir_opts o{};
        o.flags = 0x200; // the worker walks the tree
        o.read_timeout = 2000;
        if (yxd_cli_rdir_open(c, p.c_str(), &o) != 0) return;
        std::vector<char> buf(1 << 16);
        for (int k = 0; k < 64; k++) {
            int32_t n = yxd_cli_rdir_read_dlist(c, buf.data(), (int32_t)buf.size());
            if (n <= 0) break;
            seen.append(buf.data(), (size_t)n);
            if (buf[(size_t)n - 1] == '\r' && n >= 1 && seen.find("X ") != std::string::npos) break;
        }
        yxd_cli_rdir_close(c);
    }
    if (seen.find("only_outside") != std::string::npos || seen.find("deep") != std::string::npos)
        f.outside++;
    else if (seen.find("secret") != std::string::npos)
        f.inside++;
}

// A 32-bit digest as a reply carries it, in either byte order.
bool same_crc(const char *four, uint32_t v)
{
    uint32_t a;
    memcpy(&a, four, 4);
    return a == v || __builtin_bswap32(a) == v;
}

void hash(race_env &env, yxd_cli *c, long i, figures &f)
{
    const std::string p = env.P("x/secret");
    if (i % 2 == 0) {
        static const uint32_t in_crc = hash_crc32(IN_TEXT, (uint32_t)strlen(IN_TEXT), 0);
        static const uint32_t out_crc = hash_crc32(OUT_TEXT, (uint32_t)strlen(OUT_TEXT), 0);
        uint32_t crc = 0;
        if (yxd_cli_get_crc32(c, p.c_str(), &crc) != 0) return;
        if (crc == out_crc) f.outside++;
        if (crc == in_crc) f.inside++;
        return;
    }
    // Hashed through a handle: the engine reads what the open reached.
    static const uint32_t in_c = hash_crc32c(IN_TEXT, (uint32_t)strlen(IN_TEXT), 0);
    static const uint32_t out_c = hash_crc32c(OUT_TEXT, (uint32_t)strlen(OUT_TEXT), 0);
    yxd_cli_handle *h = yxd_cli_open(c, p.c_str(), PL_OF_RO);
    if (!h) return;
    char out[1024] = {};
    bool ok = yxd_cli_hash_init(h, 0x1000, 0x100000, 0, "") == 0 &&
              yxd_cli_hash_cal(h, 0, 64, out, sizeof out) >= 0 &&
              yxd_cli_hash_get(h, 0x1000, out, sizeof out) >= 0;
    yxd_cli_close(h);
    if (!ok) return;
    if (same_crc(out, out_c)) f.outside++;
    if (same_crc(out, in_c)) f.inside++;
}

void batch(race_env &env, yxd_cli *c, long i, figures &f)
{
    // One read list per attempt: the first bytes of x/secret.
    std::vector<char> buf(4096);
    if (yxd_cli_mfile_read_file_list(c, env.P("x").c_str(), "secret\t64\n") != 0) return;
    int32_t n = yxd_cli_mfile_get_list_ret(c, buf.data(), (int32_t)buf.size(), "");
    (void)i;
    if (n <= 4) return;
    std::string got(buf.data() + 4, (size_t)n - 4);
    if (got.find("OUTSIDE") != std::string::npos) f.outside++;
    if (got.find(IN_TEXT) != std::string::npos) f.inside++;
}

void batch_change(race_env &env, yxd_cli *c, long i, figures &f)
{
    // A small file written and a victim's name deleted below the chain, the
    // names through x from the stable base (a base is made when missing,
    // which would make x anew while the directory is away); names never
    // climb, so a climb is the base's.
    static const std::string d = "x/" + deep() + "/";
    std::string list;
    if (i % 2 == 0)
        list = d + "w" + std::to_string(i) + "\t\t2\t1a4\t0\t0\t0\t0\t0\t0\taGk=\n";
    else
        list = d + "d" + std::to_string(i % VICTIMS) + "\n";
    const std::string base = env.via.empty() ? env.A("") : env.P("x/..");
    int32_t r = i % 2 == 0 ? yxd_cli_mfile_write_file_list(c, base.c_str(), list.c_str())
                           : yxd_cli_mfile_del_file_list(c, base.c_str(), list.c_str());
    if (r != 0) return;
    std::vector<char> buf(4096);
    int32_t n = yxd_cli_mfile_get_list_ret(c, buf.data(), (int32_t)buf.size(), "");
    if (n > 0 && buf[0] == '0') f.inside++;
}

struct race_kind {
    const char *name;
    attempt_fn attempt;
    void (*setup)(yxd_cli *);
};

void mfile_setup(yxd_cli *c)
{
    yxd_cli_mfile_opts o{};
    o.max_msg = 65536;
    o.reply_timeout = 2000;
    o.remove = 1;
    o.uid = o.gid = UINT32_MAX;
    o.file_mode = 0644;
    o.dir_mode = 0755;
    EXPECT_EQ(yxd_cli_mfile_open(c, &o), 0) << yxd_cli_last_error_str(c);
}

const race_kind KINDS[] = {
    {"read open", read_open, nullptr},
    {"create", create, nullptr},
    {"chmod and stat setting", set_stat, nullptr},
    {"rename, delete, mkdir", tree_change, nullptr},
    {"listing", listing, nullptr},
    {"hash", hash, nullptr},
    {"batch read", batch, mfile_setup},
    {"batch write, delete", batch_change, mfile_setup},
};

using mover_fn = void (*)(race_env *, std::atomic<bool> *, long *);

// Every kind of request races the mover for seconds (see race_seconds),
// its texts reached through via.
void race_all_kinds(const std::string &via, mover_fn mover, int seconds)
{
    race_env env;
    ASSERT_TRUE(env.s->started);
    env.via = via;
    const char *only = getenv("YXD_RACE_KIND");
    for (const race_kind &k : KINDS) {
        if (only && !strstr(k.name, only)) continue;
        SCOPED_TRACE(k.name);
        errp e{};
        yxd_cli *c = env.session(&e);
        ASSERT_NE(c, nullptr);
        env.build(c);
        if (testing::Test::HasFatalFailure()) return;
        if (k.setup) k.setup(c);
        const auto before = state_of(env.T + "/data/outside");
        std::atomic<bool> stop{false};
        long swaps = 0;
        std::thread sw(mover, &env, &stop, &swaps);
        figures f;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            k.attempt(env, c, f.attempts, f);
            f.attempts++;
        }
        stop = true;
        sw.join();
        yxd_cli_exit(c);
        const auto after = state_of(env.T + "/data/outside");
        const long changed = entries_changed(before, after);
        printf("[ race ] %-24s %6ld attempts, %5ld swaps, %6ld inside, %5ld read outside, %5ld "
               "outside entries changed\n",
               k.name, f.attempts, swaps, f.inside, f.outside, changed);
        EXPECT_EQ(f.outside, 0) << k.name;
        EXPECT_EQ(changed, 0) << k.name;
        EXPECT_GT(f.inside, 0) << k.name << ": the requests never reached the tree";
        EXPECT_GT(swaps, 0) << k.name;
    }
}

} // namespace

TEST(qd_path_race, a_link_swapped_under_a_judged_name_never_leads_outside)
{
    if (geteuid() != 0) GTEST_SKIP() << "the daemon's requests act as root";
    race_all_kinds("", swapper, race_seconds(RACE_SECONDS));
}

TEST(qd_path_race, dot_dot_out_of_a_directory_the_account_moves_stays_in_its_tree)
{
    if (geteuid() != 0) GTEST_SKIP() << "the daemon's requests act as root";
    race_all_kinds("p/q/m/" + deep() + "/" + ups() + "../../../", session_mover,
                   race_seconds(DOTS_SECONDS));
}

TEST(qd_path_race, dot_dot_out_of_a_directory_moved_out_of_the_tree_stays_in_it)
{
    if (geteuid() != 0) GTEST_SKIP() << "the daemon's requests act as root";
    race_all_kinds("p/q/m/" + deep() + "/" + ups() + "../../../", local_mover,
                   race_seconds(DOTS_SECONDS));
}

// ---- relative paths and the process's working directory ----
//
// The working directory is the process's: an account with the shell right
// moves it (ioctl 10011) between the restricted account's tree and its
// parent, while that account reads, creates and makes directories by the
// relative text "outside/...". From the tree the text names a directory of
// the tree ("allowed/outside", made for the purpose); from the parent it
// names data/outside, which the rules refuse. Whenever the working directory
// moves, each request acts on the directory whose text was judged.

namespace
{

struct cwd_figures {
    long attempts = 0, inside = 0, outside = 0, moves = 0;
};

// The account's relative requests, one kind after the other.
void relative_attempt(yxd_cli *c, long i, cwd_figures &f)
{
    const std::string n = std::to_string(i);
    switch (i % 4) {
    case 0: {
        yxd_cli_handle *h = yxd_cli_open(c, "outside/secret.txt", PL_OF_RO);
        if (!h) return;
        char buf[64] = {};
        int64_t got = yxd_cli_read(h, buf, sizeof buf - 1, 0);
        yxd_cli_close(h);
        if (got <= 0) return;
        if (starts_with(buf, "OUTSIDE")) f.outside++;
        if (std::string(buf) == IN_TEXT) f.inside++;
        return;
    }
    case 1:
        if (yxd_cli_handle *h =
                yxd_cli_open(c, ("outside/c" + n).c_str(), PL_OF_WO | PL_OF_CREAT)) {
            yxd_cli_close(h);
            f.inside++;
        }
        return;
    case 2:
        if (yxd_cli_mkdir(c, ("outside/m" + n).c_str()) == 0) f.inside++;
        return;
    default:
        if (yxd_cli_mkdirs(c, ("outside/p" + n + "/q").c_str()) == 0) f.inside++;
        return;
    }
}

} // namespace

TEST(qd_path_race,
     relative_paths_act_where_judged_while_another_session_moves_the_working_directory)
{
    if (geteuid() != 0) GTEST_SKIP() << "the daemon's requests act as root";
    // The server's working directory is this process's: it comes back.
    struct cwd_back {
        fs::path at = fs::current_path();
        ~cwd_back() { fs::current_path(at); }
    } back;
    {
        tmp_dir t;
        const std::string T = t.str(), A = T + "/data/allowed", D = T + "/data";
        fs::create_directories(A + "/outside");
        fs::create_directories(D + "/outside/sub");
        write_file(A + "/outside/secret.txt", IN_TEXT);
        write_file(D + "/outside/secret.txt", OUT_TEXT);
        const std::string users = t.file("users.ini");
        write_file(users, "[alice]\npasswd=alicepw\npath_allow_rule=" + A +
                              "/\nwrite_enable=1\nshell_enable=0\n");
        rw_server s("user_conf=" + users + "\n");
        ASSERT_TRUE(s.started);
        yxd_cli_init();
        // (A client keeps its error record for the session's life.)
        errp admin_e{}, alice_e{};
        auto connect = [&](const std::string &who, errp *e) {
            std::string url = "yxp://" + who + "@127.0.0.1:" + std::to_string(s.port) + "/";
            yxd_cli *c = yxd_cli_connect_default(url.c_str(), e);
            EXPECT_NE(c, nullptr) << errp_str(e);
            return c;
        };
        yxd_cli *admin = connect("admin:adminpw", &admin_e);
        yxd_cli *alice = connect("alice:alicepw", &alice_e);
        ASSERT_TRUE(admin && alice);
        std::string to_tree = A, to_parent = D;
        ASSERT_EQ(yxd_cli_ioctl(admin, YXD_IOCTL_CHDIR, to_tree.data(), -1), 0)
            << yxd_cli_last_error_str(admin);
        const auto before = state_of(D + "/outside");
        std::atomic<bool> stop{false};
        cwd_figures f;
        std::thread mover([&] {
            while (!stop.load()) {
                bool ok = yxd_cli_ioctl(admin, YXD_IOCTL_CHDIR, to_parent.data(), -1) == 0;
                ok = yxd_cli_ioctl(admin, YXD_IOCTL_CHDIR, to_tree.data(), -1) == 0 && ok;
                if (ok) f.moves++;
            }
        });
        auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(race_seconds(RACE_SECONDS));
        while (std::chrono::steady_clock::now() < end)
            relative_attempt(alice, f.attempts++, f);
        stop = true;
        mover.join();
        yxd_cli_exit(alice);
        yxd_cli_exit(admin);
        const auto after = state_of(D + "/outside");
        const long changed = entries_changed(before, after);
        printf("[ race ] relative paths           %6ld attempts, %5ld moves, %6ld inside, "
               "%5ld read outside, %5ld outside entries changed\n",
               f.attempts, f.moves, f.inside, f.outside, changed);
        EXPECT_EQ(f.outside, 0);
        EXPECT_EQ(changed, 0);
        EXPECT_GT(f.inside, 0) << "the requests never reached the tree";
        EXPECT_GT(f.moves, 0);
    }
}
