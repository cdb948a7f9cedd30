#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv_pipe.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "libpal/log/log2.h"
#include "libpal/memory/rbuf.h"

// Eight threads log through the log call while two readers drain their
// small rings: every record a reader gets is whole, and per reader the
// records written equal those read plus those dropped.
TEST(bsv_pipe_threads, logging_threads_and_draining_readers)
{
    log2_set_stderr(nullptr, 0);
    log2_set_level(nullptr, LOG_LV_DBG);
    bsv_get_log_type();
    char err[BSV_PIPE_ERR_SIZE];
    bsv_pipe *r[2];
    for (auto &p : r) {
        p = bsv_pipe_open("log?bsv_rbuf_size=16k", err);
        ASSERT_NE(p, nullptr) << err;
    }
    constexpr int writers = 8, per_writer = 2000;
    std::atomic<bool> done{false};
    struct result {
        uint64_t records = 0;
        uint64_t bad = 0;
    } res[2];
    std::vector<std::thread> drainers;
    for (int i = 0; i < 2; i++) {
        drainers.emplace_back([&, i] {
            bsv_value *ctx = bsv_value_init(BSV_LOG_SCHEMA, 0);
            std::vector<uint8_t> buf(32 * 1024);
            for (;;) {
                bool last = done.load();
                int32_t n = bsv_pipe_read_wait(r[i], buf.data(), uint32_t(buf.size()), 5);
                if (n > 0) {
                    rbuf_raw_iter it{buf.data(), uint32_t(n), 0};
                    uint32_t len;
                    while (const uint8_t *rec = rbuf_raw_next(&it, &len)) {
                        res[i].records++;
                        // "w<thread> <seq> " then the thread number repeated.
                        const char *msg = bsv_value_get_str(ctx, rec, len, 10);
                        int w = -1, seq = -1, used = 0;
                        if (!msg || sscanf(msg, "w%d %d %n", &w, &seq, &used) != 2) {
                            res[i].bad++;
                            continue;
                        }
                        std::string want(100, char('a' + w));
                        if (std::string(msg + used) != want + "\n") res[i].bad++;
                    }
                    if (it.offset != uint32_t(n)) res[i].bad++;
                } else if (last) {
                    break;
                }
            }
            bsv_value_exit(ctx);
        });
    }
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; w++)
        ws.emplace_back([w] {
            std::string tail(100, char('a' + w));
            for (int s = 0; s < per_writer; s++)
                log2_printf(nullptr, LOG_LV_DBG, "tst", __FILE__, __LINE__, __func__,
                            "w%d %d %s\n", w, s, tail.c_str());
        });
    for (auto &t : ws)
        t.join();
    done.store(true);
    for (auto &t : drainers)
        t.join();
    for (int i = 0; i < 2; i++) {
        bsv_pipe_stat_rec st{};
        ASSERT_EQ(bsv_pipe_stat(r[i], &st), 0);
        EXPECT_EQ(st.write_count, writers * per_writer) << i;
        EXPECT_EQ(uint64_t(st.write_count), res[i].records + uint64_t(st.drop_count)) << i;
        EXPECT_EQ(res[i].bad, 0u) << i;
        EXPECT_GT(res[i].records, 0u) << i;
        bsv_pipe_close(r[i]);
    }
}
