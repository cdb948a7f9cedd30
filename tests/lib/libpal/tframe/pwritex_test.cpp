#include "libpal/tframe/pwritex.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../hash/hash_peer.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"

using namespace hash_test;

namespace
{

// A target that records every write and keeps the bytes of the first few.
struct sink {
    std::vector<std::pair<int64_t, uint32_t>> writes;
    std::vector<std::vector<uint8_t>> kept;
    int32_t answer = -2; // -2: all of it; else this result
    uint64_t total = 0;
};

int32_t sink_write(void *h, const void *buf, uint32_t len, int64_t off)
{
    auto *s = static_cast<sink *>(h);
    s->writes.emplace_back(off, len);
    if (s->kept.size() < 4) {
        auto *b = static_cast<const uint8_t *>(buf);
        s->kept.emplace_back(b, b + len);
    }
    const int32_t n = s->answer == -2 ? int32_t(len) : s->answer;
    if (n > 0) s->total += uint32_t(n);
    return n;
}

void sink_error(void *, errp *e)
{
    ERRP_SET(e, VERR_IO_ERROR, "sink failed");
}

pwritex sink_writer(errp *e)
{
    pwritex p{};
    p.pwrite = sink_write;
    p.vperror = sink_error;
    p.err = e;
    return p;
}

} // namespace

TEST(pwritex, fills_temp_files_like_dev_zero_and_tr)
{
    temp_dir dir;
    const std::string path = dir.file("t");
    os_file *f = os_file_open(path.c_str(), PL_OF_RW | PL_OF_CREAT);
    ASSERT_NE(f, nullptr);
    errp e{};
    pwritex p{};
    p.err = &e;
    ASSERT_EQ(pwritex_init(&p, f, 0, 1u << 20), 0);
    EXPECT_EQ(pwritex_exec(&p, 2621440, 0), 2621440);
    EXPECT_EQ(run("head -c 2621440 /dev/zero | cmp - " + path + " && echo same"), "same\n");

    ASSERT_EQ(pwritex_init(&p, f, 0xAA, 65536), 0);
    EXPECT_EQ(pwritex_exec(&p, 300001, 0), 300001);
    run("head -c 300001 /dev/zero | tr '\\0' '\\252' > " + dir.file("ref"));
    EXPECT_EQ(run("head -c 300001 " + path + " | cmp - " + dir.file("ref") + " && echo same"),
              "same\n");
    EXPECT_EQ(pwritex_exec(&p, 0, 5), 0);
    pwritex_free(&p);
    os_file_close(f);

    // A handle that cannot be written: the errno's status code.
    os_file *ro = os_file_open(path.c_str(), PL_OF_RO);
    ASSERT_NE(ro, nullptr);
    ASSERT_EQ(pwritex_init(&p, ro, 1, 4096), 0);
    EXPECT_EQ(pwritex_exec(&p, 10, 0), -1);
    EXPECT_NE(e.code, 0);
    pwritex_free(&p);
    os_file_close(ro);
}

