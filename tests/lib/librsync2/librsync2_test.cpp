// The jobs' life cycle without a server: bounded queues, stops that end
// blocked workers, contexts freed under running jobs, and reopening.
#include "librsync2/librsync2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
