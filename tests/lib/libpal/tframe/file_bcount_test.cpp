#include "libpal/tframe/file_bcount.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../hash/hash_peer.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_buf.h"

using namespace hash_test;

namespace
{

struct slow_file {
    std::vector<uint8_t> data;
    int sleep_ms = 0;
    std::atomic<int> reads{0};
};

int32_t slow_read(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *f = static_cast<slow_file *>(h);
    f->reads++;
    if (f->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f->sleep_ms));
    if (uint64_t(off) >= f->data.size()) return 0;
    // Short reads, as from a pipe-like driver: at most 1000 bytes.
    const size_t n = std::min<size_t>({len, f->data.size() - size_t(off), 1000});
    memcpy(buf, f->data.data() + off, n);
    return int32_t(n);
}

void slow_error(void *, errp *e)
{
    ERRP_SET(e, VERR_IO_ERROR, "slow_file failed");
}

// Counts of the file's bytes (optionally of [off, off + len)) from python3.
std::string counter_text(const std::string &path, uint64_t off = 0, int64_t len = -1)
{
    std::string out =
        run(std::string(PYTHON) + " -c \"import collections,sys; d=open(sys.argv[1],'rb').read()[" +
            std::to_string(off) + ":" + (len < 0 ? "" : std::to_string(off + len)) +
            "]; c=collections.Counter(d); "
            "print(','.join('%x' % c[i] for i in range(256)))\" " +
            path);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string text_of(file_bcount *c)
{
    char buf[FILE_BCOUNT_TEXT_MAX];
    EXPECT_EQ(file_bcount_get_text(c, buf, sizeof buf), 0);
    return buf;
}

} // namespace

// 5 MiB in 2 MiB blocks, odd ranges and a resumed job, in thread and pool
// mode, against collections.Counter.
TEST(file_bcount, counts_match_python_in_both_modes)
{
    temp_dir dir;
    const std::string path = dir.file("data");
    auto bytes = random_bytes(5u << 20, 1);
    // Some long runs of one value.
    std::fill(bytes.begin() + 1000, bytes.begin() + 300000, 0);
    std::fill(bytes.begin() + 3000000, bytes.begin() + 3100000, 0xAA);
    write_file(path, bytes);
    const std::string whole = counter_text(path);
    ASSERT_EQ(std::count(whole.begin(), whole.end(), ','), 255);
    os_file *f = os_file_open(path.c_str(), PL_OF_RO);
    ASSERT_NE(f, nullptr);
    for (uint8_t pool : {0, 1}) {
        SCOPED_TRACE(pool ? "pool" : "thread");
        file_bcount_param p{};
        p.handle = f;
        p.use_pool = pool;
        errp e{};
        // One range of 5 MiB in 2 MiB blocks.
        file_bcount *c = file_bcount_open(&p, &e);
        ASSERT_NE(c, nullptr) << e.msg;
        ASSERT_EQ(file_bcount_cal_thread_pool(c, 0, 5u << 20), 0) << e.msg;
        EXPECT_EQ(text_of(c), whole);
        // Past the end: nothing read, -110, counts unchanged.
        EXPECT_EQ(file_bcount_cal_thread_pool(c, 5u << 20, 100), -1);
        EXPECT_EQ(e.code, VERR_EOF);
        EXPECT_EQ(text_of(c), whole);
        file_bcount_close(c);

        // Odd ranges of odd blocks, stopped half way and resumed.
        p.block_size = 65537;
        c = file_bcount_open(&p, &e);
        ASSERT_NE(c, nullptr);
        const uint32_t step = 777777;
        uint64_t off = 0;
        for (; off < 2 * step; off += step)
            ASSERT_EQ(file_bcount_cal_thread_pool(c, int64_t(off), step), 0) << e.msg;
        EXPECT_EQ(text_of(c), counter_text(path, 0, off));
        const std::string saved = text_of(c);
        file_bcount_close(c);
        p.saved = saved.c_str();
        c = file_bcount_open(&p, &e);
        ASSERT_NE(c, nullptr) << e.msg;
        EXPECT_EQ(text_of(c), saved);
        for (; off < bytes.size(); off += step)
            ASSERT_EQ(file_bcount_cal_thread_pool(c, int64_t(off), step), 0) << e.msg;
        EXPECT_EQ(text_of(c), whole);
        file_bcount_close(c);
    }
    os_file_close(f);

    // Through a caller's read that returns short pieces.
    slow_file sf;
    sf.data = bytes;
    file_bcount_param p{};
    p.handle = &sf;
    p.pread = slow_read;
    p.vperror = slow_error;
    p.block_size = 1u << 20;
    errp e{};
    file_bcount *c = file_bcount_open(&p, &e);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(file_bcount_cal_thread_pool(c, 0, 6u << 20), 0) << e.msg;
    EXPECT_EQ(text_of(c), whole);
    file_bcount_close(c);

    // A whole file with its statistics.
    file_bcount_table t{};
    double pct[259];
    ASSERT_EQ(file_bcount_file(path.c_str(), 3000000, &t, pct), 0);
    EXPECT_EQ(t.total, bytes.size());
    uint64_t zeros = std::count(bytes.begin(), bytes.end(), 0);
    EXPECT_EQ(t.counts[0], zeros);
    EXPECT_DOUBLE_EQ(pct[0], double(zeros) / double(bytes.size()) * 100);
    EXPECT_DOUBLE_EQ(pct[257], pct[0]);
    EXPECT_LT(pct[258], pct[0]);
    EXPECT_EQ(file_bcount_file(dir.file("missing").c_str(), 0, &t, pct), -1);
}

