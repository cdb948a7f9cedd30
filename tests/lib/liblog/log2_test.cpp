#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/stderr_tty.h"
#include "common/test_regex.h"
#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"
#include "liblog/log_ctx.h"

namespace {

#define LOG_AT(ctx, lw, ...) log2_printf((ctx), (lw), "t", "src/a/b.cpp", 42, "fn", __VA_ARGS__)

const void *num(intptr_t v)
{
    return reinterpret_cast<const void *>(v);
}

// Hooks of private contexts record here, with the hook that got the line.
struct hooked {
    int32_t level;
    std::string module, text;
    char which; // 'h' for code 6, 'l' for code 7
};
std::vector<hooked> g_hooked;
void hook_hi(int32_t level, const char *module, const char *line, size_t len)
{
    g_hooked.push_back({level, module, std::string(line, len), 'h'});
}
void hook_lo(int32_t level, const char *module, const char *line, size_t len)
{
    g_hooked.push_back({level, module, std::string(line, len), 'l'});
}

// A private context with both hooks, no prefixes and no stderr output.
log2_ctx *quiet_ctx(uint32_t flags = 0)
{
    log2_ctx *c = log2_ctx_new();
    log2_set_level(c, LOG_LV_VERB);
    log2_ioctl(c, 2, num(flags), 0);
    log2_ioctl(c, 40, num(0), 0);
    log2_ioctl(c, 6, reinterpret_cast<const void *>(&hook_hi), 0);
    log2_ioctl(c, 7, reinterpret_cast<const void *>(&hook_lo), 0);
    g_hooked.clear();
    return c;
}

// What the record layer would receive.
struct recorded {
    int32_t level_word;
    std::string module, msg;
};
std::vector<recorded> g_records;
void record_hook(int32_t lw, const char *module, const char *, int32_t, const char *,
                 const char *msg, size_t len)
{
    g_records.push_back({lw, module, std::string(msg, len)});
}
struct record_tap {
    log_record_fn prev;
    record_tap()
    {
        g_records.clear();
        prev = log_record_hook.exchange(&record_hook);
    }
    ~record_tap() { log_record_hook.store(prev); }
};

// The default context back at its built-in settings, stderr quiet.
struct log_default : testing::Test {
    void SetUp() override
    {
        log2_set_level(nullptr, LOG_LV_DBG);
        log2_ioctl(nullptr, 2, num(LOG_FLAGS_DEFAULT), 0);
        log2_set_stderr(nullptr, 0);
    }
    void TearDown() override
    {
        log2_set_redirect(nullptr, nullptr);
        log2_set_level(nullptr, LOG_LV_DBG);
        log2_ioctl(nullptr, 2, num(LOG_FLAGS_DEFAULT), 0);
        log2_set_stderr(nullptr, 1);
    }
};

std::string temp_path(const char *name)
{
    std::string dir = testing::TempDir() + "liblog_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir + "/" + name;
}

// stderr into a file while the object lives; used where stderr output
// itself is what is tested.
struct stderr_to_file {
    std::string path;
    int saved;
    explicit stderr_to_file(const char *name) : path(temp_path(name))
    {
        fflush(stderr);
        saved = dup(2);
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string finish()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        unlink(path.c_str());
        return ss.str();
    }
};

} // namespace

TEST_F(log_default, level_filter_and_macro_gate)
{
    log_capture cap;
    for (int32_t ctx_level = LOG_LV_CRIT; ctx_level <= LOG_LV_VERB; ctx_level++) {
        SCOPED_TRACE(ctx_level);
        cap.clear();
        EXPECT_EQ(log2_set_level(nullptr, ctx_level), ctx_level);
        EXPECT_EQ(log2_get_level(nullptr), ctx_level);
        EXPECT_EQ(log2_default_level.load(), ctx_level);
        for (int32_t lv = LOG_LV_CRIT; lv <= LOG_LV_VERB; lv++) {
            int r = LOG_AT(nullptr, lv | LOG_F_NOEXIT, "level %d\n", lv);
            EXPECT_EQ(r, lv <= ctx_level ? 8 : 0) << lv;
        }
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), static_cast<size_t>(ctx_level - LOG_LV_CRIT + 1));
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i].level, LOG_LV_CRIT + static_cast<int32_t>(i));
            EXPECT_NE(lines[i].text.find("level " + std::to_string(lines[i].level) + "\n"),
                      std::string::npos);
        }
    }
    // the gate never hides crit, and the macros respect it
    log2_ioctl(nullptr, 1, num(0), 0);
    EXPECT_EQ(log2_default_level.load(), LOG_LV_CRIT);
    log2_set_level(nullptr, LOG_LV_INFO);
    cap.clear();
    EXPECT_EQ(log_debug("hidden\n"), 0);
    EXPECT_GT(log_info("shown\n"), 0);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].module, "tag"); // this binary has no module tag of its own
}

