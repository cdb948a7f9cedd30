// Speed meter lines with the clock behind the test seam (no sleeping), and
// clamping of settings.
#include "libpal/utils/speed_meter.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/basic/clock.h"

namespace
{

uint64_t g_now;
uint64_t fake_clock_us()
{
    return g_now * 1000;
}

const pl_clock_source fake_source = {fake_clock_us, nullptr, nullptr};

// Routes the meter's lines into a temporary stream and runs a fake clock.
class speed_fixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_now = 5000000;
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        pl_clock_set_source(&fake_source);
        speed_set_output(out_);
    }
    void TearDown() override
    {
        pl_clock_set_source(nullptr);
        speed_set_output(nullptr);
        fclose(out_);
    }
    // Everything written since the last call.
    std::string take()
    {
        fflush(out_);
        long end = ftell(out_);
        std::string s(size_t(end - pos_), '\0');
        fseek(out_, pos_, SEEK_SET);
        size_t n = fread(s.data(), 1, s.size(), out_);
        s.resize(n);
        fseek(out_, end, SEEK_SET);
        pos_ = end;
        return s;
    }
    speed_meter *make(int32_t mode, uint64_t total, const char *suffix = nullptr)
    {
        speed_param p{mode, total, suffix};
        return speed_new(&p);
    }

    FILE *out_ = nullptr;
    long pos_ = 0;
};

} // namespace

TEST_F(speed_fixture, progress_bar_at_half)
{
    speed_meter *m = make(SPEED_MODE_BAR, 1048576);
    ASSERT_NE(m, nullptr);
    g_now += 1000;
    speed_update(m, 524288);
    std::string line = take();
    std::string bar = std::string(25, '=') + std::string(25, ' ');
    EXPECT_EQ(line, "\r1M 512.0KB/S [" + bar + "] 50.00% ");
    EXPECT_EQ(line.rfind("\r1M ", 0), 0u);
    g_now += 500;
    speed_update(m, 524288); // within the second: counted, not printed
    EXPECT_EQ(take(), "");
    EXPECT_EQ(m->bytes_total, 1048576u);
    speed_show_final(m); // forced
    EXPECT_EQ(take(), "\r1M 1024.0KB/S [" + std::string(50, '=') + "] 100%  ");
    speed_free(m); // the shorter final line is padded over the last one
    EXPECT_EQ(take(),
              "\r1M 0B/S [" + std::string(50, '=') + "] 100% " + std::string(6, ' ') + "\n");
}

TEST_F(speed_fixture, byte_lines_pad_and_summarise)
{
    speed_meter *m = make(0, 0, " tail");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mode, SPEED_MODE_BYTES);
    g_now += 2000;
    speed_update(m, 3 * 1048576);
    std::string first = take();
    EXPECT_EQ(first, "\rall=3145728bytes (3M) avg=1.50MB/S now=3.00MB/S tail");
    g_now += 1000;
    speed_update(m, 0); // a shorter line is padded to the longer one
    std::string second = "\rall=3145728bytes (3M) avg=1024.0KB/S now=0B/S tail";
    EXPECT_EQ(take(), second + std::string(first.size() - second.size(), ' '));
    EXPECT_EQ(m->shown_len, int32_t(second.size()));
    EXPECT_STREQ(speed_summary(m), "all=3145728bytes (3M) avg=1024.0KB/S min=0B/S max=3.00MB/S");
    EXPECT_STREQ(speed_max_text(m), "3.00MB/S");
    g_now += 2001; // the last sample is too old to show a current speed
    EXPECT_STREQ(speed_now_text(m), "0");
    speed_free(m);
}

TEST_F(speed_fixture, positions_and_counts)
{
    speed_meter *m = make(SPEED_MODE_POS, 0);
    ASSERT_NE(m, nullptr);
    speed_update(m, 20000);
    EXPECT_EQ(take(), "\rall=20000 (2.00 W) speed=20000 B/S (2.00 W)");
    g_now += 1000;
    speed_update(m, 100); // going back: ignored
    EXPECT_EQ(take(), "");
    EXPECT_EQ(m->bytes_total, 20000u);
    speed_update(m, 20500);
    EXPECT_EQ(take(), "\rall=20500 (2.05 W) speed=500 B/S (500 B)   ");
    EXPECT_STREQ(speed_summary(m), "");
    speed_free(m);
    EXPECT_EQ(take().back(), '\n');

    m = make(SPEED_MODE_COUNT, 1000);
    speed_add(m, 250); // counted and sampled, never printed
    g_now += 1000;
    speed_add(m, 250);
    EXPECT_EQ(m->bytes_total, 500u);
    EXPECT_EQ(m->speed_now, 250.0);
    speed_free(m); // never printed: no final line, no newline
    EXPECT_EQ(take(), "");
}

TEST_F(speed_fixture, unknown_mode_is_refused)
{
    log_capture cap;
    EXPECT_EQ(make(5, 0), nullptr);
    EXPECT_EQ(make(-1, 0), nullptr);
    EXPECT_TRUE(cap.contains("mode=5 error"));
    for (const auto &l : cap.lines())
        EXPECT_GT(l.level, 2); // never a crit line that ends the process
    EXPECT_EQ(take(), "");
}

TEST(var_int_check, clamps)
{
    const struct {
        int32_t value, min, max, fix, want;
        const char *log;
    } rows[] = {
        {5, 10, 100, 10, 10, "[n]=5 < min=10 fix=10"},
        {500, 10, 0, 10, 500, nullptr},
        {500, 10, 100, 100, 100, "[n]=500 > max=100 fix=100"},
        {-5, -10, 0, 7, -5, nullptr}, // signed comparison
        {50, 10, 100, 99, 50, nullptr},
    };
    for (const auto &r : rows) {
        log_capture cap;
        EXPECT_EQ(var_int_check(r.value, "n", r.min, r.max, r.fix), r.want) << r.value;
        if (r.log) {
            ASSERT_EQ(cap.lines().size(), 1u);
            EXPECT_EQ(cap.lines()[0].level, 4);
            EXPECT_TRUE(cap.contains(r.log)) << r.log;
        } else {
            EXPECT_TRUE(cap.lines().empty());
        }
        cap.clear();
        EXPECT_EQ(var_int_check(r.value, nullptr, r.min, r.max, r.fix), r.want);
        EXPECT_TRUE(cap.lines().empty());
    }
    EXPECT_EQ(var_chk_nop(), 0);
}
