#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/stderr_tty.h"
#include "libbsv/bsv_log.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libpal/vfile/yxfile.h"
#include "libpal/log/log2.h"
#include "liblog/log_cap.h"
#include "liblog/log_ctx.h"
#include "liblog/logfile_simple.h"
#include "common/tmp_files.h"
#include "common/machine.h"
#include "common/test_regex.h"

namespace fs = std::filesystem;

namespace
{

const void *ioctl_arg(intptr_t v)
{
    return reinterpret_cast<const void *>(v);
}

std::string run(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

// A private context writing its log file into dir; no stderr output.
log2_ctx *file_ctx(const std::string &dir, const char *name, char mode = 'w')
{
    log2_ctx *c = log2_ctx_new();
    log2_set_level(c, LOG_LV_VERB);
    log2_ioctl(c, 40, ioctl_arg(0), 0);
    c->file_mode[0] = mode;
    EXPECT_EQ(log2_ioctl(c, 21, dir.c_str(), -1), 0);
    EXPECT_EQ(log2_open_file(c, name), 0);
    return c;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

std::vector<std::string> names_in(const fs::path &dir)
{
    std::vector<std::string> out;
    for (auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The log file's path is looked at about once a second: logs "<what> <i>"
// lines until the removed file is there again; the number of the last one,
// -1 when it never came back.
int log_until_recreated(log2_ctx *c, const std::string &path, const char *what)
{
    for (int i = 0; i < 1000; i++) {
        log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "%s %d\n", what, i);
        if (fs::exists(path)) return i;
        usleep(10000);
    }
    return -1;
}

} // namespace

TEST(log_file, line_prefix_and_message)
{
    tmp_dir t;
    log2_ctx *c = file_ctx(t.p.string(), "plain.log");
    EXPECT_EQ(std::string(log2_get_file_name(c)), t.file("plain.log"));
    EXPECT_GT(log2_get_file_fd(c), 2);
    log2_printf(c, LOG_LV_INFO, "conf", "a.cpp", 1, "load", "hello %d\n", 7);
    log2_printf(c, LOG_LV_ERR | LOG_F_ERRNO, "net", "a.cpp", 2, "", "open error: ");
    log2_printf(c, LOG_LV_VERB, "", "a.cpp", 3, nullptr, "no newline");
    log2_exit(c);
    std::vector<std::string> l = lines_of(read_file(t.file("plain.log")));
    ASSERT_EQ(l.size(), 3u);
    std::string head = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )";
    std::string mid = " " + std::to_string(getpid()) + R"( --- \[[^\]]+\] )";
    EXPECT_TRUE(
        re_whole(l[0], head + "INFO " + mid + R"(conf load\(\): hello 7$)"))
        << l[0];
    EXPECT_TRUE(re_whole(l[1], head + "ERROR" + mid + "net open error: .+$"))
        << l[1];
    EXPECT_TRUE(re_whole(l[2], head + "VERB " + mid + "tag no newline$"))
        << l[2];
}

TEST(log_file, cap_keeps_the_newest_half_from_a_line_start)
{
    tmp_dir t;
    log2_ctx *c = file_ctx(t.p.string(), "cap.log");
    EXPECT_EQ(log2_ioctl(c, 22, ioctl_arg(500), 0), 0); // raised to the least cap
    EXPECT_EQ(c->file.cap.load(), 1024u);
    std::string path = t.file("cap.log");
    std::string last;
    bool halved = false;
    uint64_t prev = 0;
    for (int i = 0; i < 40 && !halved; i++) {
        last = "line number " + std::to_string(i) + " " +
               std::string(static_cast<size_t>(i % 7) * 9, 'x');
        log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "%s\n", last.c_str());
        uint64_t size = fs::file_size(path);
        ASSERT_LT(size, 1024u);
        halved = size < prev;
        prev = size;
    }
    ASSERT_TRUE(halved);
    std::string text = read_file(path);
    EXPECT_LE(text.size(), 512u);
    EXPECT_TRUE(re_find(text, R"(^\d{4}-\d\d-\d\d )")) << text;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find(last + "\n"), std::string::npos);
    EXPECT_EQ(text.compare(text.size() - last.size() - 1, last.size() + 1, last + "\n"), 0);
    log2_exit(c);
}