TEST_F(log_default, filtered_record_reaches_nothing)
{
    log_capture cap;
    record_tap tap;
    log2_set_level(nullptr, LOG_LV_INFO);
    EXPECT_EQ(LOG_AT(nullptr, LOG_LV_DBG, "quiet\n"), 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(g_records.empty());
    EXPECT_EQ(std::string(log2_get_last_log(nullptr)).find("quiet"), std::string::npos);
}

TEST(log2, errno_text_flag)
{
    log2_ctx *c = quiet_ctx();
    record_tap tap;
    struct row {
        int eno;
        const char *tail;
    };
    const row rows[] = {{ENOENT, "open error: No such file or directory\n"},
                        {0, "open error: ok\n"},
                        {EACCES, "open error: Permission denied\n"}};
    for (const auto &r : rows) {
        g_hooked.clear();
        g_records.clear();
        errno = r.eno;
        int n = LOG_AT(c, LOG_LV_ERR | LOG_F_ERRNO, "open %s: ", "error");
        EXPECT_EQ(errno, r.eno);
        EXPECT_EQ(n, static_cast<int>(strlen("open error: ")));
        ASSERT_EQ(g_hooked.size(), 1u);
        EXPECT_EQ(g_hooked[0].text, r.tail);
        ASSERT_EQ(g_records.size(), 1u);
        EXPECT_EQ(g_records[0].msg, r.tail);
    }
    log2_exit(c);
}

TEST(log2, binary_only_and_no_exit_flags)
{
    log2_ctx *c = quiet_ctx();
    record_tap tap;
    // 0x800: the record layer gets it, no text output does, crit or not
    EXPECT_EQ(LOG_AT(c, LOG_LV_CRIT | LOG_F_BSVONLY, "rec %d\n", 1), 6);
    EXPECT_EQ(LOG_AT(c, LOG_LV_INFO | LOG_F_BSVONLY, "rec %d\n", 2), 6);
    EXPECT_TRUE(g_hooked.empty());
    EXPECT_STREQ(log2_get_last_log(c), "");
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[0].msg, "rec 1\n");
    EXPECT_EQ(g_records[0].level_word, LOG_LV_CRIT | LOG_F_BSVONLY);
    // 0x200: a crit line that returns
    EXPECT_EQ(LOG_AT(c, LOG_LV_CRIT | LOG_F_NOEXIT, "still here\n"), 11);
    ASSERT_EQ(g_hooked.size(), 1u);
    EXPECT_EQ(g_hooked[0].level, LOG_LV_CRIT);
    EXPECT_EQ(g_hooked[0].which, 'l');
    log2_exit(c);
}

TEST(log2, module_tags)
{
    log2_ctx *c = quiet_ctx();
    record_tap tap;
    const std::string long_tag(300, 'm');
    struct row {
        const char *given;
        std::string seen;
    };
    const row rows[] = {{"pal", "pal"}, {"", "tag"}, {nullptr, "tag"},
                        {long_tag.c_str(), long_tag.substr(0, 255)}};
    for (const auto &r : rows) {
        g_hooked.clear();
        g_records.clear();
        log2_printf(c, LOG_LV_INFO, r.given, __FILE__, __LINE__, __func__, "x\n");
        ASSERT_EQ(g_hooked.size(), 1u);
        EXPECT_EQ(g_hooked[0].module, r.seen);
        ASSERT_EQ(g_records.size(), 1u);
        EXPECT_EQ(g_records[0].module, r.given && *r.given ? r.given : "tag");
    }
    log2_exit(c);
}

TEST(log2, hooks_work_as_a_pair)
{
    log2_ctx *c = quiet_ctx();
    log2_ioctl(c, 7, nullptr, 0); // code 6 alone is never called
    LOG_AT(c, LOG_LV_INFO, "alone\n");
    EXPECT_TRUE(g_hooked.empty());

    log2_ioctl(c, 7, reinterpret_cast<const void *>(&hook_lo), 0);
    for (int32_t lv = LOG_LV_CRIT; lv <= LOG_LV_VERB; lv++)
        LOG_AT(c, lv | LOG_F_NOEXIT, "x\n");
    ASSERT_EQ(g_hooked.size(), 7u);
    for (const auto &h : g_hooked)
        EXPECT_EQ(h.which, h.level <= LOG_LV_WARN ? 'l' : 'h') << h.level;
    log2_exit(c);
}

