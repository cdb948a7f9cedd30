// Hex dumps through the log against hexdump -C, the level filter in front of
// them, and the dump on stderr.
#include "libpal/log/log_hexdump.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/alloc_fail.h"
#include "common/log_capture.h"
#include "common/machine.h"
#include "common/tmp_files.h"
#include "libpal/log/log2.h"

namespace
{

// The default context at a level with only the function-name prefix; both
// are put back afterwards.
struct log_setup {
    int32_t level;
    log2_settings saved{};
    explicit log_setup(int32_t lv)
    {
        log2_get_settings(nullptr, &saved);
        level = lv;
        log2_set_level(nullptr, lv);
        log2_ioctl(nullptr, 2, reinterpret_cast<const void *>(intptr_t(LOG_FLAG_FUNC)), 0);
        log2_set_stderr(nullptr, 0);
    }
    ~log_setup()
    {
        log2_ioctl(nullptr, 2, reinterpret_cast<const void *>(intptr_t(saved.flags)), 0);
        log2_set_level(nullptr, saved.level);
        log2_set_stderr(nullptr, saved.stderr_on);
    }
};

std::vector<uint8_t> bytes40()
{
    std::vector<uint8_t> v;
    const char *text = "Hello, yxd!\n\tdump";
    for (const char *p = text; *p; p++)
        v.push_back(static_cast<uint8_t>(*p));
    for (int i = 0; v.size() < 40; i++)
        v.push_back(static_cast<uint8_t>(i * 37 + 0x7b));
    return v;
}

// The data lines of hexdump -C for the bytes (its last line, the length, left out).
std::vector<std::string> hexdump_c(const std::vector<uint8_t> &data)
{
    tmp_dir d;
    std::string path = d.file("in");
    write_file(path, std::string(data.begin(), data.end()));
    std::vector<std::string> lines;
    FILE *p = popen(("hexdump -C " + path).c_str(), "r");
    if (!p) return lines;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        lines.push_back(buf);
    pclose(p);
    if (!lines.empty()) lines.pop_back();
    return lines;
}

} // namespace

TEST(log_hexdump, lines_are_those_of_hexdump_c_behind_the_log_prefix)
{
    ASSERT_TRUE(installed("hexdump"));
    const std::vector<uint8_t> data = bytes40();
    const std::vector<std::string> want = hexdump_c(data);
    ASSERT_EQ(want.size(), 3u);
    log_setup s(LOG_LV_DBG);

    log_capture cap; // one capture at a time: they share the hooks
    log2_hexdump_lines(nullptr, LOG_LV_DBG, "t", "f.cpp", 1, "dump", data.data(), 40);
    auto got = cap.lines();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].text, "dump(): " + want[i]) << i;
        EXPECT_EQ(got[i].level, LOG_LV_DBG);
        EXPECT_EQ(got[i].module, "t");
    }

    cap.clear();
    log2_hexdump_printf(nullptr, LOG_LV_DBG, "t", "f.cpp", 1, "dump", data.data(), 40,
                        "packet of %d bytes:\n", 40);
    got = cap.lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "dump(): packet of 40 bytes:\n" + want[0] + want[1] + want[2]);

    // length -1: the text's own length; a short last line padded to the bar
    const std::vector<std::string> abc = hexdump_c({'a', 'b', 'c'});
    ASSERT_EQ(abc.size(), 1u);
    cap.clear();
    log2_hexdump_puts(nullptr, LOG_LV_DBG, "t", "f.cpp", 1, "dump", "abc", -1, "text: ");
    got = cap.lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "dump(): text: " + abc[0]);

    testing::internal::CaptureStderr();
    log_hexdump_stderr(data.data(), 40);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want[0] + want[1] + want[2]);
}

// Below the level nothing is formatted, so nothing is allocated.
TEST(log_hexdump, a_dump_below_the_level_costs_nothing)
{
    const std::vector<uint8_t> data(4000, 0x5a);
    log_setup s(LOG_LV_INFO);
    log_capture cap;
    {
        alloc_fail counting;
        log2_hexdump_lines(nullptr, LOG_LV_DBG, "t", "f.cpp", 1, "dump", data.data(), 4000);
        log2_hexdump_printf(nullptr, LOG_LV_DBG, "t", "f.cpp", 1, "dump", data.data(), 4000, "%s",
                            "x");
        log2_hexdump_puts(nullptr, LOG_LV_VERB, "t", "f.cpp", 1, "dump", data.data(), 4000, "x");
        EXPECT_EQ(alloc_fail::calls(), 0u);
    }
    EXPECT_TRUE(cap.lines().empty());
    // at the level it is there
    log2_hexdump_lines(nullptr, LOG_LV_INFO, "t", "f.cpp", 1, "dump", data.data(), 20);
    EXPECT_EQ(cap.lines().size(), 2u);
}

namespace
{
struct redirected {
    int32_t lw;
    std::string text;
};
std::vector<redirected> g_redirected;
void redirect_hook(int32_t lw, const char *, const char *, int32_t, const char *, int32_t,
                   const char *fmt, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_redirected.push_back({lw, buf});
}
} // namespace

// A redirect hook gets a hex dump whatever its level, as it gets every
// other log2_printf record; the per-line dump goes through log2_puts, which
// never consults the hook, and keeps to the level.
TEST(log_hexdump, a_redirect_hook_gets_dumps_below_the_level)
{
    const std::vector<uint8_t> data = bytes40();
    log_setup s(LOG_LV_ERR);
    log_capture cap;
    g_redirected.clear();
    log2_set_redirect(nullptr, &redirect_hook);
    log2_hexdump_printf(nullptr, LOG_LV_DBG, "t", "f.cpp", 1, "dump", data.data(), 40, "p%d:", 1);
    log2_hexdump_puts(nullptr, LOG_LV_VERB, "t", "f.cpp", 1, "dump", data.data(), 16, "p2:");
    log_debug("plain %d\n", 3);
    log2_hexdump_lines(nullptr, LOG_LV_DBG, "t", "f.cpp", 1, "dump", data.data(), 40);
    log2_set_redirect(nullptr, nullptr);
    ASSERT_EQ(g_redirected.size(), 3u);
    EXPECT_EQ(g_redirected[0].lw, LOG_LV_DBG);
    EXPECT_EQ(g_redirected[0].text.rfind("p1:00000000 ", 0), 0u) << g_redirected[0].text;
    EXPECT_EQ(g_redirected[1].lw, LOG_LV_VERB);
    EXPECT_EQ(g_redirected[1].text.rfind("p2:00000000 ", 0), 0u) << g_redirected[1].text;
    EXPECT_EQ(g_redirected[2].text, "plain 3\n");
    EXPECT_TRUE(cap.lines().empty());
}