// What a capped file keeps, from its last bytes: newest whole lines within
// half the cap; a newest line longer than that alone; one longer than the
// cap cut to it behind the mark.
TEST(log_cap, newest_whole_lines_and_never_nothing)
{
    const std::string y30(30, 'y');
    struct {
        std::string tail;
        bool whole;
        uint64_t cap;
        std::string want;
    } cases[] = {
        {"aaa\nbbb\nccc\n", true, 8, "ccc\n"},
        {"aaa\nbbb\nccc\n", true, 16, "bbb\nccc\n"},
        {"aaa\nbbb\nccc\n", true, 100, "aaa\nbbb\nccc\n"},
        {"zz\nab\n", false, 100, "ab\n"}, // the cut first line is not a whole line
        {"aa\n" + std::string(10, 'x') + "\n", true, 16, std::string(10, 'x') + "\n"},
        {"aa\n" + std::string(15, 'x') + "\n", true, 16, std::string(15, 'x') + "\n"},
        {y30 + "\n", false, 20, std::string(log_cap_cut_mark) + std::string(13, 'y') + "\n"},
        {"a\n" + y30 + "\n", true, 20, std::string(log_cap_cut_mark) + std::string(13, 'y') + "\n"},
        {"", true, 20, ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(log_cap_keep(c.tail, c.whole, c.cap), c.want) << c.tail << " cap " << c.cap;
}

// A newest line longer than half the cap, or than the cap, is kept, not lost
// with every older one.
TEST(log_file, cap_keeps_a_long_newest_line)
{
    tmp_dir t;
    log2_ctx *c = file_ctx(t.p.string(), "long.log");
    log2_ioctl(c, 22, ioctl_arg(1024), 0);
    std::string path = t.file("long.log");
    for (int i = 0; i < 5; i++)
        log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "short %d\n", i);
    std::string mid(700, 'm');
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "%s\n", mid.c_str());
    std::string text = read_file(path);
    std::vector<std::string> l = lines_of(text);
    ASSERT_EQ(l.size(), 1u) << text;
    EXPECT_TRUE(re_whole(l[0], R"(^\d{4}-\d\d-\d\d .* m )" + mid + "$"))
        << l[0];

    std::string big(3000, 'b');
    big += "END";
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "%s\n", big.c_str());
    text = read_file(path);
    EXPECT_EQ(text.size(), 1024u);
    EXPECT_EQ(text.rfind(log_cap_cut_mark, 0), 0u) << text.substr(0, 40);
    EXPECT_EQ(text.substr(text.size() - 5), "bEND\n");

    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "after\n");
    l = lines_of(read_file(path));
    ASSERT_FALSE(l.empty());
    EXPECT_NE(l.back().find(" m after"), std::string::npos) << l.back();
    log2_exit(c);
}

TEST(log_file_simple, cap_keeps_a_long_newest_line)
{
    tmp_dir t;
    std::string path = t.file("simple.log");
    logfile_simple_opts o{600, 0};
    logfile_simple *lf = logfile_simple_open(path.c_str(), &o);
    ASSERT_NE(lf, nullptr);
    EXPECT_EQ(logfile_simple_printf(lf, "older\n"), 0);
    std::string line(400, 'L');
    EXPECT_EQ(logfile_simple_printf(lf, "%s\n", line.c_str()), 0);
    EXPECT_EQ(logfile_simple_printf(lf, "%s\n", line.c_str()), 0);
    EXPECT_EQ(logfile_simple_close(lf), 0);
    EXPECT_EQ(read_file(path), line + "\n");
}

TEST(log_file, deleted_file_is_recreated)
{
    tmp_dir t;
    log2_ctx *c = file_ctx(t.p.string(), "gone.log");
    std::string path = t.file("gone.log");
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "before\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
    int last = log_until_recreated(c, path, "after");
    ASSERT_GE(last, 0);
    std::string text = read_file(path);
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_EQ(text.substr(text.find(" m ") + 3), "after " + std::to_string(last) + "\n") << text;
    log2_exit(c);
}