TEST(log2, line_prefixes)
{
    const std::string tid = std::to_string(os_gettid());
    struct row {
        uint32_t flags;
        const char *file;
        const char *func;
        std::string pattern;
    };
    const row rows[] = {
        {0x00, "d/f.cpp", "fn", "msg 5\n"},
        {0x01, "d/f.cpp", "fn", "\\[" + tid + "\\] msg 5\n"},
        {0x02, "d/f.cpp", "fn", "\\d\\d:\\d\\d:\\d\\d msg 5\n"},
        {0x40, "d/f.cpp", "fn", "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d msg 5\n"},
        {0x04, "d/f.cpp", "fn", "fn\\(\\): msg 5\n"},
        {0x04, "d/f.cpp", nullptr, "msg 5\n"},
        {0x08, "src/d/f.cpp", "fn", "\\[src/d/f\\.cpp:77\\] msg 5\n"},
        {0x18, "src/d/f.cpp", "fn", "\\[f\\.cpp:77\\] msg 5\n"},
        {0x18, "c:\\d\\g.cpp", "fn", "\\[g\\.cpp:77\\] msg 5\n"},
        {0x80, "d/f.cpp", "fn", "\\[" + tid + "\\] msg 5\n"},
        {0x27, "d/f.cpp", "fn", "\\d\\d:\\d\\d:\\d\\d \\[" + tid + "\\] fn\\(\\): msg 5\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.pattern);
        log2_ctx *c = quiet_ctx(r.flags);
        log2_printf(c, LOG_LV_INFO, "t", r.file, 77, r.func, "msg %d\n", 5);
        ASSERT_EQ(g_hooked.size(), 1u);
        EXPECT_TRUE(re_whole(g_hooked[0].text, r.pattern)) << g_hooked[0].text;
        log2_exit(c);
    }
    // a registered thread label replaces the bare id, for this thread only
    log2_ctx *c = quiet_ctx(LOG_FLAG_TID_NAME);
    const std::string label = "main_1a2b_" + tid;
    log2_thread_label_set(label.c_str());
    LOG_AT(c, LOG_LV_INFO, "named\n");
    log2_thread_label_set(nullptr);
    LOG_AT(c, LOG_LV_INFO, "bare\n");
    ASSERT_EQ(g_hooked.size(), 2u);
    EXPECT_EQ(g_hooked[0].text, "[main_1a2b_" + tid + "] named\n");
    EXPECT_EQ(g_hooked[1].text, "[" + tid + "] bare\n");
    log2_exit(c);
}

namespace {
log2_ctx *g_reenter_ctx;
log2_ctx *g_other_ctx;
int g_inner_result;
int g_other_result;
void reentering_hook(int32_t level, const char *module, const char *line, size_t len)
{
    g_hooked.push_back({level, module, std::string(line, len), 'h'});
    g_inner_result = LOG_AT(g_reenter_ctx, LOG_LV_ERR, "inner\n");
    g_other_result = LOG_AT(g_other_ctx, LOG_LV_ERR, "other\n");
    errno = EIO; // a hook that disturbs errno
}
} // namespace

TEST(log2, same_thread_reentry_dropped_and_errno_kept)
{
    log2_ctx *c = quiet_ctx();
    log2_ctx *other = log2_ctx_new();
    log2_ioctl(other, 40, num(0), 0);
    log2_ioctl(other, 2, num(0), 0);
    g_reenter_ctx = c;
    g_other_ctx = other;
    log2_ioctl(c, 6, reinterpret_cast<const void *>(&reentering_hook), 0);

    errno = EINTR;
    EXPECT_EQ(LOG_AT(c, LOG_LV_INFO, "outer\n"), 6);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(g_inner_result, 0);            // same context: dropped
    EXPECT_EQ(g_other_result, 6);            // another context: written
    ASSERT_EQ(g_hooked.size(), 1u);          // the inner line reached no hook
    EXPECT_EQ(std::string(log2_get_last_log(c)), "outer\n");
    EXPECT_EQ(std::string(log2_get_last_log(other)), "other\n");

    // errno also survives filtered calls and ones whose format fails
    log2_set_level(c, LOG_LV_WARN);
    errno = ENOSPC;
    EXPECT_EQ(LOG_AT(c, LOG_LV_INFO, "filtered\n"), 0);
    EXPECT_EQ(errno, ENOSPC);
    log2_exit(other);
    log2_exit(c);
}

TEST(log2, ring_holds_last_lines)
{
    log2_ctx *c = quiet_ctx();
    std::string last;
    for (int i = 0; i < 200; i++) {
        last = "line " + std::to_string(i) + " of the ring test\n";
        LOG_AT(c, LOG_LV_INFO, "%s", last.c_str());
    }
    std::string ring = log2_get_last_log(c);
    EXPECT_LE(ring.size(), 1023u);
    EXPECT_GT(ring.size(), 1023u - last.size());
    EXPECT_EQ(ring.compare(0, 5, "line "), 0);
    EXPECT_EQ(ring.substr(ring.size() - last.size()), last);
    log2_exit(c);
}

TEST(log2, long_message_keeps_whole_text_for_record_layer)
{
    log2_ctx *c = quiet_ctx(LOG_FLAG_FUNC);
    record_tap tap;
    std::string big(20000, 'q');
    errno = ENOENT;
    int n = LOG_AT(c, LOG_LV_INFO | LOG_F_ERRNO, "%s", big.c_str());
    EXPECT_EQ(n, 20000);
    ASSERT_EQ(g_hooked.size(), 1u);
    const std::string &line = g_hooked[0].text;
    EXPECT_LE(line.size(), 8191u);
    EXPECT_EQ(line.compare(0, 6, "fn(): "), 0);
    EXPECT_EQ(line.back(), '\n');
    ASSERT_EQ(g_records.size(), 1u);
    EXPECT_EQ(g_records[0].msg, big + "No such file or directory\n");
    EXPECT_EQ(log2_puts(c, LOG_LV_INFO, "t", "f", 1, "fn", big.c_str()), 0);
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[1].msg, big);
    log2_exit(c);
}

