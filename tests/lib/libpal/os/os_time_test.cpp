#include "libpal/os/os_time.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "vfile_peer.h"

namespace
{

// TZ for the life of one test.
class tz_scope
{
  public:
    explicit tz_scope(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~tz_scope()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

std::vector<std::string> lines(const std::string &text)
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

std::string tm_text(const struct tm &tm)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace

TEST(os_time, the_ten_layouts)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    const uint32_t ns = 123456789;
    const char *want[] = {"2024-03-05 07:08:09",
                          "2024-03-05 07:08:09.123",
                          "2024-03-05 07:08:09.123456",
                          "2024-03-05 07:08:09.123456789",
                          "07:08:09",
                          "07:08:09.123",
                          "20240305070809",
                          "20240305070809123",
                          "20240305070809123456",
                          "2024-03-05T07:08:09Z"};
    for (int32_t type = 0; type < OS_TIME_TYPE_COUNT; ++type) {
        char out[64];
        EXPECT_STREQ(os_get_time_type2(&tm, &ns, type, out, sizeof out), want[type]) << type;
    }
    char out[64] = "kept";
    {
        log_capture cap;
        EXPECT_STREQ(os_get_time_type2(&tm, &ns, 10, out, sizeof out), "kept");
        EXPECT_TRUE(cap.contains("invalid type=10"));
    }
    char small[8] = "x";
    EXPECT_STREQ(os_get_time_type2(&tm, &ns, 0, small, sizeof small), ""); // does not fit
    EXPECT_STREQ(os_get_time_type2(&tm, nullptr, 1, out, sizeof out), "2024-03-05 07:08:09.000");
}

TEST(os_time, random_instants_agree_with_date)
{
    tz_scope tz("Europe/Berlin");
    vfile_test::temp_dir dir;
    std::mt19937_64 gen(2024);
    std::vector<int64_t> secs;
    for (int i = 0; i < 1000; ++i)
        secs.push_back(int64_t(gen() % 4102444800ull)); // up to 2100-01-01
    secs.push_back(2147483647);                         // the last 32-bit second
    secs.push_back(2147483648);
    secs.push_back(0);
    std::string input;
    for (int64_t s : secs)
        input += "@" + std::to_string(s) + "\n";
    vfile_test::write_file(dir.file("in"), input);
    auto utc = lines(
        vfile_test::run("date -u -f " + vfile_test::q(dir.file("in")) + " +%Y-%m-%dT%H:%M:%SZ"));
    auto local = lines(
        vfile_test::run("TZ=Europe/Berlin date -f " + vfile_test::q(dir.file("in")) + " '+%F %T'"));
    ASSERT_EQ(utc.size(), secs.size());
    ASSERT_EQ(local.size(), secs.size());
    for (size_t i = 0; i < secs.size(); ++i) {
        os_timespec ts = {secs[i], 0};
        char out[64];
        EXPECT_EQ(std::string(os_time_fmt_utc(&ts, 9, out, sizeof out)), utc[i]) << secs[i];
        EXPECT_EQ(std::string(os_time_sec_str(secs[i], out, sizeof out)), local[i]) << secs[i];
        EXPECT_EQ(os_time_parse_utc(utc[i].c_str(), 9), secs[i]) << utc[i];
    }
    char out[64];
    EXPECT_STREQ(os_time_sec_str(INT64_MAX, out, sizeof out), "0000-00-00 00:00:00");
    EXPECT_STREQ(os_time_sec_str_static(INT64_MIN), "0000-00-00 00:00:00");
    os_timespec far = {INT64_MAX, 0};
    EXPECT_STREQ(os_time_fmt_local(&far, 0, out, sizeof out), "");
    EXPECT_STREQ(os_time_fmt_utc(&far, 0, out, sizeof out), "");
    EXPECT_EQ(os_localtime(INT64_MAX), nullptr);
    ASSERT_NE(os_localtime(4102444800), nullptr);
    EXPECT_EQ(os_localtime(4102444800)->tm_year, 200);
}

TEST(os_time, threads_format_their_own_instants)
{
    tz_scope tz("Europe/Berlin");
    const int64_t base = 1700000000;
    std::vector<std::string> want;
    for (int t = 0; t < 8; ++t) {
        char out[64];
        want.push_back(os_time_sec_str(base + int64_t(t) * 86400 * 40 + t, out, sizeof out));
    }
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            os_timespec ts = {base + int64_t(t) * 86400 * 40 + t, 0};
            for (int i = 0; i < 3000; ++i) {
                char a[64], b[64];
                if (want[t] != os_time_sec_str(ts.tv_sec, a, sizeof a)) ++bad[t];
                if (want[t] != os_time_fmt_local(&ts, 0, b, sizeof b)) ++bad[t];
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(bad[t], 0) << t;
}

TEST(os_time, relative_dates_and_elapsed_time)
{
    const struct {
        const char *key, *ago;
    } rows[] = {{"today", "0 days ago"},
                {"last_week", "7 days ago"},
                {"last_mon", "30 days ago"},
                {"last_year", "365 days ago"}};
    for (const auto &r : rows) {
        std::string cmd = std::string("date -d '") + r.ago + "' +%F";
        std::string before = vfile_test::trim(vfile_test::run(cmd));
        char out[32];
        os_time_date_str(r.key, out, sizeof out);
        std::string after = vfile_test::trim(vfile_test::run(cmd));
        EXPECT_TRUE(out == before || out == after) << r.key << " " << out << " " << before;
    }
    char out[32] = "kept";
    EXPECT_STREQ(os_time_date_str("next_week", out, sizeof out), "kept");

    EXPECT_STREQ(os_elapsed_str2(1000, 1501000, out, sizeof out), "1.500000");
    EXPECT_STREQ(os_elapsed_str2(5, 5, out, sizeof out), "0.000000");
    EXPECT_STREQ(os_elapsed_str2(10, 5, out, sizeof out), "0.000000");
    os_elapsed_str(os_clock_us() - 1500000, out, sizeof out);
    EXPECT_EQ(std::string(out).substr(0, 3), "1.5") << out;

    // Now, in its pieces.
    os_systime st;
    os_get_local_systime(&st);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    EXPECT_EQ(st.year, tm.tm_year + 1900);
    EXPECT_LT(st.millisecond, 1000);
    EXPECT_GE(st.month, 1);
    EXPECT_LE(st.month, 12);
    uint32_t packed = os_local_date_packed();
    EXPECT_EQ(packed >> 16, uint32_t(tm.tm_year));
    EXPECT_EQ(std::string(os_time_str_static(0)).substr(0, 4), std::to_string(tm.tm_year + 1900));
}

TEST(os_time, parse_the_three_layouts)
{
    // Zones as date -u reads them.
    for (const char *text :
         {"2024-03-05T10:00:00+02:00", "2024-03-05T10:00:00.5Z", "2024-03-05T01:30:00-0130",
          "2024-03-05T23:59:59+05:30", "2024-12-31T23:00:00-14:00", "2024-03-05t10:00:00z"}) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        ASSERT_EQ(os_time_parse(text, 9, &tm), 0) << text;
        std::string peer =
            vfile_test::trim(vfile_test::run(std::string("date -u -d '") + text + "' '+%F %T'"));
        EXPECT_EQ(tm_text(tm), peer) << text;
    }
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    ASSERT_EQ(os_time_parse("2024-03-05T10:00:00+02:00", 9, &tm), 0);
    EXPECT_EQ(tm_text(tm), "2024-03-05 08:00:00");
    for (const char *bad :
         {"2024-03-05T10:00:00+15:00", "2024-03-05T10:00:00+02:60", "2024-03-05T10:00:00+02",
          "2024-03-05T10:00:00+2", "2024-03-05T10:00:00+"})
        EXPECT_EQ(os_time_parse(bad, 9, &tm), -1) << bad;

    // Type 6 and type 0 give the same fields.
    struct tm a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    ASSERT_EQ(os_time_parse("20240305070809", 6, &a), 0);
    ASSERT_EQ(os_time_parse("2024-3-5 7:8:9", 0, &b), 0);
    EXPECT_EQ(tm_text(a), "2024-03-05 07:08:09");
    EXPECT_EQ(tm_text(b), tm_text(a));
    EXPECT_EQ(a.tm_isdst, -1);
    EXPECT_EQ(os_time_parse("2024-3-5", 7, &a), -1); // no such layout

    tz_scope tz("Europe/Berlin");
    EXPECT_EQ(os_time_parse_default("2024-03-05 07:08:09"), 1709618889);
    EXPECT_EQ(os_time_parse_local("20240305070809", 6), 1709618889);
    EXPECT_EQ(os_time_parse_utc("2024-03-05T07:08:09Z", 9), 1709622489);
    EXPECT_EQ(os_time_parse_local("garbage", 0), 0);
    EXPECT_EQ(os_time_parse_utc("", 9), 0);
}

TEST(os_time, short_and_malformed_texts)
{
    struct row {
        const char *text;
        int32_t type;
        int32_t rc;
        const char *fields; // when parsed
    } rows[] = {
        {"", 0, -1, nullptr},
        {"x", 0, -1, nullptr},
        {"2024", 0, -1, nullptr},
        {"2024-03", 0, -1, nullptr},
        {"2024-03-05T10", 0, 0, "2024-03-05 00:00:00"},
        {"2024-3-5T1:2:3Z", 0, 0, "2024-03-05 00:00:00"},
        {"2024-3-5 1", 0, 0, "2024-03-05 01:00:00"},
        {"2024-3-5 1:2", 0, 0, "2024-03-05 01:02:00"},
        {"99999999999-1-1", 0, -1, nullptr},
        {"", 6, -1, nullptr},
        {"x", 6, -1, nullptr},
        {"2024", 6, -1, nullptr},
        {"2024-03-05T10", 6, -1, nullptr},
        {"2024-3-5T1:2:3Z", 6, -1, nullptr},
        {"2024030507080", 6, -1, nullptr},
        {"20240305070809123", 6, 0, "2024-03-05 07:08:09"},
        {"", 9, -1, nullptr},
        {"x", 9, -1, nullptr},
        {"2024", 9, -1, nullptr},
        {"2024-03-05", 9, -1, nullptr},
        {"2024-03-05T", 9, -1, nullptr},
        {"2024-03-05T10", 9, -1, nullptr},
        {"2024-03-05T10:00", 9, -1, nullptr},
        {"2024-3-5T1:2:3Z", 9, 0, "2024-03-05 01:02:03"},
        {"2024-3-5T1:2:3", 9, 0, "2024-03-05 01:02:03"},
        {"2024-3-5T1:2:3.", 9, 0, "2024-03-05 01:02:03"},
        {"2024-3-5T1:2:3.999+01:00", 9, 0, "2024-03-05 00:02:03"},
        {"2024-03-05 10:00:00", 9, 0, "2024-03-05 10:00:00"},
    };
    for (const auto &r : rows) {
        // An exact heap copy, so that a read past its NUL is caught.
        size_t n = strlen(r.text) + 1;
        char *copy = new char[n];
        memcpy(copy, r.text, n);
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        EXPECT_EQ(os_time_parse(copy, r.type, &tm), r.rc) << r.type << " [" << r.text << "]";
        if (r.fields && r.rc == 0) {
            EXPECT_EQ(tm_text(tm), r.fields) << r.type << " [" << r.text << "]";
        }
        delete[] copy;
    }
}
