#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_pipe.h"
#include "libbsv/bsv_type.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/rbuf.h"

namespace
{

std::vector<uint8_t> record(uint8_t level, const std::string &msg, uint64_t sec = 1700000000,
                            uint32_t usec = 0)
{
    bsv_log_fields f{sec,    usec, 4321, 99, level, "tg", "worker_1", "f.cpp", 7, "fn", msg.c_str(),
                     msg.size()};
    std::vector<uint8_t> rec(BSV_LOG_REC_LEN_MAX);
    rec.resize(bsv_log_record_make(rec.data(), &f));
    return rec;
}

void put(const std::vector<uint8_t> &r)
{
    bsv_pipe_write(bsv_get_log_type(), r.data(), static_cast<uint32_t>(r.size()));
}

// The messages of every record queued in the reader, oldest first.
std::vector<std::string> drain(bsv_pipe *p)
{
    std::vector<std::string> out;
    std::vector<uint8_t> buf(64 * 1024);
    int32_t n;
    while ((n = bsv_pipe_read(p, buf.data(), static_cast<uint32_t>(buf.size()))) > 0) {
        rbuf_raw_iter it{buf.data(), static_cast<uint32_t>(n), 0};
        uint32_t len;
        while (const uint8_t *rec = rbuf_raw_next(&it, &len)) {
            // The message is the last string of the record.
            const char *first = reinterpret_cast<const char *>(rec);
            const char *msg = first + len - 1;
            while (msg > first && msg[-1] != '\0')
                msg--;
            out.emplace_back(msg);
        }
    }
    return out;
}

struct pipe_closer {
    void operator()(bsv_pipe *p) const { bsv_pipe_close(p); }
};
using pipe_ptr = std::unique_ptr<bsv_pipe, pipe_closer>;

pipe_ptr open_pipe(const std::string &name, std::string *err = nullptr)
{
    char e[BSV_PIPE_ERR_SIZE] = "";
    bsv_get_log_type();
    bsv_pipe *p = bsv_pipe_open(name.c_str(), e);
    if (err) *err = e;
    return pipe_ptr(p);
}

std::string big(char c)
{
    return std::string(BSV_LOG_STR_MAX, c); // cut to the largest record
}

} // namespace

TEST(bsv_pipe, readers_of_the_log_type)
{
    struct step {
        const char *what;
        void (*run)();
    };
    const step steps[] = {
        {"a 4k ring holds two full records; a third drops the oldest",
         [] {
             auto p = open_pipe("log?bsv_rbuf_size=4k");
             ASSERT_TRUE(p);
             auto a = record(4, big('a')), b = record(4, big('b')), c = record(4, big('c'));
             ASSERT_EQ(a.size(), BSV_LOG_REC_LEN_MAX);
             put(a);
             put(b);
             put(c);
             bsv_pipe_stat_rec st{};
             ASSERT_EQ(bsv_pipe_stat(p.get(), &st), 0);
             EXPECT_EQ(st.drop_count, 1);
             EXPECT_EQ(st.write_count, 3);
             auto got = drain(p.get());
             ASSERT_EQ(got.size(), 2u);
             EXPECT_EQ(got[0][0], 'b');
             EXPECT_EQ(got[1][0], 'c');
         }},
        {"an unknown type does not exist",
         [] {
             std::string err;
             EXPECT_FALSE(open_pipe("nolog", &err));
             EXPECT_EQ(err, "name does not exist");
             EXPECT_FALSE(open_pipe("nolog?bsv_rbuf_size=4k", &err));
             EXPECT_EQ(err, "name does not exist");
         }},
        {"a ring without room for two records is refused as such",
         [] {
             std::string err;
             EXPECT_FALSE(open_pipe("log?bsv_rbuf_size=2k", &err));
             EXPECT_NE(err.find("does not fit"), std::string::npos) << err;
             EXPECT_FALSE(open_pipe("log?bsv_rbuf_size=lots", &err));
             EXPECT_NE(err.find("not a size"), std::string::npos) << err;
             EXPECT_TRUE(open_pipe("log?bsv_rbuf_size=0")); // the default ring
         }},
        {"a stopped reader gets nothing until started",
         [] {
             auto p = open_pipe("log");
             ASSERT_TRUE(p);
             bsv_pipe_stop(p.get());
             put(record(4, "while stopped"));
             EXPECT_TRUE(drain(p.get()).empty());
             bsv_pipe_start(p.get());
             put(record(4, "started"));
             EXPECT_EQ(drain(p.get()), std::vector<std::string>{"started"});
         }},
        {"two readers get every record in the same order",
         [] {
             auto p1 = open_pipe("log"), p2 = open_pipe("log");
             ASSERT_TRUE(p1 && p2);
             std::vector<std::string> sent;
             for (int i = 0; i < 50; i++) {
                 sent.push_back("m" + std::to_string(i));
                 put(record(4, sent.back()));
             }
             EXPECT_EQ(drain(p1.get()), sent);
             EXPECT_EQ(drain(p2.get()), sent);
         }},
        {"a filter on a field keeps only what it lets through",
         [] {
             auto p = open_pipe("log"), all = open_pipe("log");
             ASSERT_TRUE(p && all);
             char err[BSV_PIPE_ERR_SIZE];
             ASSERT_EQ(bsv_pipe_set_filter(p.get(), "level < 5", err), 0) << err;
             for (uint8_t lv = 2; lv <= 8; lv++)
                 put(record(lv, "lv" + std::to_string(lv)));
             EXPECT_EQ(drain(p.get()), (std::vector<std::string>{"lv2", "lv3", "lv4"}));
             EXPECT_EQ(drain(all.get()).size(), 7u);
             // A string field, and a bad text that leaves the rules in force.
             ASSERT_EQ(bsv_pipe_set_filter(p.get(), "msg startswith keep", err), 0) << err;
             EXPECT_EQ(bsv_pipe_set_filter(p.get(), "level <<< 5", err), -1);
             EXPECT_NE(err[0], '\0');
             put(record(8, "keep me"));
             put(record(2, "drop me"));
             EXPECT_EQ(drain(p.get()), std::vector<std::string>{"keep me"});
         }},
        {"a ninth reader is refused; a freed slot takes a new one",
         [] {
             std::vector<pipe_ptr> v;
             for (int i = 0; i < 8; i++) {
                 v.push_back(open_pipe("log?bsv_rbuf_size=4k"));
                 ASSERT_TRUE(v.back());
             }
             std::string err;
             EXPECT_FALSE(open_pipe("log?bsv_rbuf_size=4k", &err));
             EXPECT_EQ(err, "no free reader slot");
             EXPECT_EQ(bsv_log_type_reg()->open_readers.load(), 8);
             v[3].reset();
             put(record(4, "x"));
             for (size_t i = 0; i < v.size(); i++) {
                 if (!v[i]) continue;
                 EXPECT_EQ(drain(v[i].get()).size(), 1u) << i;
             }
             EXPECT_TRUE(open_pipe("log"));
         }},
        {"the global close detaches readers, which their owners still close",
         [] {
             auto p = open_pipe("log");
             ASSERT_TRUE(p);
             bsv_pipe_close_all();
             EXPECT_EQ(bsv_log_type_reg()->open_readers.load(), 0);
             put(record(4, "after"));
             EXPECT_TRUE(drain(p.get()).empty());
             auto q = open_pipe("log");
             ASSERT_TRUE(q);
             put(record(4, "again"));
             EXPECT_EQ(drain(q.get()).size(), 1u);
         }},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        s.run();
        EXPECT_EQ(bsv_log_type_reg()->open_readers.load(), 0);
    }
}