TEST(log2, puts_writes_ready_text)
{
    log2_ctx *c = quiet_ctx();
    EXPECT_EQ(log2_puts(c, LOG_LV_WARN, "", "f", 1, "fn", "100% ready %s"), 0);
    ASSERT_EQ(g_hooked.size(), 1u);
    EXPECT_EQ(g_hooked[0].text, "100% ready %s\n");
    EXPECT_EQ(g_hooked[0].module, "tag");
    log2_exit(c);
}

namespace {
struct redirected {
    int32_t lw;
    std::string module, text;
    int eno;
};
std::vector<redirected> g_redirected;
void redirect_hook(int32_t lw, const char *module, const char *, int32_t, const char *, int32_t eno,
                   const char *fmt, va_list ap)
{
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_redirected.push_back({lw, module, buf, eno});
}
} // namespace

TEST_F(log_default, redirect_comes_before_the_filter)
{
    log_capture cap;
    log2_set_level(nullptr, LOG_LV_ERR);
    g_redirected.clear();
    log2_set_redirect(nullptr, &redirect_hook);
    EXPECT_EQ(log2_default_level.load(), 255);
    errno = EPIPE;
    EXPECT_EQ(log_verb("to %s\n", "redirect"), 0);
    EXPECT_EQ(errno, EPIPE);
    ASSERT_EQ(g_redirected.size(), 1u);
    EXPECT_EQ(g_redirected[0].lw, LOG_LV_VERB);
    EXPECT_EQ(g_redirected[0].module, "tag");
    EXPECT_EQ(g_redirected[0].text, "to redirect\n");
    EXPECT_EQ(g_redirected[0].eno, EPIPE);
    EXPECT_TRUE(cap.lines().empty());
    log2_set_redirect(nullptr, nullptr);
    EXPECT_EQ(log2_default_level.load(), LOG_LV_ERR);
}