TEST(file_bcount, texts_and_tables)
{
    // The longest counts text: 4352 bytes with its NUL.
    std::string most;
    for (int i = 0; i < 256; ++i)
        most += std::string(i ? "," : "") + "ffffffffffffffff";
    ASSERT_EQ(most.size() + 1, 4352u);
    file_bcount_param p{};
    p.saved = most.c_str();
    errp e{};
    file_bcount *c = file_bcount_open(&p, &e);
    ASSERT_NE(c, nullptr) << e.msg;
    std::vector<char> out(4352);
    EXPECT_EQ(file_bcount_get_text(c, out.data(), 4352), 0);
    EXPECT_EQ(std::string(out.data()), most);
    EXPECT_EQ(file_bcount_get_text(c, out.data(), 4351), -1);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    file_bcount_close(c);

    // Saved texts that are not 256 hexadecimal numbers, and sizes.
    std::string counts;
    for (int i = 0; i < 256; ++i)
        counts += std::string(i ? "," : "") + (i == 10 ? "3" : i == 65 ? "1" : "0");
    std::string short_text = counts.substr(0, counts.rfind(','));
    std::string bad = counts;
    bad[bad.size() - 1] = 'z';
    const struct {
        const char *what;
        std::string saved;
        uint32_t bs;
    } rows[] = {
        {"255 items", short_text, 0},
        {"257 items", counts + ",0", 0},
        {"non-hex item", bad, 0},
        {"empty item", counts.substr(0, counts.size() - 1), 0},
        {"oversized block", "", FILE_BCOUNT_MAX_BLOCK + 1},
        {"negative block", "", uint32_t(-1)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        file_bcount_param q{};
        q.saved = r.saved.c_str();
        q.block_size = r.bs;
        errp e2{};
        EXPECT_EQ(file_bcount_open(&q, &e2), nullptr);
        EXPECT_EQ(e2.code, VERR_INVALID_PARAMETER);
        EXPECT_NE(e2.msg[0], '\0');
        EXPECT_EQ(file_bcount_text_table(r.saved.c_str()), nullptr);
    }
    // A negative offset.
    c = file_bcount_open(&p, &e);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(file_bcount_cal_thread_pool(c, -1, 10), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    file_bcount_close(c);

    str_buf *b = file_bcount_text_table(counts.c_str());
    ASSERT_NE(b, nullptr);
    const std::string table = b->data;
    str_buf_free(b);
    EXPECT_EQ(table.rfind("Hex\tDec\tChr\tNo\t%\n", 0), 0u);
    EXPECT_NE(table.find("\n0A\t10\t.\t3\t75.00%\n"), std::string::npos);
    EXPECT_NE(table.find("\n41\t65\tA\t1\t25.00%\n"), std::string::npos);
    EXPECT_NE(table.find("\n00\t0\t.\t0\t0.00%\n"), std::string::npos);
    // All zero: 0.00 everywhere, no division by zero.
    file_bcount_table zero{};
    b = file_bcount_table_text(&zero);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(std::string(b->data).find("\n7E\t126\t~\t0\t0.00%\n"), std::string::npos);
    str_buf_free(b);

    file_bcount_table t{};
    double pct[259];
    ASSERT_EQ(file_bcount_text_stats(counts.c_str(), &t, pct), 0);
    EXPECT_EQ(t.total, 4u);
    EXPECT_DOUBLE_EQ(pct[10], 75.0);
    EXPECT_DOUBLE_EQ(pct[256], 0.0);
    EXPECT_DOUBLE_EQ(pct[257], 75.0);
    EXPECT_DOUBLE_EQ(pct[258], 75.0);
    EXPECT_EQ(file_bcount_text_stats(short_text.c_str(), &t, pct), -1);
}

// A slow read outlives the time-out: -40 in both modes; later ranges are
// refused at once, and close and a new open run clean.
TEST(file_bcount, time_outs_fail_cleanly)
{
    slow_file sf;
    sf.data = random_bytes(200000, 2);
    for (uint8_t pool : {0, 1}) {
        SCOPED_TRACE(pool ? "pool" : "thread");
        sf.sleep_ms = 10;
        sf.reads = 0;
        file_bcount_param p{};
        p.handle = &sf;
        p.pread = slow_read;
        p.vperror = slow_error;
        p.block_size = 4096;
        p.use_pool = pool;
        p.timeout_ms = 100;
        errp e{};
        file_bcount *c = file_bcount_open(&p, &e);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(file_bcount_cal_thread_pool(c, 0, 200000), -1);
        EXPECT_EQ(e.code, VERR_TIMEOUT);
        const int reads = sf.reads;
        EXPECT_LT(reads, 200);
        sf.sleep_ms = 0;
        EXPECT_EQ(file_bcount_cal_thread_pool(c, 0, 4096), -1);
        EXPECT_EQ(e.code, VERR_INVALID_STATE);
        EXPECT_EQ(sf.reads, reads);
        char buf[FILE_BCOUNT_TEXT_MAX];
        EXPECT_EQ(file_bcount_get_text(c, buf, sizeof buf), 0);
        file_bcount_close(c);
        p.timeout_ms = 0;
        c = file_bcount_open(&p, &e);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(file_bcount_cal_thread_pool(c, 0, 200000), 0) << e.msg;
        file_bcount_close(c);
    }
}

// A failing read: the caller's error copier fills the record; the counts
// keep what was counted before.
TEST(file_bcount, read_errors)
{
    temp_dir dir;
    write_file(dir.file("d"), random_bytes(10000, 3));
    os_file *wo = os_file_open(dir.file("d").c_str(), PL_OF_WO);
    ASSERT_NE(wo, nullptr);
    file_bcount_param p{};
    p.handle = wo;
    errp e{};
    file_bcount *c = file_bcount_open(&p, &e);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(file_bcount_cal_thread_pool(c, 0, 100), -1);
    EXPECT_NE(e.code, 0);
    EXPECT_NE(e.code, VERR_EOF);
    file_bcount_close(c);
    os_file_close(wo);

    file_bcount_param q{};
    q.pread = [](void *, void *, uint32_t, int64_t) -> int32_t { return -1; };
    EXPECT_EQ(file_bcount_open(&q, &e), nullptr); // no error copier
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    q.vperror = slow_error;
    c = file_bcount_open(&q, &e);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(file_bcount_cal_thread_pool(c, 0, 100), -1);
    EXPECT_EQ(e.code, VERR_IO_ERROR);
    EXPECT_STREQ(e.msg, "slow_file failed");
    file_bcount_close(c);
}