// The log reader turns records back into log lines, in local time.
TEST(bsv_pipe, log_reader_renders_lines_in_local_time)
{
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "XST-05:30", 1);
    tzset();
    bsv_log_reader *h = bsv_open_log();
    ASSERT_NE(h, nullptr);
    const uint64_t sec = 1700000123;
    put(record(LOG_LV_WARN, "disk full\n", sec, 987654));
    put(record(LOG_LV_ERR, "no line end", sec + 86400 * 40, 1000));
    char text[2048];
    int32_t level = 0;
    std::vector<std::string> lines;
    std::vector<int32_t> levels;
    int32_t n;
    while ((n = bsv_read_log(h, &level, text, sizeof text)) > 0) {
        lines.emplace_back(text, static_cast<size_t>(n));
        levels.push_back(level);
    }
    EXPECT_EQ(n, 0);
    char *stats = bsv_log_stats(h);
    ASSERT_NE(stats, nullptr);
    EXPECT_NE(std::string(stats).find("write_count=2\n"), std::string::npos) << stats;
    EXPECT_NE(std::string(stats).find("drop_count=0\n"), std::string::npos) << stats;
    os_free(stats);
    EXPECT_EQ(bsv_close_log(h), 0);

    std::string date;
    {
        std::string cmd = "TZ=XST-05:30 python3 -c \"import time\nfor s in (" +
                          std::to_string(sec) + "," + std::to_string(sec + 86400 * 40) +
                          "): print(time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(s)))\"";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            date += buf;
        pclose(p);
    }
    ASSERT_EQ(date.size(), 40u) << date;
    ASSERT_EQ(lines.size(), 2u);
    int pid = 4321;
    char want[512];
    snprintf(want, sizeof want, "%s.987 %-5s %d --- [worker_1] tg fn(): disk full\n",
             date.substr(0, 19).c_str(), log_level_render_name(LOG_LV_WARN), pid);
    EXPECT_EQ(lines[0], want);
    snprintf(want, sizeof want, "%s.001 %-5s %d --- [worker_1] tg fn(): no line end",
             date.substr(20, 19).c_str(), log_level_render_name(LOG_LV_ERR), pid);
    EXPECT_EQ(lines[1], want);
    EXPECT_EQ(levels, (std::vector<int32_t>{LOG_LV_WARN, LOG_LV_ERR}));
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Records logged through the log call reach an open reader; with no reader
// the record hook leaves the pipes alone.
TEST(bsv_pipe, logged_lines_reach_a_reader)
{
    log2_set_stderr(nullptr, 0);
    log2_set_level(nullptr, LOG_LV_DBG);
    bsv_log_reader *h = bsv_open_log();
    ASSERT_NE(h, nullptr);
    log2_printf(nullptr, LOG_LV_INFO, "tst", __FILE__, __LINE__, "caller", "hello %d\n", 42);
    char text[2048];
    int32_t level = 0;
    int32_t n = bsv_read_log(h, &level, text, sizeof text);
    ASSERT_GT(n, 0);
    std::string line(text, static_cast<size_t>(n));
    EXPECT_NE(line.find(" tst caller(): hello 42\n"), std::string::npos) << line;
    EXPECT_EQ(level, LOG_LV_INFO);
    bsv_close_log(h);
}
