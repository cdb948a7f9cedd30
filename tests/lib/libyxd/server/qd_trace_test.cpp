// The trace line of every traced request kind, as it succeeds and as it
// fails, with file-access tracing on and off: its text and its level.
#include "libyxd/server/qd_trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock_scope.h"
#include "libpal/basic/clock.h"
#include "common/log_capture.h"
#include "common/test_regex.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/log/log2.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_ctx.h"

using namespace yxd_test;

namespace
{

constexpr int32_t E = LOG_LV_ERR, D = LOG_LV_DBG, V = LOG_LV_VERB;

struct trace_row {
    int32_t traced;   // level with tracing on
    int32_t untraced; // level with tracing off
    // "{D}": the scratch folder; "{T}": the time text when tracing ("N/A"
    // without); "{A}": the time text of a request timed always; "{L0}",
    // "{L1}": the text lengths (without the NUL the reply's "len" counts)
    // of the first two listing replies as the client received them (the
    // entries' fields as text: their length is the machine's)
    const char *text;
};

// The lines of the "trace" scenario of yxd_rw.py, in order.
const trace_row ROWS[] = {
    {D, V, "srv_open(): [{D}/f] flag=0xc [RW|CREAT] fd=0x1 time=[{T}] eno=0 []"},
    {E, V,
     "srv_open(): [{D}/missing] flag=0x1 [RO] fd=0x0 time=[{T}] eno=-102 [No such file or "
     "directory]"},
    {D, V, "srv_open2(): [{D}/f] flag=0x2 mode=0x1a4 fd=0x2 time=[{T}] eno=0 []"},
    {E, V,
     "srv_open2(): [{D}/missing] flag=0x0 mode=0x0 fd=0x0 time=[{T}] eno=-102 [No such file or "
     "directory]"},
    {D, V,
     "srv_wopen(): [{D}/f] access=0x80000000 sh_mode=0x3 creat=0x3 attrib=0x0 fd=0x3 time=[{T}] "
     "eno=0 []"},
    {E, V,
     "srv_wopen(): [{D}/missing] access=0x80000000 sh_mode=0x3 creat=0x3 attrib=0x0 fd=0x0 "
     "time=[{T}] eno=-102 [No such file or directory]"},
    {D, V, "srv_pwrite(): [{D}/f] fd=0x1 offset=0 flag=0x0 len=16 ret=16 time=[{T}] eno=0 []"},
    {D, V, "srv_write(): [{D}/f] fd=0x1 flag=0x0 len=4 ret=4 time=[{T}] eno=0 []"},
    {D, V, "srv_pread(): [{D}/f] fd=0x1 offset=0 len=8 r_len=8 p_len=9 time=[{T}] eno=0 []"},
    {D, V, "srv_read(): [{D}/f] fd=0x1 len=4 r_len=4 p_len=5 time=[{T}] eno=0 []"},
    {D, D, "srv_pwritex(): [{D}/f] fd=0x1 mode=0x1 len=16 time=[{T}] eno=0 []"},
    {V, V, "srv_seek(): [{D}/f] fd=0x1 offset=4 mode=0x0 time=[{T}] eno=0 []"},
    {D, V, "srv_fsync(): [{D}/f] fd=0x1 time=[{T}] eno=0 []"},
    {D, V, "srv_ftruncate(): [{D}/f] fd=0x1 len=40 time=[{T}] eno=0 []"},
    {D, V, "srv_flock(): [{D}/f] fd=0x1 time=[{T}] eno=0 []"},
    {D, V, "srv_flock(): [{D}/f] fd=0x1 time=[{T}] eno=0 []"},
    {D, V, "srv_futime3(): [{D}/f] fd=0x1 time=[{T}] eno=0 []"},
    {D, V, "srv_futime3(): [{D}/f] fd=0x1 time=[{T}] eno=0 []"},
    {D, V, "srv_fstat(): [{D}/f] fd=0x1 time=[{T}] eno=0 []"},
    {D, V, "srv_fstat2(): [{D}/f] fd=0x1 time=[{T}] eno=0 []"},
    {D, V,
     "srv_finfo(): [{D}/f] fd=0x1 type=0x2 len=40 offset=4 ss=512 info=[] time=[{T}] eno=0 []"},
    {E, E,
     "srv_pwrite(): [] fd=0x3039 offset=0 flag=0x0 len=16 ret=-1 time=[{T}] eno=-4 [Invalid "
     "handle.]"},
    {E, E, "srv_write(): [] fd=0x3039 flag=0x0 len=4 ret=-1 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E,
     "srv_pread(): [] fd=0x3039 offset=0 len=8 r_len=0 p_len=0 time=[{T}] eno=-4 [Invalid "
     "handle.]"},
    {E, E, "srv_read(): [] fd=0x3039 len=4 r_len=0 p_len=0 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_pwritex(): [] fd=0x3039 mode=0x1 len=16 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_seek(): [] fd=0x3039 offset=4 mode=0x0 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_fsync(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_ftruncate(): [] fd=0x3039 len=40 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_flock(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_flock(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_futime3(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_futime3(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_fstat(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E, "srv_fstat2(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
    {E, E,
     "srv_finfo(): [] fd=0x3039 type=0x0 len=0 offset=0 ss=0 info=[] time=[{T}] eno=-4 [Invalid "
     "handle.]"},
    {D, V, "srv_stat(): [{D}/f] time=[{T}] eno=0 []"},
    {D, V, "srv_stat(): [{D}/f] time=[{T}] eno=0 []"},
    {D, V, "srv_lstat(): [{D}/f] time=[{T}] eno=0 []"},
    {D, V, "srv_statfs(): [{D}/f] time=[{T}] eno=0 []"},
    {E, V, "srv_stat(): [{D}/missing] time=[{T}] eno=-102 [No such file or directory]"},
    {E, V, "srv_stat(): [{D}/missing] time=[{T}] eno=-102 [No such file or directory]"},
    {E, V, "srv_lstat(): [{D}/missing] time=[{T}] eno=-102 [No such file or directory]"},
    {D, V, "srv_statfs(): [{D}/missing] time=[{T}] eno=0 []"},
    {E, E,
     "srv_lsetxattr(): [{D}/missing] name=[user.t] val_len=1 flags=0x0 time=[{T}] eno=-102 [No "
     "such file or directory]"},
    {D, V, "srv_opendir(): [{D}] pattern=[*] fd=0x40000001 time=[{T}] eno=0 []"},
    {E, V,
     "srv_opendir(): [{D}/missing] pattern=[*] fd=0x0 time=[{T}] eno=-102 [No such file or "
     "directory]"},
    {D, V, "srv_opendir2(): [{D}] pattern=[] flag=0x0 fd=0x40000002 time=[{T}] eno=0 []"},
    {E, V,
     "srv_opendir2(): [{D}/missing] pattern=[] flag=0x0 fd=0x0 time=[{T}] eno=-102 [No such file "
     "or directory]"},
    {D, V, "srv_readdir(): [{D}] fd=0x40000001 len=4096 r_len={L0} p_len=0 time=[{T}]"},
    {D, V, "srv_readdir(): [{D}] fd=0x40000001 len=4096 r_len={L1} p_len=0 time=[{T}]"},
    {D, V, "srv_closedir(): [{D}] fd=0x40000001 time=[{T}] eno=0 [Success.]"},
    {E, E, "srv_readdir(): [] fd=0x3039 len=4096 r_len=0 p_len=0 time=[{T}]"},
    {E, E, "srv_readdir(): [] fd=0x3039 len=4096 r_len=0 p_len=0 time=[{T}]"},
    {E, E, "srv_closedir(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
    {D, V, "srv_closedir(): [{D}] fd=0x40000002 time=[{T}] eno=0 [Success.]"},
    {D, V, "srv_mkdir(): [{D}/made] time=[{T}] eno=0 [ok]"},
    {E, E, "srv_mkdir(): [{D}/missing/made] time=[{T}] eno=2 [No such file or directory]"},
    {D, V, "srv_rename(): [{D}/made] -> [{D}/moved] replace_if_exist=0 time=[{T}] eno=0 [ok]"},
    {D, V, "srv_statvfs(): path=[{D}/f] time=[{T}] eno=0 [ok]"},
    {E, E, "srv_statvfs(): path=[{D}/missing] time=[{T}] eno=2 [No such file or directory]"},
    {D, V, "srv_readlink(): [{D}/ln] o=[f] time=[{T}] eno=0 [ok]"},
    {E, E, "srv_readlink(): [{D}/f] o=[] time=[{T}] eno=22 [Invalid argument]"},
    {E, E, "srv_llsxattr(): [{D}/missing] time=[{T}] eno=2 [No such file or directory]"},
    {E, E,
     "srv_lgetxattr(): [{D}/missing] attr=[user.t] time=[{T}] eno=2 [No such file or directory]"},
    {E, E,
     "srv_lrmxattr(): [{D}/missing] attr=[user.t] time=[{T}] eno=2 [No such file or directory]"},
    {D, V, "srv_cdir_mt(): [{D}] [sub] o=[{D}/sub/] time=[{T}] eno=0 [ok]"},
    {E, E, "srv_cdir_mt(): [{D}] [missing] o=[] time=[{T}] eno=20 [Not a directory]"},
    {D, V, "srv_realpath_mt(): [{D}] [f] o=[{D}/f] time=[{T}] eno=0 [ok]"},
    {D, V, "srv_get_crc32(): [{D}/c] o=[352441c2] time=[{T}] eno=0 [ok]"},
    {E, E, "srv_get_crc32(): [{D}/missing] o=[] time=[{T}] eno=2 [No such file or directory]"},
    {D, D, "srv_lsblk(): time=[{A}]"},
    {D, V, "srv_close(): [{D}/f] fd=0x1 time=[{T}] eno=0 [ok]"},
    {D, V, "srv_close(): [{D}/f] fd=0x2 time=[{T}] eno=0 [ok]"},
    {D, V, "srv_close(): [{D}/f] fd=0x3 time=[{T}] eno=0 [ok]"},
    {E, E, "srv_close(): [] fd=0x3039 time=[{T}] eno=-4 [Invalid handle.]"},
};

struct level_guard {
    int32_t saved = log2_get_level(nullptr);
    level_guard() { log2_set_level(nullptr, LOG_LV_VERB); }
    ~level_guard() { log2_set_level(nullptr, saved); }
};

struct trace_line {
    int32_t level;
    std::string text;
    bool slow; // took 3 s or more
};

// The trace lines captured (those with a time text), the scratch folder (as
// given, and as its canonical form, which the path sub-commands show) and a
// measured time replaced by their marks.
std::vector<trace_line> trace_lines(const log_capture &cap, const std::string &dir)
{
    std::error_code ec;
    std::string real = std::filesystem::canonical(dir, ec).string();
    const std::string ms = R"(time=\[[0-9]+ ms\])", s = R"(time=\[([0-9]+)\.[0-9]+ s\])";
    std::vector<trace_line> out;
    for (const auto &l : cap.lines()) {
        // From the function's name on: the prefixes are the log's settings.
        size_t from = l.text.find(" srv_");
        if (from == std::string::npos || l.text.find("time=[") == std::string::npos) continue;
        std::string t = l.text.substr(from + 1);
        while (!t.empty() && t.back() == '\n')
            t.pop_back();
        for (const std::string &d : {dir, real})
            for (size_t at; !d.empty() && (at = t.find(d)) != std::string::npos;)
                t.replace(at, d.size(), "{D}");
        std::vector<std::string> m;
        bool slow = re_find(t, s, &m) && std::stoi(m[1]) >= 3;
        t = re_replace_all(re_replace_all(t, ms, "time=[{T}]"), s, "time=[{T}]");
        out.push_back({l.level, t, slow});
    }
    return out;
}

uint64_t g_trace_now_us = 0;

uint64_t trace_fake_now()
{
    return g_trace_now_us;
}

} // namespace

TEST(qd_trace, level_and_time_text_by_kind_tracing_result_and_duration)
{
    using K = qd_trace_kind;
    constexpr int32_t W = LOG_LV_WARN;
    struct row {
        K kind;
        bool tracing;
        int32_t eno;
        uint64_t ms; // how long the request took
        int32_t level;
        const char *time;
    } rows[] = {
        {K::normal, true, 0, 5, D, "5 ms"},
        {K::normal, true, 0, 2999, D, "2.999 s"},
        {K::normal, true, 0, 3000, W, "3.000 s"},
        {K::normal, false, 0, 3000, V, "N/A"},
        {K::normal, true, -4, 3000, E, "3.000 s"},
        {K::normal, false, -4, 5, E, "N/A"},
        {K::normal, false, -102, 5, E, "N/A"},
        {K::quiet, false, -102, 5, V, "N/A"},
        {K::quiet, false, -103, 5, V, "N/A"},
        {K::quiet, false, -104, 5, V, "N/A"},
        {K::quiet, false, -114, 5, V, "N/A"},
        {K::quiet, true, -102, 5, E, "5 ms"},
        {K::quiet, false, -37, 5, E, "N/A"},
        {K::quiet_unsupported, false, -37, 5, V, "N/A"},
        {K::quiet_unsupported, true, -37, 5, E, "5 ms"},
        {K::quiet_unsupported, false, -102, 5, E, "N/A"},
        {K::quiet_unsupported, false, -304, 5, E, "N/A"},
        {K::quiet_xattr, false, -37, 5, V, "N/A"},
        {K::quiet_xattr, false, -304, 5, V, "N/A"},
        {K::quiet_xattr, true, -304, 5, E, "5 ms"},
        {K::quiet_xattr, false, -102, 5, E, "N/A"},
        {K::verbose, true, 0, 5, V, "5 ms"},
        {K::verbose, true, 0, 3000, W, "3.000 s"},
        {K::verbose, false, 0, 3000, V, "N/A"},
        {K::verbose, false, -4, 5, E, "N/A"},
        {K::debug, false, 0, 3000, D, "N/A"},
        {K::debug, true, 0, 3000, W, "3.000 s"},
        {K::debug, true, -4, 5, E, "5 ms"},
        {K::always, false, 0, 5, D, "5 ms"},
        {K::always, false, 0, 3000, W, "3.000 s"},
        {K::always, false, -10, 5, E, "5 ms"},
    };
    level_guard lg;
    g_trace_now_us = 1000000;
    clock_scope clock(pl_clock_source{trace_fake_now, nullptr, nullptr});
    qd_ctx *ctx = qd_ctx_new();
    ASSERT_NE(ctx, nullptr);
    log_capture cap;
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(r.kind)) +
                     " tracing=" + std::to_string(r.tracing) + " eno=" + std::to_string(r.eno) +
                     " ms=" + std::to_string(r.ms));
        g_qd_conf.trace_file_access_enable = r.tracing ? 1 : 0;
        cap.clear();
        qd_trace_start(ctx, pl_clock_ms());
        g_trace_now_us += r.ms * 1000;
        ASSERT_TRUE(qd_trace_begin(ctx, "srv_x", r.kind, r.eno));
        qd_trace_head(ctx, "[%s] ", "p");
        qd_trace_result(ctx, r.eno, "t");
        qd_trace_finish(ctx);
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, r.level);
        std::string want = "srv_x(): [p] time=[" + std::string(r.time) +
                           "] eno=" + std::to_string(r.eno) + " [t]\n";
        EXPECT_NE(lines[0].text.find(want), std::string::npos) << lines[0].text;
    }
    // Two lines named in one request both go out, in their order.
    g_qd_conf.trace_file_access_enable = 0;
    cap.clear();
    qd_trace_start(ctx, pl_clock_ms());
    qd_trace_begin(ctx, "srv_a", K::normal, -4);
    qd_trace_result(ctx, -4, "a");
    qd_trace_begin(ctx, "srv_b", K::normal, -4);
    qd_trace_result(ctx, -4, "b");
    qd_trace_finish(ctx);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("srv_a(): time=[N/A] eno=-4 [a]"), std::string::npos);
    EXPECT_NE(lines[1].text.find("srv_b(): time=[N/A] eno=-4 [b]"), std::string::npos);
    qd_ctx_free(ctx);
}

