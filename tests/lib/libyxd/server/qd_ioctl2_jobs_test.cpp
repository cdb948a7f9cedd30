// The ioctl2 data engines over the wire (python3 client): digests against
// the coreutils, openssl, xxhsum and rhash tools, resumed across
// connections; byte counts, pattern writes and chained I/O against python3
// oracles; refusals that leave files untouched; handles of other sessions.
#include "libyxd/server/qd_ioctl2_jobs.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "lib/libyxd/server/rw_server.h"

using namespace yxd_test;

namespace
{

struct jobs_server {
    rw_server s;
    std::string file, wfile;

    jobs_server()
    {
        // Several MiB and not a multiple of any block size.
        file = s.d.file("data.bin");
        wfile = s.d.file("w.bin");
        run("head -c 5254999 /dev/urandom > " + sq(file));
        run("head -c 4194304 /dev/urandom > " + sq(wfile));
    }
    std::string client(const std::string &scenario) const
    {
        std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_jobs.py";
        return run(py3() + " " + script + " " + scenario + " " +
                   sq(s.cfg(", \"file\": \"" + file + "\", \"wfile\": \"" + wfile + "\"")));
    }
};

} // namespace

TEST(qd_ioctl2_jobs, digests_equal_the_tools_after_a_resume)
{
    jobs_server j;
    ASSERT_TRUE(j.s.started);
    EXPECT_EQ(j.client("hash"), "ok");
}

TEST(qd_ioctl2_jobs, counts_patterns_and_chains_equal_their_oracles)
{
    jobs_server j;
    ASSERT_TRUE(j.s.started);
    log_capture cap;
    EXPECT_EQ(j.client("engines"), "ok");
    EXPECT_TRUE(cap.contains("lbs=7 <8"));
}

TEST(qd_ioctl2_jobs, bad_input_fails_and_leaves_the_file_unchanged)
{
    jobs_server j;
    ASSERT_TRUE(j.s.started);
    EXPECT_EQ(j.client("refusals"), "ok");
}

TEST(qd_ioctl2_jobs, handles_of_other_sessions_or_closed_ones_are_refused)
{
    jobs_server j;
    ASSERT_TRUE(j.s.started);
    EXPECT_EQ(j.client("handles"), "ok");
}