// A stream lost to write errors (here the file size limit) is opened again
// at the next line once the file can be written.
TEST(log_file_death, stream_lost_to_write_errors_is_reopened)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tmp_dir t;
    std::string path = t.file("full.log");
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            log2_ctx *c = file_ctx(t.p.string(), "full.log");
            rlimit was{};
            getrlimit(RLIMIT_FSIZE, &was);
            rlimit lim = was;
            lim.rlim_cur = 2000;
            setrlimit(RLIMIT_FSIZE, &lim);
            std::string fill(100, 'f');
            for (int i = 0; i < 100 && log2_get_file_fd(c) > 0; i++)
                log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "%d %s\n", i, fill.c_str());
            bool lost = log2_get_file_fd(c) < 0;
            setrlimit(RLIMIT_FSIZE, &was);
            log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "written again\n");
            std::string text = read_file(path);
            bool ok = lost && log2_get_file_fd(c) > 0 && text.size() > 2000 &&
                      text.substr(text.size() - 14) == "written again\n";
            fprintf(stderr, "%s", ok ? "reopened" : text.c_str());
            log2_exit(c);
            std::error_code ec;
            fs::remove_all(t.p, ec); // the child's own directory
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "reopened");
}

TEST(log_file, file_count_prunes_only_its_own_names)
{
    tmp_dir t;
    for (const char *n : {"yxd_01.log", "yxd_02.log", "yxd_03.log", "yxd_04.log", "yxd_05.log",
                          "other.log", "yxd_06.txt"})
        std::ofstream(t.file(n)) << "old\n";
    setenv("pid", std::to_string(getpid()).c_str(), 1); // as the application frame does
    log2_ctx *c = file_ctx(t.p.string(), "yxd_${pid}.log");
    std::string mine = "yxd_" + std::to_string(getpid()) + ".log";
    EXPECT_EQ(std::string(log2_get_file_name(c)), t.file(mine));
    EXPECT_EQ(log2_ioctl(c, 23, ioctl_arg(3), 0), 0);
    std::vector<std::string> want = {mine, "other.log", "yxd_04.log", "yxd_05.log", "yxd_06.txt"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(t.p), want);
    log2_exit(c);

    // A name that is all variable and extension would match every file of
    // its kind: nothing goes, and a warning says so.
    log2_ctx *d = file_ctx(t.p.string(), "${pid}.log");
    // the warning is logged on the context itself: its hooks see it
    static std::vector<std::string> seen;
    seen.clear();
    auto keep = [](int32_t, const char *, const char *line, size_t len) {
        seen.emplace_back(line, len);
    };
    log2_ioctl(d, 6, reinterpret_cast<const void *>(+keep), 0);
    log2_ioctl(d, 7, reinterpret_cast<const void *>(+keep), 0);
    EXPECT_EQ(log2_ioctl(d, 23, ioctl_arg(2), 0), 0);
    want.push_back(std::to_string(getpid()) + ".log");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names_in(t.p), want);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.back().find("old log files are not removed"), std::string::npos);
    log2_exit(d);
}

TEST(log_file, stderr_colours)
{
    log2_ctx *c = log2_ctx_new();
    log2_ioctl(c, 2, ioctl_arg(LOG_FLAG_COLOUR), 0);
    auto lines = [c] {
        log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "plain\n");
        log2_printf(c, LOG_LV_ERR, "m", "f", 1, "", "red\n");
        log2_printf(c, LOG_LV_DBG, "m", "f", 1, "", "cyan\n");
    };
    {
        stderr_on_tty tty;
        if (!tty.ok) GTEST_SKIP() << "no pseudo-terminal on this machine";
        lines();
        EXPECT_EQ(tty.finish(), "plain\n\x1b[01;31mred\n\x1b[0m\x1b[36mcyan\n\x1b[0m");
    }
    // gtest's capture is a file: no colours there
    testing::internal::CaptureStderr();
    lines();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain\nred\ncyan\n");
    log2_exit(c);
}

namespace
{

void *xor_open(const char *, const char *key)
{
    return key && *key ? reinterpret_cast<void *>(1) : nullptr;
}
void xor_close(void *) {}
void xor_proc(void *, int32_t, uint8_t *bytes, uint32_t len, int64_t)
{
    for (uint32_t i = 0; i < len; i++)
        bytes[i] ^= 0x5a;
}

} // namespace

