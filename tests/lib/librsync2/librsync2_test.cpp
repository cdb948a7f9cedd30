// The jobs' life cycle without a server: bounded queues, stops that end
// blocked workers, contexts freed under running jobs, reopening, the
// temporary files of patches, and a patch that replaces its target exactly
// as rdiff writes it (rdiff makes the deltas).
#include "librsync2/librsync2.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "libpal/comm/verr.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"

namespace
{

os_file *open_ro(const std::string &p)
{
    return os_file_open(p.c_str(), PL_OF_RO);
}

// Descriptors this process has open.
int open_fds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// Waits (bounded, only to tell a hang) until the process is back to want
// open descriptors.
bool fds_back_to(int want)
{
    for (int i = 0; i < 1000 && open_fds() != want; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return open_fds() == want;
}

struct ctx_holder {
    rsync2_ctx *c;
    explicit ctx_holder(int32_t bs)
    {
        rsync2_settings set{32, bs};
        errp e{};
        c = rsync2_init(&set, &e);
    }
    ~ctx_holder() { rsync2_exit(c); }
};

} // namespace

TEST(librsync2, settings_refused)
{
    struct row {
        int32_t strong, bs;
    } rows[] = {{32, 0}, {32, -1}, {32, RSYNC2_BS_MAX + 1}, {0, 4096}, {-1, 4096}, {33, 4096}};
    for (const auto &r : rows) {
        rsync2_settings set{r.strong, r.bs};
        errp e{};
        rsync2_ctx *c = rsync2_init(&set, &e);
        EXPECT_EQ(c, nullptr) << r.strong << " " << r.bs;
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
        rsync2_exit(c);
    }
}

// A client that never reads: the queue stays bounded and the worker waits;
// a close ends it at once, and a new run of the same job works.
TEST(librsync2, unread_signature_then_close_and_reopen)
{
    tmp_dir t;
    std::string f = t.file("big");
    write_file(f, std::string(8 << 20, 'a') + std::string(1 << 20, 'b'));
    ctx_holder h(4096);
    ASSERT_TRUE(h.c);
    rsync2_job *j = rsync2_sig_job(h.c);
    errp e{};
    ASSERT_EQ(rsync_sig_open(j, open_ro(f), 512, &e), 0);
    EXPECT_EQ(rsync_sig_open(j, open_ro(f), 512, &e), VERR_INVALID_PARAMETER);
    EXPECT_EQ(rsync_sig_close(j, &e), 0);
    ASSERT_EQ(rsync_sig_open(j, open_ro(f), 1 << 20, &e), 0);
    std::vector<char> buf(4096);
    std::string sig;
    for (int i = 0; i < 10000; i++) {
        int32_t n = rsync_sig_read(j, buf.data(), (uint32_t)buf.size(), &e);
        if (n == 0) break;
        if (n == VERR_TRY_AGAIN) continue;
        ASSERT_GT(n, 0) << e.msg;
        sig.append(buf.data(), (size_t)n);
    }
    // Header and 9 blocks of 4 + 32 bytes.
    EXPECT_EQ(sig.size(), 12u + 9 * 36);
    EXPECT_EQ(rsync_sig_close(j, &e), 0);
}

// Contexts freed while their jobs wait on both sides of their queues.
TEST(librsync2, exit_under_running_jobs)
{
    tmp_dir t;
    std::string f = t.file("f");
    write_file(f, std::string(4 << 20, 'x'));
    for (int round = 0; round < 3; round++) {
        rsync2_settings set{32, 4096};
        errp e{};
        rsync2_ctx *c = rsync2_init(&set, &e);
        ASSERT_TRUE(c);
        ASSERT_EQ(rsync_sig_open(rsync2_sig_job(c), open_ro(f), 512, &e), 0);
        ASSERT_EQ(rsync_delta_open(rsync2_delta_job(c), open_ro(f), &e), 0);
        std::string tmp = t.file("f_tmp" + std::to_string(round));
        os_file *out = os_file_open(tmp.c_str(), PL_OF_RW | PL_OF_CREAT);
        ASSERT_TRUE(out);
        ASSERT_EQ(rsync_patch_open(rsync2_patch_job(c), open_ro(f), out, f.c_str(), tmp.c_str(), &e), 0);
        // A borrower's reference outlives the lender's.
        rsync2_ctx *borrowed = rsync2_ref(c);
        rsync2_exit(c);
        EXPECT_EQ(rsync_delta_write(rsync2_delta_job(borrowed), "rs", 2, &e), 0);
        rsync2_exit(borrowed);
        // The unfinished patch's temporary file went with the context.
        EXPECT_NE(access(tmp.c_str(), F_OK), 0);
    }
}

// A delta of copies and literals over 24 MiB (many output rounds and
// write-back steps) applied by the patch job: the target becomes byte for
// byte what rdiff makes of the same basis and delta, keeps its mode, the
// temporary file is gone, and the old basis, closed by the worker after the
// close returned, leaves no descriptor behind; also when the context ends
// right after the close.
TEST(librsync2, patch_replaces_the_target_as_rdiff_does)
{
    tmp_dir t;
    std::string basis(24 << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < basis.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(&basis[i], &x, 8);
    }
    std::string changed = basis;
    for (size_t off = 0; off < changed.size(); off += 37 * 2048 + 5)
        changed[off] = char(changed[off] ^ 0x5a);
    // Bytes the basis never had, of lengths that leave the new file's
    // offsets off every page boundary after them.
    changed.insert(changed.size() / 3, "inserted in the middle");
    changed += "tail that the basis never had";
    const std::string old_f = t.file("old"), new_f = t.file("new"), sig = t.file("sig"),
                      delta = t.file("delta"), want = t.file("want");
    write_file(old_f, basis);
    write_file(new_f, changed);
    ASSERT_EQ(shell_out_ok("rdiff -f signature -b 2048 -S 32 " + old_f + " " + sig + " && rdiff -f delta " +
                           sig + " " + new_f + " " + delta + " && rdiff -f patch " + old_f + " " + delta +
                           " " + want + " && echo ok"),
              "ok\n");
    const std::string d = read_file(delta);
    ASSERT_EQ(read_file(want), changed);
    struct {
        bool exit_at_once;
        int32_t bs;
    } const runs[] = {{false, 1 << 20}, {true, 1 << 20}, {false, 3000}};
    for (const auto &run : runs) {
        const bool exit_at_once = run.exit_at_once;
        SCOPED_TRACE(
            std::string(exit_at_once ? "context ends right after the close" : "context stays") +
            ", bs " + std::to_string(run.bs));
        const std::string target =
            t.file("target_" + std::to_string(exit_at_once) + "_" + std::to_string(run.bs));
        const std::string tmp = target + "_tmp";
        write_file(target, basis);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        const int fds = open_fds();
        rsync2_settings set{32, run.bs};
        errp e{};
        rsync2_ctx *c = rsync2_init(&set, &e);
        ASSERT_TRUE(c);
        rsync2_job *j = rsync2_patch_job(c);
        os_file *out = os_file_open(tmp.c_str(), PL_OF_RW | PL_OF_CREAT);
        ASSERT_TRUE(out);
        ASSERT_EQ(rsync_patch_open(j, open_ro(target), out, target.c_str(), tmp.c_str(), &e), 0)
            << e.msg;
        for (size_t at = 0; at < d.size(); at += 100000) {
            const size_t n = std::min<size_t>(100000, d.size() - at);
            ASSERT_EQ(rsync_patch_write(j, d.data() + at, uint32_t(n), &e), 0) << e.msg;
        }
        ASSERT_EQ(rsync_patch_write(j, "", 0, &e), 0);
        ASSERT_EQ(rsync_patch_close(j, nullptr, &e), 0) << e.msg;
        if (exit_at_once) rsync2_exit(c);
        EXPECT_TRUE(read_file(target) == changed);
        struct stat st{};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_NE(access(tmp.c_str(), F_OK), 0);
        EXPECT_TRUE(fds_back_to(fds)) << open_fds() << " descriptors open, " << fds << " before";
        if (!exit_at_once) rsync2_exit(c);
    }
}

namespace
{

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A patch job on target: its temporary file made beside it, the basis
// opened; 0 or the failing status.
int32_t patch_begin(rsync2_job *j, const std::string &target, std::string *tmp, errp *e)
{
    char path[4096];
    os_file *out = rsync_patch_tmp_create(target.c_str(), path, sizeof path);
    if (!out) return -1;
    *tmp = path;
    return rsync_patch_open(j, open_ro(target), out, target.c_str(), path, e);
}

int32_t feed(rsync2_job *j, const std::string &bytes, errp *e)
{
    for (size_t at = 0; at < bytes.size(); at += 1000) {
        int32_t r = rsync_patch_write(j, bytes.data() + at,
                                      uint32_t(std::min<size_t>(1000, bytes.size() - at)), e);
        if (r < 0) return r;
    }
    return 0;
}

} // namespace

// A process killed while patching leaves its temporary file; the next patch
// on that target removes it, and only it: not a file of the same form that
// no patch made, nor the file of a patch still running.
TEST(librsync2, next_patch_removes_what_a_killed_patch_left)
{
    tmp_dir t;
    const std::string target = t.file("t"), old_data = std::string(300000, 'o') + "tail";
    std::string new_data = old_data;
    new_data.replace(1000, 5000, std::string(5000, 'n'));
    write_file(target, old_data);
    write_file(t.file("new"), new_data);
    ASSERT_EQ(0, system(("rdiff signature " + target + " " + t.file("sig") + " && rdiff delta " +
                         t.file("sig") + " " + t.file("new") + " " + t.file("delta"))
                            .c_str()));
    const std::string delta = read_file(t.file("delta"));
    ASSERT_GT(delta.size(), 100u);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        rsync2_settings set{32, 4096};
        errp e{};
        rsync2_ctx *c = rsync2_init(&set, &e);
        std::string tmp;
        if (!c || patch_begin(rsync2_patch_job(c), target, &tmp, &e) != 0 ||
            feed(rsync2_patch_job(c), delta.substr(0, delta.size() / 2), &e) != 0 ||
            write(fds[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(fds[1]);
    char ch;
    ASSERT_EQ(read(fds[0], &ch, 1), 1);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    std::vector<std::string> left = names_in(t.str());
    ASSERT_EQ(left.size(), 5u); // delta, new, sig, t and the killed patch's file
    const std::string killed = left[4];
    ASSERT_EQ(killed.size(), 18u) << killed;
    ASSERT_EQ(killed.substr(0, 2), "t_");

    // Not made by a patch: alike in form, but not in its last four letters.
    std::string alike =
        "t_" + killed.substr(2, 12) + (killed.substr(14) == "AAAA" ? "BBBB" : "AAAA");
    write_file(t.file(alike), "mine");
    write_file(t.file("t_tmp"), "mine too");

    ctx_holder first(4096), second(4096);
    ASSERT_TRUE(first.c && second.c);
    errp e{};
    std::string tmp1, tmp2;
    ASSERT_EQ(patch_begin(rsync2_patch_job(first.c), target, &tmp1, &e), 0) << e.msg;
    EXPECT_FALSE(std::filesystem::exists(t.file(killed)));
    // The first patch's worker is through and has closed its file, but the
    // close has not put it in place yet: a second patch leaves it alone.
    ASSERT_EQ(feed(rsync2_patch_job(first.c), delta, &e), 0) << e.msg;
    ASSERT_EQ(rsync_patch_write(rsync2_patch_job(first.c), "", 0, &e), 0) << e.msg;
    bool closed = false;
    for (int i = 0; i < 2000 && !closed; ++i) {
        int fd = open(tmp1.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        closed = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        if (!closed) usleep(10000);
    }
    ASSERT_TRUE(closed);
    ASSERT_EQ(patch_begin(rsync2_patch_job(second.c), target, &tmp2, &e), 0) << e.msg;
    EXPECT_TRUE(std::filesystem::exists(tmp1));
    ASSERT_EQ(rsync_patch_close(rsync2_patch_job(first.c), nullptr, &e), 0) << e.msg;
    EXPECT_TRUE(read_file(target) == new_data);
    // ... and the second patch's open file is left alone by a third.
    std::string tmp3;
    ctx_holder third(4096);
    ASSERT_EQ(patch_begin(rsync2_patch_job(third.c), target, &tmp3, &e), 0) << e.msg;
    EXPECT_TRUE(std::filesystem::exists(tmp2));
    ASSERT_EQ(rsync_patch_close(rsync2_patch_job(third.c), nullptr, &e), VERR_GENERAL_FAILURE);
    EXPECT_FALSE(std::filesystem::exists(tmp3));
    // The second patch read its basis before the first replaced it.
    ASSERT_EQ(feed(rsync2_patch_job(second.c), delta, &e), 0) << e.msg;
    ASSERT_EQ(rsync_patch_write(rsync2_patch_job(second.c), "", 0, &e), 0) << e.msg;
    ASSERT_EQ(rsync_patch_close(rsync2_patch_job(second.c), nullptr, &e), 0) << e.msg;
    EXPECT_TRUE(read_file(target) == new_data);
    std::vector<std::string> want{"delta", "new", "sig", "t", alike, "t_tmp"};
    std::sort(want.begin(), want.end()); // the random name may sort after "t_tmp"
    EXPECT_EQ(names_in(t.str()), want);
    EXPECT_EQ(read_file(t.file(alike)), "mine");
}

// A patch's temporary file lies beside its target and its name fits a
// directory entry whatever the target's name: a name too long for the
// usual form gets a short one, which the next patch on that target still
// knows as its own leftover (and removes), while another target's stays.
TEST(librsync2, temporary_names_fit_beside_targets_of_any_name)
{
    tmp_dir t;
    std::vector<std::string> kept;
    for (size_t len : {1u, 238u, 239u, 255u}) {
        const std::string name(len, 'n'), target = t.file(name);
        write_file(target, "basis");
        char path[4096];
        os_file *left = rsync_patch_tmp_create(target.c_str(), path, sizeof path);
        ASSERT_NE(left, nullptr) << len << ": " << strerror(errno);
        const std::string first = path;
        os_file_close(left); // unlocked and unregistered: what a killed patch leaves
        EXPECT_EQ(std::filesystem::path(first).parent_path(), std::filesystem::path(t.str()));
        EXPECT_LE(std::filesystem::path(first).filename().string().size(), 255u) << len;
        os_file *next = rsync_patch_tmp_create(target.c_str(), path, sizeof path);
        ASSERT_NE(next, nullptr) << len;
        os_file_close(next);
        EXPECT_FALSE(std::filesystem::exists(first)) << len << ": leftover kept";
        kept.push_back(path);
    }
    for (const std::string &p : kept)
        EXPECT_TRUE(std::filesystem::exists(p)) << p << ": removed by a patch on another target";
}
