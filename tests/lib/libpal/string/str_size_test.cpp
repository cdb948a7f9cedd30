#include "libpal/string/str_size.h"

#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "text_peer.h"

TEST(str_size, parse_table)
{
    const struct {
        const char *text;
        uint64_t want;
    } rows[] = {
        {"512", 512},
        {"1m", 1048576},
        {"1MB", 1000000},
        {"2kB", 2000},
        {"2k", 2048},
        {"2K", 2048},
        {"3b", 1536},
        {"3B", 1536},
        {"1KB", 1000},
        {"1.5G", 1610612736},
        {"1.5K", 1536},
        {"1kk", 1048576},
        {"7c", 7},
        {"1e3", 1000},
        {"2.5e1k", 25600},
        {"16P", 16ull << 50},
        {"1TB", 1000000000000ull},
        {"10x", 0},
        {"1KiB", 0},
        {"-5", 0},
        {"+5", 0},
        {" 5", 0},
        {"\t5", 0},
        {"k", 0},
        {"", 0},
        {"1,5G", 0},    // not "1G"
        {"12abc3k", 0}, // not 12K
        {"0x10", 0},    // not 16
        {"inf", 0},
        {"nan", 0},
        {"1.", 1},
        {".", 0},
        {"1e", 0},
        {"1e+", 0},
        {"16384P", 0}, // 2^64: does not fit
        {"16383.9P", 18446631483718866944ull},
        {"1e30", 0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(str_size_parse(r.text), r.want) << r.text;
    EXPECT_EQ(str_size_parse(nullptr), 0u);
    EXPECT_EQ(str_size_parse(std::string(257, '1').c_str()), 0u);
    log_capture cap;
    str_size_parse("1,5G");
    EXPECT_TRUE(cap.contains("invalid size [1,5G]"));
    static const str_size_unit mine[] = {{"x", 3}, {"", 0}};
    EXPECT_EQ(str_size_parse_tab("2x", mine), 6u);
    EXPECT_EQ(str_size_parse_tab("2k", mine), 0u);
}

TEST(str_size, parse_agrees_with_dd)
{
    const char *texts[] = {"512", "1w",  "3b",  "2kB", "2kD", "2K",
                           "2k",  "1KB", "1MB", "1M",  "1GB", "1G"};
    std::string cmd;
    for (const char *t : texts)
        cmd += std::string("dd bs=64K count=") + t +
               " iflag=count_bytes if=/dev/zero of=/dev/null 2>&1 | tail -n1 | cut -d' ' -f1; ";
    auto got = text_peer::lines(text_peer::run(cmd));
    ASSERT_EQ(got.size(), std::size(texts));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(std::to_string(str_size_parse(texts[i])), got[i]) << texts[i];
}

TEST(str_size, texts)
{
    const struct {
        uint64_t v;
        uint32_t div;
        const char *want;
    } rows[] = {
        {0, 0, "0"},
        {512, 0, "512"},
        {1536, 0, "1.5K"},
        {2048, 0, "2K"},
        {2047, 0, "2K"},
        {1048575, 0, "1024K"},
        {1572864, 0, "1.5M"},
        {1500, 1000, "2"},
        {UINT64_MAX, 0, "16E"},
        {UINT64_MAX, 1, "18446744073709551615"},
        {UINT64_MAX, 2, "9223372036854775808"},
        {1023, 0, "1023"},
        {1ull << 40, 0, "1T"},
    };
    char buf[32];
    for (const auto &r : rows) {
        EXPECT_STREQ(str_size_text_buf(r.v, r.div, buf, sizeof(buf)), r.want) << r.v;
        EXPECT_STREQ(str_size_text(r.v, r.div), r.want) << r.v;
    }
    char t[16] = "1536k";
    EXPECT_STREQ(str_size_normalize(t, sizeof(t)), "1.5M");
    EXPECT_STREQ(str_size_reformat("2048", buf, sizeof(buf)), "2K");

    const struct {
        double v;
        const char *want;
    } speeds[] = {{1024, "1024B/S"},
                  {1536, "1.5KB/S"},
                  {3145728, "3.00MB/S"},
                  {1610612736.0, "1.500GB/S"},
                  {0, "0B/S"}};
    for (const auto &r : speeds)
        EXPECT_STREQ(str_fmt_speed(r.v, buf, sizeof(buf)), r.want) << r.v;
    const struct {
        uint64_t v;
        const char *want;
    } counts[] = {{999, "999 B"},
                  {1000, "1.00 Q"},
                  {12345, "1.23 W"},
                  {100000000, "1.00 Y"},
                  {UINT64_MAX, "184467440737.10 Y"}};
    for (const auto &r : counts)
        EXPECT_STREQ(str_fmt_count(r.v, buf, sizeof(buf)), r.want) << r.v;
    log_capture cap;
    char small[3];
    EXPECT_STREQ(str_fmt_count(12345, small, sizeof(small)), "");
}