TEST_F(log_default, ioctl_codes)
{
    log2_ctx *c = log2_ctx_get();
    EXPECT_EQ(log2_ioctl(nullptr, 1, num(5), 0), 0);
    EXPECT_EQ(log2_get_level(c), 5);
    EXPECT_EQ(log2_default_level.load(), 5);
    EXPECT_EQ(log2_ioctl(nullptr, 3, "warn", -1), 0);
    EXPECT_EQ(log2_get_level(nullptr), LOG_LV_WARN);
    EXPECT_STREQ(log2_get_level_name(nullptr), "warn");

    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_ioctl(nullptr, 3, "loud", -1), -1); // level unchanged
    EXPECT_EQ(log2_ioctl(nullptr, 4, "LOUD", -1), -1);
    EXPECT_EQ(log2_set_level_name(nullptr, "nope"), -1);
    EXPECT_EQ(log2_ioctl(nullptr, 99, nullptr, 0), -1);
    // outputs refused: a target that is no URL with a host, a key without a file
    for (int code : {24, 30, 31})
        EXPECT_EQ(log2_ioctl(nullptr, code, "x", -1), -1) << code;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log2_get_level(nullptr), LOG_LV_WARN);
    EXPECT_NE(err.find("error: invalid level [loud]\n"), std::string::npos);
    EXPECT_NE(err.find("Invalid command code=99\n"), std::string::npos);

    int32_t got = 0;
    EXPECT_EQ(log2_ioctl(nullptr, 8, &got, 4), 0);
    EXPECT_EQ(got, LOG_LV_WARN);
    EXPECT_EQ(log2_ioctl(nullptr, 8, &got, 2), -1);
    EXPECT_EQ(log2_set_level_name(nullptr, "verb"), 0);
    EXPECT_EQ(log2_get_level(nullptr), LOG_LV_VERB);

    EXPECT_EQ(log2_ioctl(nullptr, 5, "tid|no_colour", -1), 0);
    log_capture cap;
    log_info("flags\n");
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].text, "[" + std::to_string(os_gettid()) + "] flags\n");

    EXPECT_EQ(log2_ioctl(nullptr, 40, num(1), 0), 0); // was off (fixture)
    EXPECT_EQ(log2_set_stderr(nullptr, 0), 1);
    EXPECT_EQ(log2_open_file(nullptr, "/nonexistent-dir/x.log"), -1);
    EXPECT_STREQ(log2_get_file_name(nullptr), "");
}

TEST(log2, plugin_sink_sets_errno)
{
    log_capture cap;
    log2_set_stderr(nullptr, 0);
    errno = 0;
    log2_plugin_sink(LOG_LV_ERR | LOG_F_ERRNO, "plug", "p.c", 3, "op", ENOENT, "read %s error: ",
                     "disk");
    log2_set_stderr(nullptr, 1);
    ASSERT_FALSE(cap.lines().empty());
    EXPECT_NE(cap.lines().back().text.find("read disk error: No such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(cap.lines().back().module, "plug");
}

// Colours go to a terminal only: the same lines written to a file or a
// pipe carry no escape sequence.
TEST(log2, stderr_coloured_by_level_on_a_terminal_only)
{
    auto lines = [](log2_ctx *c) {
        log2_set_level(c, LOG_LV_VERB);
        log2_ioctl(c, 2, num(LOG_FLAG_COLOUR), 0);
        for (int32_t lv = LOG_LV_CRIT; lv <= LOG_LV_VERB; lv++)
            LOG_AT(c, lv | LOG_F_NOEXIT, "L%d\n", lv);
        log2_ioctl(c, 2, num(0), 0);
        LOG_AT(c, LOG_LV_ERR, "plain err\n");
        log2_ioctl(c, 4, "warn", -1); // stderr level: dbg no longer reaches stderr
        LOG_AT(c, LOG_LV_DBG, "not on stderr\n");
        log2_set_stderr(c, 0);
        LOG_AT(c, LOG_LV_ERR, "stderr off\n");
        log2_set_stderr(c, 1);
        log2_ioctl(c, 4, "verb", -1);
    };
    log2_ctx *c = log2_ctx_new();
    std::string got;
    {
        stderr_on_tty tty;
        if (!tty.ok) GTEST_SKIP() << "no pseudo-terminal on this machine";
        lines(c);
        got = tty.finish();
    }
    const std::string E = "\x1b[";
    EXPECT_EQ(got, E + "01;07;31mL2\n" + E + "0m" + E + "01;31mL3\n" + E + "0m" + E +
                       "01;33mL4\n" + E + "0m" + E + "07;37mL5\n" + E + "0m" + "L6\n" + E +
                       "36mL7\n" + E + "0m" + E + "32mL8\n" + E + "0m" + "plain err\n");
    // the ring holds the lines without colour
    EXPECT_NE(std::string(log2_get_last_log(c)).find("L3\nL4\n"), std::string::npos);
    const std::string plain = "L2\nL3\nL4\nL5\nL6\nL7\nL8\nplain err\n";
    {
        stderr_to_file out("colour.txt");
        lines(c);
        EXPECT_EQ(out.finish(), plain);
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(p[1], 2);
    close(p[1]);
    lines(c);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string piped(4096, '\0');
    ssize_t n = read(p[0], piped.data(), piped.size());
    close(p[0]);
    piped.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(piped, plain);
    log2_exit(c);
}

TEST(log2_death, crit_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LOG_AT(nullptr, LOG_LV_CRIT, "fatal %d\n", 7), testing::ExitedWithCode(1),
                "fatal 7");
    EXPECT_EXIT(log_crit("by macro\n"), testing::ExitedWithCode(1), "by macro");
    EXPECT_EXIT(log2_puts(nullptr, LOG_LV_CRIT, "t", "f", 1, "fn", "ready crit"),
                testing::ExitedWithCode(1), "ready crit");
    // also when no output takes it: filtered, redirected, re-entered, after shutdown
    EXPECT_EXIT(
        {
            log2_ioctl(nullptr, 1, num(0), 0);
            log_crit("filtered crit\n");
        },
        testing::ExitedWithCode(1), "filtered crit");
    EXPECT_EXIT(
        {
            log2_set_redirect(nullptr, &redirect_hook);
            log_crit("redirected crit\n");
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            log2_exit(nullptr);
            log_crit("late crit\n");
        },
        testing::ExitedWithCode(1), "late crit");
}

namespace {
void crit_hook(int32_t, const char *, const char *, size_t)
{
    LOG_AT(nullptr, LOG_LV_CRIT, "crit from a hook\n");
}
} // namespace

TEST(log2_death, crit_from_an_output_ends_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log2_ioctl(nullptr, 6, reinterpret_cast<const void *>(&crit_hook), 0);
            log2_ioctl(nullptr, 7, reinterpret_cast<const void *>(&crit_hook), 0);
            log_info("trigger\n");
        },
        testing::ExitedWithCode(1), "crit from a hook");
}

