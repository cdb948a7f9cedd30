// Server file handles over a file and the memory device.
#include "libyxd/server/qd_vfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/libyxd/yxd_env.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"

using namespace yxd_test;

namespace
{

const char *UMEM = "dev://umem_disk/?size=64M";

struct session {
    qd_ctx *ctx = qd_ctx_new();
    ~session() { qd_ctx_free(ctx); }
};

} // namespace

TEST(qd_vfile, kinds_and_operations_on_a_file_and_a_device)
{
    ASSERT_EQ(vf_init(), 0);
    ASSERT_TRUE(vf_bdev_enabled());
    tmp_dir d;
    std::string f = d.file("f.bin");
    write_file(f, std::string(8192, 'a'));
    session s;
    errp e;
    struct row {
        const char *name;
        std::string path;
        uint32_t flags;
        int32_t kind;
    };
    const row rows[] = {
        {"memory device", UMEM, PL_OF_RW | PL_OF_BDEV, VF_KIND_BDEV},
        {"file as device", f, PL_OF_RW | PL_OF_BDEV, VF_KIND_BDEV},
        {"file", f, PL_OF_RW, VF_KIND_FILE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t fd = 0;
        vf_handle *h = vf_open(s.ctx, r.path.c_str(), r.flags, &e, &fd);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        EXPECT_EQ(h->kind, r.kind);
        EXPECT_EQ(vf_file_of(s.ctx, fd), h);
        EXPECT_EQ(std::string(vf_get_name(h)), r.path);
        char buf[512];
        EXPECT_EQ(vf_pwrite(h, "hello", 5, 100), 5);
        EXPECT_EQ(vf_pread(h, buf, 5, 100), 5);
        EXPECT_EQ(memcmp(buf, "hello", 5), 0);
        // Negative offsets never reach the device as "the current position".
        EXPECT_EQ(vf_pread(h, buf, 5, -1), -1);
        EXPECT_EQ(vf_vperror(h, &e), -2);
        os_file_info info{};
        EXPECT_EQ(vf_finfo(h, &info), 0);
        EXPECT_EQ(vf_seek(h, 100, 0), 100);
        if (r.kind == VF_KIND_BDEV) {
            EXPECT_EQ(vf_seek(h, 1, 1), -1);
            vf_vperror(h, &e);
            EXPECT_EQ(e.code, -2);
            EXPECT_STREQ(e.msg, "Unsupported bd_seek mode=1");
            // A refused seek is no success.
            EXPECT_EQ(vf_seek(h, -5, 0), -1);
            os_file_stat st{};
            os_file_times tm{};
            os_file_setstat ss{};
            const int32_t results[] = {vf_fstat(h, &st), vf_futime(h, &tm),
                                       vf_set_file_fstat(h, &ss), vf_flock(h, 1, 0, 1),
                                       vf_get_fh_path(h) ? 0 : -1};
            for (int32_t res : results) {
                EXPECT_EQ(res, -1);
                vf_vperror(h, &e);
                EXPECT_EQ(e.code, -37);
                EXPECT_STREQ(e.msg, "Not supported");
            }
        } else {
            EXPECT_EQ(vf_seek(h, 10, 1), 110);
            EXPECT_EQ(vf_read(h, buf, 3), 3);
            EXPECT_EQ(vf_seek(h, -3, 1), 110);
            EXPECT_STREQ(vf_get_fh_path(h), f.c_str());
            os_file_stat st{};
            EXPECT_EQ(vf_fstat(h, &st), 0);
            EXPECT_EQ(vf_ftruncate(h, 0), 0);
            EXPECT_EQ(vf_size(h), 0u);
            EXPECT_EQ(read_file(f), "");
        }
        char name[4096];
        EXPECT_EQ(qd_close_file(s.ctx, fd, name), 0);
        EXPECT_EQ(std::string(name), r.path);
        EXPECT_EQ(qd_close_file(s.ctx, fd, name), -1);
        EXPECT_EQ(vf_file_of(s.ctx, fd), nullptr);
    }
    EXPECT_EQ(vf_list_count(s.ctx->files), 0u);
}

TEST(qd_vfile, a_failing_close_reports_its_cause_and_frees_the_handle)
{
    ASSERT_EQ(vf_init(), 0);
    tmp_dir d;
    std::string f = d.file("c.bin");
    write_file(f, "data");
    session s;
    errp e;
    uint32_t fd = 0;
    vf_handle *h = vf_open(s.ctx, f.c_str(), PL_OF_RW, &e, &fd);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    // The descriptor goes away beneath the handle: its own close fails.
    ASSERT_EQ(close(os_file_fd(h->file)), 0);
    char name[4096];
    EXPECT_EQ(qd_close_file(s.ctx, fd, name, &e), -2);
    // The cause itself, not the text of a value that is no handle.
    EXPECT_EQ(e.code, os_verr_get(EBADF));
    EXPECT_STREQ(e.msg, "Bad file descriptor");
    EXPECT_EQ(std::string(name), f);
    // Freed all the same: the value is no handle any more.
    EXPECT_EQ(vf_file_of(s.ctx, fd), nullptr);
    EXPECT_EQ(qd_close_file(s.ctx, fd, name, &e), -1);
    EXPECT_EQ(e.code, VERR_INVALID_HANDLE);
    EXPECT_STREQ(e.msg, verr2str(VERR_INVALID_HANDLE));
}

TEST(qd_vfile, failed_opens_leave_nothing)
{
    ASSERT_EQ(vf_init(), 0);
    tmp_dir d;
    session s;
    errp e;
    uint32_t fd = 7;
    EXPECT_EQ(vf_open(s.ctx, d.file("none/x").c_str(), PL_OF_RO, &e, &fd), nullptr);
    EXPECT_EQ(e.code, -102);
    EXPECT_STREQ(e.func, "vf_open");
    EXPECT_STREQ(e.msg, strerror(ENOENT));
    EXPECT_EQ(fd, 7u);
    EXPECT_EQ(vf_open(s.ctx, "dev://umem_disk/?size=banana", PL_OF_RW | PL_OF_BDEV, &e), nullptr);
    EXPECT_NE(e.code, 0);
    EXPECT_EQ(vf_opendir(s.ctx, d.file("none").c_str(), nullptr, 0, &e), nullptr);
    EXPECT_STREQ(e.func, "vf_opendir");
    EXPECT_EQ(vf_list_count(s.ctx->files), 0u);
    EXPECT_EQ(vf_list_count(s.ctx->dirs), 0u);
    // Numbers that are not open: 0, high bits, negative, unknown.
    for (int64_t v : {0ll, 1ll, -1ll, 1ll << 32, 99ll})
        EXPECT_EQ(vf_file_of(s.ctx, v), nullptr) << v;
    EXPECT_EQ(vf_pread(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(vf_vperror(nullptr, &e), -4);
    EXPECT_STREQ(e.msg, "Invalid handle.");
    EXPECT_STREQ(vf_get_name(nullptr), "");
}

TEST(qd_vfile, display_names_mask_secrets)
{
    struct row {
        const char *in;
        const char *hidden; // must not appear
        const char *kept;   // must appear
    };
    const row rows[] = {
        {"nbd://bob:s3cret@10.0.0.1:10809/exp", "s3cret", "10.0.0.1"},
        {"dev://umem_disk/?size=64M&key=0123abcd", "0123abcd", "size=64M"},
        {"http://h/x?passwd=pw1&a=1", "pw1", "a=1"},
        {"/plain/path?key=value", nullptr, "/plain/path?key=value"},
    };
    for (const auto &r : rows) {
        char *m = vf_display_name(r.in);
        ASSERT_NE(m, nullptr);
        std::string s = m;
        os_free(m);
        if (r.hidden) {
            EXPECT_EQ(s.find(r.hidden), std::string::npos) << s;
        }
        EXPECT_NE(s.find(r.kept), std::string::npos) << s;
    }
}

TEST(qd_vfile, a_connection_holds_at_most_max_open_handles)
{
    tmp_dir d;
    std::string f = d.file("f.bin");
    write_file(f, "data");
    int32_t saved = g_qd_conf.max_open_handles;
    g_qd_conf.max_open_handles = 3;
    session s;
    errp e;
    uint32_t fds[2] = {0, 0};
    ASSERT_NE(vf_open(s.ctx, f.c_str(), PL_OF_RO, &e, &fds[0]), nullptr);
    ASSERT_NE(vf_opendir(s.ctx, d.str().c_str(), nullptr, 0, &e, &fds[1]), nullptr);
    ASSERT_NE(vf_open2(s.ctx, f.c_str(), 0, 0, &e), nullptr);
    // Files and directories together: the fourth of any kind is refused as
    // the system refuses an open without a free descriptor.
    EXPECT_EQ(vf_open(s.ctx, f.c_str(), PL_OF_RO, &e), nullptr);
    EXPECT_EQ(e.code, -106);
    EXPECT_STREQ(errp_str(&e), "Too many open files");
    EXPECT_EQ(vf_opendir(s.ctx, d.str().c_str(), nullptr, 0, &e), nullptr);
    EXPECT_EQ(e.code, -106);
    EXPECT_EQ(vf_list_count(s.ctx->files) + vf_list_count(s.ctx->dirs), 3u);
    // A close makes room for one more.
    EXPECT_EQ(qd_close_dir(s.ctx, fds[1], nullptr), 0);
    EXPECT_NE(vf_open(s.ctx, f.c_str(), PL_OF_RO, &e), nullptr);
    EXPECT_EQ(vf_list_count(s.ctx->files), 3u);
    g_qd_conf.max_open_handles = saved;
}

// The budget of all sessions and of one account: one account's sessions
// together stop at theirs, another account still opens up to the total,
// and closes (the session's end included) give the handles back.
TEST(qd_vfile, sessions_share_a_handle_budget_by_account)
{
    tmp_dir d;
    std::string f = d.file("f.bin");
    write_file(f, "data");
    int64_t before = vf_handles_open();
    vf_set_handle_budget(before + 5, 3);
    errp e;
    {
        session a1, a2, b;
        strcpy(a1.ctx->user, "mallory");
        strcpy(a2.ctx->user, "mallory");
        strcpy(b.ctx->user, "bob");
        ASSERT_NE(vf_open(a1.ctx, f.c_str(), PL_OF_RO, &e), nullptr);
        ASSERT_NE(vf_opendir(a1.ctx, d.str().c_str(), nullptr, 0, &e), nullptr);
        ASSERT_NE(vf_open2(a2.ctx, f.c_str(), 0, 0, &e), nullptr);
        EXPECT_EQ(vf_open(a2.ctx, f.c_str(), PL_OF_RO, &e), nullptr);
        EXPECT_EQ(e.code, -106);
        EXPECT_STREQ(errp_str(&e), "Too many open files");
        uint32_t fd = 0;
        ASSERT_NE(vf_open(b.ctx, f.c_str(), PL_OF_RO, &e, &fd), nullptr);
        ASSERT_NE(vf_open(b.ctx, f.c_str(), PL_OF_RO, &e), nullptr);
        // All five taken.
        EXPECT_EQ(vf_open(b.ctx, f.c_str(), PL_OF_RO, &e), nullptr);
        EXPECT_EQ(e.code, -106);
        EXPECT_EQ(vf_handles_open(), before + 5);
        EXPECT_EQ(qd_close_file(b.ctx, fd, nullptr), 0);
        EXPECT_NE(vf_open(b.ctx, f.c_str(), PL_OF_RO, &e), nullptr);
    }
    EXPECT_EQ(vf_handles_open(), before);
    vf_set_handle_budget(0, 0);
}

TEST(qd_vfile, a_device_project_reaches_only_paths_the_rules_allow)
{
    ASSERT_EQ(vf_init(), 0);
    ASSERT_TRUE(vf_bdev_enabled());
    tmp_dir d, out;
    const std::string in = d.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0700), 0);
    for (const std::string &f : {in + "/a.img", in + "/b.img", out.file("x.img")})
        write_file(f, std::string(65536, 'z'));
    auto project = [&](const std::string &second) {
        write_file(in + "/p.yxi", "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid1\n\n"
                                  "[raid_dlist]\n0=a.img\n1=" + second + "\n");
    };
    user_rights r{};
    r.write_enable = 1;
    r.rules = path_rules_new((in + "/").c_str(), "");
    session s;
    s.ctx->rights = &r;
    struct row {
        std::string second;
        bool allowed;
    } rows[] = {{"b.img", true},
                {out.file("x.img"), false},
                {"../../" + out.p.filename().string() + "/x.img", false}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.second);
        project(w.second);
        errp e;
        uint32_t fd = 0;
        vf_handle *h = vf_open(s.ctx, (in + "/p.yxi").c_str(), PL_OF_RW | PL_OF_BDEV, &e, &fd);
        if (w.allowed) {
            ASSERT_NE(h, nullptr) << errp_str(&e);
            EXPECT_EQ(vf_pwrite(h, "hello", 5, 0), 5);
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(e.code, -10);
            EXPECT_STREQ(errp_str(&e), "Permission denied (blocked by rule)");
        }
    }
    EXPECT_EQ(read_file(out.file("x.img")), std::string(65536, 'z'));
    EXPECT_EQ(read_file(in + "/b.img").substr(0, 5), "hello");
    s.ctx->rights = nullptr;
    path_rules_free(r.rules);
}