TEST(log_file, key_warns_when_no_cipher_is_installed)
{
    tmp_dir t;
    log2_ctx *c = file_ctx(t.p.string(), "k.log");
    static std::vector<std::string> seen;
    seen.clear();
    auto keep = [](int32_t, const char *, const char *line, size_t len) {
        seen.emplace_back(line, len);
    };
    log2_ioctl(c, 6, reinterpret_cast<const void *>(+keep), 0);
    log2_ioctl(c, 7, reinterpret_cast<const void *>(+keep), 0);
    EXPECT_EQ(log2_ioctl(c, 24, "secret", -1), -1);
    EXPECT_EQ(log2_ioctl(c, 24, "secret", -1), -1);
    int warned = 0;
    for (auto &s : seen)
        warned += s.find("no file cipher is installed") != std::string::npos;
    EXPECT_EQ(warned, 1);
    EXPECT_EQ(
        std::count_if(seen.begin(), seen.end(),
                      [](const std::string &s) { return s.find("secret") != std::string::npos; }),
        0);
    log2_exit(c);

    // With a cipher installed the file is enciphered, also after a reopen.
    yxfile_set_crypt_func(xor_open, xor_close, xor_proc);
    c = file_ctx(t.p.string(), "k2.log");
    EXPECT_EQ(log2_ioctl(c, 24, "secret", -1), 0);
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "clear text\n");
    ASSERT_EQ(unlink(t.file("k2.log").c_str()), 0);
    ASSERT_GE(log_until_recreated(c, t.file("k2.log"), "clear again"), 0);
    log2_exit(c);
    yxfile_reset_crypt_func();
    std::string raw = read_file(t.file("k2.log"));
    EXPECT_EQ(raw.find("clear again"), std::string::npos);
    for (auto &ch : raw)
        ch = static_cast<char>(ch ^ 0x5a);
    EXPECT_NE(raw.find("clear again "), std::string::npos);
}

TEST(log_pcap, records_as_packets_and_append_runs)
{
    ASSERT_TRUE(installed("capinfos"));
    ASSERT_TRUE(installed("tshark"));
    tmp_dir t;
    char tname[256];
    os_thread_name_get(tname, sizeof tname);
    std::vector<std::string> msgs;
    for (int run_no = 0; run_no < 2; run_no++) {
        log2_ctx *c = file_ctx(t.p.string(), "rec.pcap", 'a');
        for (int i = 0; i < 3; i++) {
            msgs.push_back("run " + std::to_string(run_no) + " msg " + std::to_string(i) + "\n");
            log2_printf(c, LOG_LV_INFO | (i == 2 ? LOG_F_BSVONLY : 0), "pc", "f.cpp", 9, "fn", "%s",
                        msgs.back().c_str());
        }
        log2_printf(c, LOG_LV_INFO, "net", "f.cpp", 9, "fn", "never a record\n");
        log2_exit(c);
    }
    std::string path = t.file("rec.pcap");
    std::string info = run("capinfos -t -E -c " + path);
    EXPECT_NE(info.find("File type:           Wireshark/tcpdump/... - pcap\n"), std::string::npos)
        << info;
    EXPECT_NE(info.find("File encapsulation:  USER 0\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of packets:   6\n"), std::string::npos) << info;

    // Each packet is the record from its byte 12 on; its time the record's.
    std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes.size() - 24 - 6 * 16, [&] {
        size_t sum = 0;
        for (auto &m : msgs)
            sum += 9 + 3 + strlen(tname) + 1 + 6 + 2 + 3 + m.size() + 1;
        return sum;
    }());
    std::string fields =
        run("tshark -r " + path + " -T fields -e frame.len -e frame.time_epoch 2>/dev/null");
    std::vector<std::string> rows = lines_of(fields);
    ASSERT_EQ(rows.size(), 6u);
    size_t off = 24;
    for (size_t i = 0; i < rows.size(); i++) {
        uint32_t sec = mem_get_u32(0, bytes.data(), static_cast<uint32_t>(off));
        uint32_t usec = mem_get_u32(0, bytes.data(), static_cast<uint32_t>(off + 4));
        uint32_t len = mem_get_u32(0, bytes.data(), static_cast<uint32_t>(off + 8));
        char want[64];
        snprintf(want, sizeof want, "%u\t%u.%06u000", len, sec, usec);
        EXPECT_EQ(rows[i], want);
        std::string data = bytes.substr(off + 16, len);
        EXPECT_EQ(mem_get_u32(0, data.data(), 0), static_cast<uint32_t>(getpid()));
        EXPECT_EQ(static_cast<uint8_t>(data[8]), LOG_LV_INFO);
        EXPECT_NE(data.find(msgs[i] + '\0'), std::string::npos);
        off += 16 + len;
    }
}