TEST(log2_death, crit_line_reaches_outputs_first)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // the hook sees the line before the process ends
    EXPECT_EXIT(
        {
            log2_ioctl(nullptr, 6, reinterpret_cast<const void *>(&hook_hi), 0);
            log2_ioctl(nullptr, 7, reinterpret_cast<const void *>(+[](int32_t, const char *,
                                                                        const char *, size_t) {
                           fputs("hook saw crit\n", stderr);
                       }),
                       0);
            log_crit("the end\n");
        },
        testing::ExitedWithCode(1), "hook saw crit(.|\n)*the end");
}

TEST(log2_death, calls_fail_after_global_shutdown)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log_info("before\n");
            bool ok = log2_exit(nullptr) == 0;
            ok = ok && log2_exit(nullptr) == 0; // once only
            errno = EAGAIN;
            ok = ok && LOG_AT(nullptr, LOG_LV_ERR, "after\n") == -1;
            ok = ok && errno == EAGAIN;
            ok = ok && log2_puts(nullptr, LOG_LV_ERR, "t", "f", 1, "fn", "after") == -1;
            ok = ok && LOG_AT(nullptr, LOG_LV_CRIT | LOG_F_NOEXIT, "after\n") == -1;
            ok = ok && log2_ioctl(nullptr, 1, num(8), 0) == -1;
            exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(log2, threads_wait_their_turn_and_lines_stay_whole)
{
    log2_ctx *c = quiet_ctx(LOG_FLAG_TID);
    constexpr int threads = 4, per_thread = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([c, t] {
            for (int i = 0; i < per_thread; i++)
                LOG_AT(c, LOG_LV_INFO, "thread %d line %d %s\n", t, i, std::string(40, 'x').c_str());
        });
    for (auto &t : ts)
        t.join();
    ASSERT_EQ(g_hooked.size(), static_cast<size_t>(threads * per_thread));
    const std::string whole("\\[\\d+\\] thread \\d line \\d+ x{40}\n");
    int per[threads] = {};
    for (const auto &h : g_hooked) {
        ASSERT_TRUE(re_whole(h.text, whole)) << h.text;
        per[h.text[h.text.find("thread ") + 7] - '0']++;
    }
    for (int n : per)
        EXPECT_EQ(n, per_thread);
    log2_exit(c);
}