TEST(pwritex, chunks_fills_and_refusals)
{
    errp e{};
    sink s;
    pwritex p = sink_writer(&e);
    ASSERT_EQ(pwritex_init(&p, &s, 0, 1u << 20), 0);
    EXPECT_EQ(pwritex_exec(&p, 2621440, 1000), 2621440);
    ASSERT_EQ(s.writes.size(), 3u);
    EXPECT_EQ(s.writes[0], std::make_pair(int64_t(1000), 1u << 20));
    EXPECT_EQ(s.writes[2], std::make_pair(int64_t(1000 + (2 << 20)), 1u << 19));

    // Random data: every chunk fresh.
    s = sink{};
    ASSERT_EQ(pwritex_init(&p, &s, 256, 4096), 0);
    EXPECT_EQ(pwritex_exec(&p, 8192, 0), 8192);
    ASSERT_EQ(s.kept.size(), 2u);
    EXPECT_NE(s.kept[0], s.kept[1]);
    EXPECT_NE(s.kept[0], std::vector<uint8_t>(4096, 0));

    // Refusals leave the writer as it was.
    for (int32_t fill : {300, -1, 257}) {
        e = errp{};
        EXPECT_EQ(pwritex_init(&p, &s, fill, 4096), -1);
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    }
    EXPECT_EQ(pwritex_init(&p, &s, 1, 0), -1);
    EXPECT_EQ(pwritex_init(&p, &s, 1, PWRITEX_MAX_CHUNK + 1), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(p.fill, 256);
    EXPECT_EQ(p.chunk, 4096u);

    // A short write ends the range; an empty one too, instead of looping.
    s = sink{};
    ASSERT_EQ(pwritex_init(&p, &s, 7, 4096), 0);
    s.answer = 100;
    EXPECT_EQ(pwritex_exec(&p, 10000, 0), 100);
    s.answer = 0;
    EXPECT_EQ(pwritex_exec(&p, 10000, 0), 0);
    s.answer = -1;
    EXPECT_EQ(pwritex_exec(&p, 10000, 0), -1);
    EXPECT_EQ(e.code, VERR_IO_ERROR);
    EXPECT_EQ(pwritex_exec(&p, 10, -5), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    pwritex_free(&p);

    // Before any init: refused at once, nothing written.
    pwritex fresh = sink_writer(&e);
    s = sink{};
    fresh.handle = &s;
    EXPECT_EQ(pwritex_exec(&fresh, 1000, 0), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_TRUE(s.writes.empty());
    // A write procedure without an error copier is refused.
    pwritex bad{};
    bad.pwrite = sink_write;
    bad.err = &e;
    EXPECT_EQ(pwritex_init(&bad, &s, 0, 10), -1);
    EXPECT_EQ(pwritex_once(&bad, &s, 0, 10, 0), -1);
    EXPECT_TRUE(s.writes.empty());
}

TEST(pwritex, once_writes_bounded_pieces)
{
    errp e{};
    sink s;
    pwritex p = sink_writer(&e);
    // A buffer left with another fill: a one-shot write of 0xAA, then a
    // longer one, never writes the old bytes.
    ASSERT_EQ(pwritex_init(&p, &s, 0x11, 1000), 0);
    EXPECT_EQ(pwritex_once(&p, &s, 0xAA, 100, 0), 100);
    EXPECT_EQ(pwritex_once(&p, &s, 0xAA, 800, 0), 800);
    EXPECT_EQ(pwritex_once(&p, &s, 0xAA, 200000, 0), 200000);
    ASSERT_EQ(s.kept.size(), 3u);
    for (const auto &k : s.kept)
        EXPECT_EQ(k, std::vector<uint8_t>(k.size(), 0xAA));
    EXPECT_EQ(pwritex_once(&p, &s, 300, 10, 0), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(pwritex_once(&p, &s, 0, 0, 0), 0);
    pwritex_free(&p);

    // The longest one-shot write: 4 GiB - 1 in pieces of one bounded buffer.
    s = sink{};
    s.kept.resize(4); // keep no bytes
    pwritex big = sink_writer(&e);
    EXPECT_EQ(pwritex_once(&big, &s, 0, 0xFFFFFFFFu, 0), int64_t(0xFFFFFFFFu));
    EXPECT_EQ(s.total, 0xFFFFFFFFu);
    EXPECT_LE(big.chunk, PWRITEX_ONCE_CHUNK);
    uint32_t largest = 0;
    for (const auto &w : s.writes)
        largest = std::max(largest, w.second);
    EXPECT_LE(largest, PWRITEX_ONCE_CHUNK);
    // The same length through the chunked writer.
    s = sink{};
    s.kept.resize(4);
    ASSERT_EQ(pwritex_init(&big, &s, 0x55, 8u << 20), 0);
    EXPECT_EQ(pwritex_exec(&big, 0xFFFFFFFFu, 1), int64_t(0xFFFFFFFFu));
    pwritex_free(&big);
}