// A record longer than the file's cap (code 22, at least 1024 bytes; a log
// record takes up to 1470) is the one record the file keeps, as a text log
// keeps its newest line.
TEST(log_pcap, a_record_above_the_cap_is_kept)
{
    ASSERT_TRUE(installed("capinfos"));
    tmp_dir t;
    log2_ctx *c = file_ctx(t.p.string(), "cap.pcap");
    EXPECT_EQ(log2_ioctl(c, 22, ioctl_arg(1024), 0), 0);
    std::string path = t.file("cap.pcap");
    auto packets = [&] {
        std::string info = run("capinfos -c -M " + path);
        size_t at = info.find("Number of packets:");
        if (at == std::string::npos) return info;
        at = info.find_first_not_of(' ', at + 18);
        return info.substr(at, info.find('\n', at) - at);
    };
    std::string long_msg = std::string(3000, 'L') + "\n";
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "short one\n");
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "%s", long_msg.c_str());
    EXPECT_EQ(packets(), "1");
    // the record's text is cut at the record's size, still above the cap
    EXPECT_GT(read_file(path).size(), 1024u);
    EXPECT_NE(read_file(path).find(std::string(1000, 'L')), std::string::npos);
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "short two\n");
    EXPECT_EQ(packets(), "1");
    EXPECT_NE(read_file(path).find("short two"), std::string::npos);
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "short three\n");
    EXPECT_EQ(packets(), "2");
    log2_exit(c);
}

TEST(log_pcap, hook_goes_with_the_writer)
{
    tmp_dir t;
    log2_ctx *c = file_ctx(t.p.string(), "a.pcap");
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "to pcap\n");
    uintmax_t size = fs::file_size(t.file("a.pcap"));
    EXPECT_GT(size, 24u);
    // Replaced by a text file: the pcap file no longer grows, nothing writes
    // through a freed writer.
    EXPECT_EQ(log2_open_file(c, "b.log"), 0);
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "to text\n");
    log2_printf(nullptr, LOG_LV_ERR, "m", "f", 1, "", "elsewhere\n");
    EXPECT_EQ(fs::file_size(t.file("a.pcap")), size);
    EXPECT_NE(read_file(t.file("b.log")).find("to text"), std::string::npos);
    EXPECT_EQ(log2_open_file(c, "c.pcap"), 0);
    log2_exit(c);
    log2_printf(nullptr, LOG_LV_ERR, "m", "f", 1, "", "after close\n");
    EXPECT_EQ(fs::file_size(t.file("c.pcap")), 24u);
}

TEST(log_settings, dump_text)
{
    tmp_dir t;
    log2_ctx *c = file_ctx(t.p.string(), "s p.log");
    log2_set_level(c, LOG_LV_INFO);
    char *text = log2_dump_settings(c);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "log_level=info\nlog_shell_enale_out=0\nlog_file_enale_out=1\n"
                                 "log_file_name='" +
                                     t.file("s p.log") +
                                     "'\nlog_file_max_size=2097152\nlog_syslog_enale_out=0\n"
                                     "log_syslog_url=''\nlog_bsvlog_url=''\n");
    os_free(text);
    log2_exit(c);
}

TEST(log_file_simple, prefix_and_cap)
{
    tmp_dir t;
    std::string path = t.file("login.log");
    logfile_simple_opts o{600, LOGFILE_SIMPLE_TIME};
    logfile_simple *lf = logfile_simple_open(path.c_str(), &o);
    ASSERT_NE(lf, nullptr);
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(logfile_simple_printf(lf, "\twarn\t%s\tlogin\tlogin failed form %s\n", "bob",
                                        ("10.0.0." + std::to_string(i)).c_str()),
                  0);
    EXPECT_EQ(logfile_simple_close(lf), 0);
    EXPECT_EQ(logfile_simple_close(nullptr), -1);
    std::string text = read_file(path);
    EXPECT_LT(text.size(), 600u);
    std::vector<std::string> l = lines_of(text);
    ASSERT_FALSE(l.empty());
    for (auto &line : l)
        EXPECT_TRUE(re_whole(
            line,
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \twarn\tbob\tlogin\tlogin failed form 10\.0\.0\.\d+)"))
            << line;
    EXPECT_EQ(l.back().substr(l.back().size() - 9), "10.0.0.29");
    EXPECT_EQ(logfile_simple_open((t.file("no/such/dir.log")).c_str(), &o), nullptr);
}
