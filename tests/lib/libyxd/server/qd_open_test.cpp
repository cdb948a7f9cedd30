// The open requests through the python client: the intent of each open
// form, refused paths, the log file by ARGS, attributes by NAME_ZZ_END
// names, unanswered requests and the trace lines.
#include "libyxd/server/qd_open.h"

#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "lib/libyxd/server/files_server.h"
#include "libpal/log/log2.h"

using namespace yxd_test;

namespace
{

// The default context writes into a file of the test while it lives.
struct log_file_guard {
    explicit log_file_guard(const std::string &path) { ok = log2_open_file(nullptr, path.c_str()) == 0; }
    ~log_file_guard() { log2_ioctl(nullptr, 42, nullptr, 0); }
    bool ok = false;
};

bool has_line(const log_capture &cap, int32_t level, const std::string &text)
{
    for (const auto &l : cap.lines())
        if (l.level == level && l.text.find(text) != std::string::npos) return true;
    return false;
}

} // namespace

TEST(qd_open, intents_log_file_attributes_and_unanswered_requests)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    std::string log = fs.t.file("app.log");
    log_file_guard g(log);
    ASSERT_TRUE(g.ok);
    log_info("a line so that the log file has a head\n");
    EXPECT_EQ(fs.run("open", ", \"log\": \"" + log + "\""), "ok");
}

TEST(qd_open, trace_lines_name_flags_and_mask_secrets)
{
    files_server fs("trace_file_access_enable=1\n");
    ASSERT_TRUE(fs.started());
    log_capture cap;
    EXPECT_EQ(fs.run("open"), "ok");
    EXPECT_EQ(fs.run("open_secret"), "ok");
    std::string f = fs.T + "/data/f";
    // "[%s] flag=0x%llx [%s] fd=0x%zx time=[%s] eno=%d [%s]"
    EXPECT_TRUE(has_line(cap, LOG_LV_DBG, "[" + f + "] flag=0x1 [RO] fd=0x1 time=["));
    EXPECT_TRUE(has_line(cap, LOG_LV_ERR,
                         "[" + f + "] flag=0x21 [RO|TRUNC] fd=0x0 time=[") &&
                has_line(cap, LOG_LV_ERR, "eno=-113 [Permission denied (blocked by config)]"));
    EXPECT_TRUE(has_line(cap, LOG_LV_DBG, "[" + f + "] flag=0x40 mode=0x0 fd=0x1 time=["));
    EXPECT_TRUE(has_line(cap, LOG_LV_DBG, "] access=0x80000000 sh_mode=0x3 creat=0x3 attrib=0x0 fd=0x1"));
    for (const auto &l : cap.lines())
        EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
}

// A name of 4,111 bytes whose first 4,095 bytes name an existing file of
// 1,400 bytes, given to every request kind that takes a path (opens,
// stats, directories, attributes, the ioctl and ioctl2 path sub-commands,
// listings, batches, rsync jobs, restores): each is refused as too long,
// and the file, its folder and the other file of the scenario stay as they
// were.
TEST(qd_open, a_path_too_long_is_refused_by_every_request_kind_and_cuts_nothing)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("long_path"), "ok");
}