TEST(qd_trace, every_request_kind_writes_its_line_at_its_level)
{
    level_guard lg;
    for (bool tracing : {true, false}) {
        SCOPED_TRACE(tracing ? "tracing on" : "tracing off");
        std::vector<trace_line> got;
        std::vector<std::string> lens;
        std::string dir;
        {
            rw_server s(tracing ? "trace_file_access_enable=1\n" : "");
            ASSERT_TRUE(s.started);
            dir = s.d.str();
            log_capture cap;
            std::string out = s.client("trace");
            const std::string head = "ok lens=";
            ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
            lens.clear();
            std::stringstream list(out.substr(head.size()));
            for (std::string n; std::getline(list, n, ',');)
                lens.push_back(n);
            // The listing of the folder, then its end; the foreign handle's
            // two batches hold nothing.
            ASSERT_EQ(lens.size(), 4u) << out;
            EXPECT_GT(std::stoi(lens[0]), 1);
            EXPECT_EQ(lens[1], "2"); // "\n" and its NUL
            EXPECT_EQ(lens[2], "0");
            EXPECT_EQ(lens[3], "0");
            got = trace_lines(cap, dir);
        }
        size_t n = sizeof ROWS / sizeof ROWS[0];
        for (size_t i = 0; i < got.size() || i < n; i++) {
            if (i >= got.size() || i >= n) {
                ADD_FAILURE() << "line " << i << ": "
                              << (i < n ? std::string("missing: ") + ROWS[i].text
                                        : "extra: " + std::to_string(got[i].level) + " " +
                                              got[i].text);
                continue;
            }
            std::string want = ROWS[i].text;
            bool timed = tracing || want.find("{A}") != std::string::npos;
            if (!tracing) want = re_replace_all(want, R"(\{T\})", "N/A");
            want = re_replace_all(want, R"(\{A\})", "{T}");
            for (size_t k = 0; k < 2; k++)
                want = re_replace_all(want, "\\{L" + std::to_string(k) + "\\}",
                                      std::to_string(std::stoi(lens[k]) - 1));
            int32_t level = tracing ? ROWS[i].traced : ROWS[i].untraced;
            // A timed success that took 3 s or more is a warning.
            if (timed && got[i].slow && level != E) level = LOG_LV_WARN;
            EXPECT_EQ(got[i].text, want) << "line " << i;
            EXPECT_EQ(got[i].level, level) << "line " << i << ": " << got[i].text;
        }
    }
}
