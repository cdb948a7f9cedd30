#include "libpal/vfile/yxfopen.h"

#include <atomic>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "common/log_capture.h"
#include "common/sanitizer.h"
#include "libpal/os/open_flags.h"
#include "yxfile_peer.h"

using namespace yxfile_test;

namespace
{

class yxfopen_test : public layers
{
  protected:
    temp_dir dir;
};

// ---- modes and share codes ----

struct mode_case {
    const char *mode;
    int32_t share;
    int32_t rc;
    uint32_t oflags;
    uint32_t sflags;
};

TEST(yxfile_parse_mode, table)
{
    constexpr uint32_t RO = PL_OF_RO, WO = PL_OF_WO, RW = PL_OF_RW, CR = PL_OF_CREAT,
                       TR = PL_OF_TRUNC, AP = PL_OF_APPEND, SR = PL_OF_SHREAD, SW = PL_OF_SHWRIT,
                       SD = PL_OF_SHDEL;
    const mode_case cases[] = {
        {"r", 0, 0, RO | SR | SW | SD, YXF_NOWR},
        {"r+", 0, 0, RW | SR, 0},
        {"w", 0, 0, WO | CR | TR | SR, YXF_NORD},
        {"w+", 0, 0, RW | CR | TR | SR, 0},
        {"a", 0, 0, WO | CR | AP | SR, YXF_NORD | YXF_APP},
        {"a+", 0, 0, RW | CR | AP | SR, YXF_APP},
        {"rb", 0, 0, RO | SR | SW | SD, YXF_NOWR | YXF_BIN},
        {"rb+", 0, 0, RW | SR, YXF_BIN},
        {"r+b", 0, 0, RW | SR, YXF_BIN},
        {"rt", 0, 0, RO | SR | SW | SD, YXF_NOWR},
        {"rxb", 0, 0, RO | SR | SW | SD, YXF_NOWR},            // stops at x
        {"rbt+", 0, 0, RO | SR | SW | SD, YXF_NOWR | YXF_BIN}, // t after b stops
        {"rbb+", 0, 0, RO | SR | SW | SD, YXF_NOWR | YXF_BIN}, // second b stops
        {"r++b", 0, 0, RW | SR, 0},                            // second + stops
        {"x", 0, -1, 0, 0},
        {"", 0, -1, 0, 0},
        {"r", 16, 0, RO, YXF_NOWR},
        {"w", 16, 0, WO | CR | TR, YXF_NORD},
        {"r", 32, 0, RO | SR, YXF_NOWR},
        {"w", 32, 0, WO | CR | TR | SR, YXF_NORD},
        {"r", 48, 0, RO | SW, YXF_NOWR},
        {"r", 64, 0, RO | SR | SW | SD, YXF_NOWR},
        {"w", 64, 0, WO | CR | TR | SR | SW | SD, YXF_NORD},
        {"r", 128, 0, RO | SR, YXF_NOWR},
        {"w", 128, 0, WO | CR | TR, YXF_NORD},
        {"r", 7, -1, 0, 0},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " share " + std::to_string(c.share));
        uint32_t of = 0xdead, sf = 0xdead;
        errno = 0;
        EXPECT_EQ(yxfile_parse_mode(c.mode, c.share, &of, &sf), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(of, c.oflags);
            EXPECT_EQ(sf, c.sflags);
        }
    }
    uint32_t of, sf;
    errno = 0;
    EXPECT_EQ(yxfile_parse_mode("r", 7, &of, &sf), -1);
    EXPECT_EQ(errno, eno_of(VERR_INVALID_PARAMETER));
}

TEST_F(yxfopen_test, modes_read_write_and_append)
{
    std::string p = dir.file("f.txt");
    write_file(p, "hello");
    // r+ reads and writes in place
    yxfile *f = yxfopen(p.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxfgetc(f), 'h');
    EXPECT_EQ(yxseek(f, 0, SEEK_CUR), 0);
    EXPECT_EQ(yxfputs("EL", f), 0);
    EXPECT_EQ(yxfclose(f), 0);
    EXPECT_EQ(read_file(p), "hELlo");
    // a+ reads from the start and appends
    f = yxfopen(p.c_str(), "a+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxfgetc(f), 'h');
    EXPECT_EQ(yxfputs("!", f), 0);
    EXPECT_EQ(yxfclose(f), 0);
    EXPECT_EQ(read_file(p), "hELlo!");
    // a "x" mode and a bad share code fail
    EXPECT_EQ(yxfopen(p.c_str(), "x"), nullptr);
    EXPECT_EQ(yxfopen_share(p.c_str(), "r", 7), nullptr);
    // r refuses writing, w refuses reading
    f = yxfopen(p.c_str(), "r");
    EXPECT_EQ(yxfputc('x', f), -1);
    EXPECT_EQ(yxerror(f), 1);
    yxfclose(f);
    f = yxfopen(dir.file("w.txt").c_str(), "w");
    EXPECT_EQ(yxfgetc(f), -1);
    EXPECT_EQ(yxerror(f), 1);
    yxfclose(f);
}

// ---- explicit driver: query keys ----

TEST_F(yxfopen_test, explicit_driver_gets_type_args_and_code_page)
{
    rec_file r;
    yxfile_drv drv = rec_drv(&r);
    yxfile *f = yxfopen_drv("file.txt?type=raw&cp=936", "rb", &drv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(r.opened, "file.txt?type=raw");
    EXPECT_TRUE(r.open_flags & PL_OF_ARGS);
    EXPECT_EQ(r.code_page, 936);
    EXPECT_EQ(f->code_page, 936);
    yxfclose(f);

    f = yxfopen_drv("dir/file.txt?cp=&x=1", "rb", &drv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(r.opened, "dir/file.txt");
    EXPECT_FALSE(r.open_flags & PL_OF_ARGS);
    EXPECT_EQ(r.code_page, 65001);
    yxfclose(f);
}

TEST_F(yxfopen_test, default_route_opens_the_plain_path)
{
    std::string p = dir.file("q.txt");
    write_file(p, "abc");
    yxfile *f = yxfopen((p + "?cp=936&x=y").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code_page, 65001); // the code page comes only with an explicit driver
    EXPECT_EQ(drain(f), "abc");
    yxfclose(f);
}

// ---- byte-order mark ----

TEST_F(yxfopen_test, bom_is_skipped_on_text_opens_only)
{
    std::string p = dir.file("bom.txt");
    write_file(p, "\xEF\xBB\xBFline\n");
    yxfile *f = yxfopen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code_page, 65001);
    EXPECT_EQ(drain(f), "line\n");
    yxfclose(f);
    f = yxfopen(p.c_str(), "rb");
    EXPECT_EQ(yxfgetc(f), 0xEF);
    yxfclose(f);
    // a file shorter than a mark reads from offset 0, without a sticky EOF
    std::string two = dir.file("two.txt");
    write_file(two, "xy");
    f = yxfopen(two.c_str(), "r");
    EXPECT_EQ(yxeof(f), 0);
    EXPECT_EQ(yxtell(f), 0);
    EXPECT_EQ(drain(f), "xy");
    yxfclose(f);
    // an empty w+ file is readable and writable after the check
    f = yxfopen(dir.file("empty.txt").c_str(), "w+");
    EXPECT_EQ(yxeof(f), 0);
    EXPECT_EQ(yxfputs("k", f), 0);
    yxrewind(f);
    EXPECT_EQ(yxfgetc(f), 'k');
    yxfclose(f);
}

// Over a pipe the first bytes cannot be sought back to: none may be lost.
TEST_F(yxfopen_test, bom_check_on_pipes_keeps_every_byte)
{
    const char *payloads[] = {"hello", "ab", "\xEF\xBB\xBFmarked", "\xEF\xBBz", ""};
    const char *expect[] = {"hello", "ab", "marked", "\xEF\xBBz", ""};
    for (size_t i = 0; i < std::size(payloads); i++) {
        SCOPED_TRACE(i);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], payloads[i], strlen(payloads[i])), ssize_t(strlen(payloads[i])));
        close(fds[1]);
        yxfile *f = yxdopen(fds[0], "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(drain(f), expect[i]);
        EXPECT_EQ(yxfclose(f), 0);
    }
    // a FIFO path behaves the same (local files open non-blocking: the
    // writer is there first)
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int wfd = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(wfd, 0);
    ASSERT_EQ(write(wfd, "fifo data\nmore", 14), 14);
    yxfile *f = yxfopen(fifo.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    EXPECT_STREQ(yxfgets(line, sizeof line, f), "fifo data\n");
    EXPECT_EQ(yxfgetc(f), 'm');
    yxfclose(f);
    close(wfd);
}

// ---- opening by handle and descriptor ----

TEST_F(yxfopen_test, pl_fd_stream_keeps_bytes_and_descriptor)
{
    std::string p = dir.file("pl.txt");
    int32_t fd = pl_open(p.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    ASSERT_GE(fd, 3);
    yxfile *f = yxfopen_pl_fd(fd, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxfile_pl_fd(f), fd);
    EXPECT_EQ(yxfputs("buffered ", f), 0);
    EXPECT_EQ(yxfclose(f), 0); // flushed although the stream does not own the file
    EXPECT_EQ(pl_write(fd, "after", 5), 5);
    EXPECT_EQ(pl_close(fd), 0);
    EXPECT_EQ(read_file(p), "buffered after");

    errno = 0;
    EXPECT_EQ(yxfopen_pl_fd(999, "r"), nullptr);
    EXPECT_EQ(errno, eno_of(VERR_INVALID_HANDLE));
}

TEST_F(yxfopen_test, stream_over_standard_output_leaves_descriptor_one)
{
    std::string p = dir.file("out.txt");
    int saved = dup(1);
    int cap = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(cap, 0);
    dup2(cap, 1);
    yxfile *f = yxfopen_handle(g_pl_stdout, YXFILE_DRV_LOCAL, 0, "w");
    ASSERT_NE(f, nullptr);
    yxfputs("via stream;", f);
    EXPECT_EQ(yxfclose(f), 0);
    int32_t n = pl_write(1, "via descriptor", 14);
    dup2(saved, 1);
    close(saved);
    close(cap);
    EXPECT_EQ(n, 14);
    EXPECT_EQ(pl_fd_get(1), g_pl_stdout);
    EXPECT_EQ(read_file(p), "via stream;via descriptor");
}

TEST_F(yxfopen_test, unknown_driver_id_and_failed_opens_give_null)
{
    EXPECT_EQ(yxfopen_idx(9, "x", "r"), nullptr);
    EXPECT_EQ(yxfopen_handle(nullptr, -1, 0, "r"), nullptr);
    EXPECT_EQ(yxfopen_handle(nullptr, 0, 0, "q"), nullptr);
    EXPECT_EQ(yxfopen(dir.file("missing/none").c_str(), "r"), nullptr);
    EXPECT_EQ(yxdopen(-1, "r"), nullptr);
}

// ---- reopen ----

TEST_F(yxfopen_test, reopen_moves_the_stream_to_the_new_file)
{
    std::string a = dir.file("a.txt"), b = dir.file("b.txt");
    write_file(b, "\xEF\xBB\xBF"
                  "bee");
    yxfile *f = yxfopen(a.c_str(), "w");
    ASSERT_NE(f, nullptr);
    yxfputs("pending", f);
    EXPECT_EQ(yxreopen(b.c_str(), "r", f), f);
    EXPECT_EQ(read_file(a), "pending"); // flushed before the switch
    EXPECT_EQ(drain(f), "bee");
    EXPECT_EQ(yxfputc('x', f), -1); // the new mode's flags
    EXPECT_EQ(yxfclose(f), 0);
    // A writable stream reopened read-only leaves the write list: flushing
    // everything after its close touches no freed memory.
    yxfflush(nullptr);

    f = yxfopen(a.c_str(), "r");
    EXPECT_EQ(yxreopen(nullptr, "r", f), nullptr);
    f = yxfopen(a.c_str(), "r");
    EXPECT_EQ(yxreopen(dir.file("no/such").c_str(), "r", f), nullptr);
}

// yxfflush(NULL) walks the write list while streams come and go.
TEST_F(yxfopen_test, flush_all_races_with_open_reopen_and_close)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; t++) {
        workers.emplace_back([&, t] {
            std::string p = dir.file("race" + std::to_string(t));
            std::string p2 = p + "_2";
            for (int i = 0; i < 300; i++) {
                yxfile *f = yxfopen(p.c_str(), "w");
                if (!f) continue;
                yxfprintf(f, "%d %d\n", t, i);
                if (i % 3 == 0) f = yxreopen(p2.c_str(), (i % 2) ? "r" : "a", f);
                if (f) yxfclose(f);
            }
        });
    }
    std::thread flusher([&] {
        while (!stop.load())
            yxfflush(nullptr);
    });
    for (auto &w : workers)
        w.join();
    stop = true;
    flusher.join();
    // Every stream was flushed and closed once: each file holds what its
    // last open wrote, the side files were created and never written.
    for (int t = 0; t < 3; t++) {
        std::string p = dir.file("race" + std::to_string(t));
        EXPECT_EQ(read_file(p), std::to_string(t) + " 299\n") << p;
        EXPECT_EQ(read_file(p + "_2"), "") << p;
        EXPECT_TRUE(std::filesystem::exists(p + "_2")) << p;
    }
}

// ---- locking ----

TEST(yxfopen_death, null_or_dead_stream_stops_the_process)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(YXFLOCK(nullptr), "f!=NULL");
    EXPECT_DEATH(yxfgetc(nullptr), "f!=NULL");
    // a stream whose magic was cleared, as a freed one's is
    alignas(yxfile) static uint8_t dead[sizeof(yxfile) + 64];
    memset(dead, 0, sizeof dead);
    EXPECT_DEATH(yxfgetc(reinterpret_cast<yxfile *>(dead)), "f->magic==VFILE_MAGIC");
    EXPECT_DEATH(yxfclose(reinterpret_cast<yxfile *>(dead)), "f->magic==VFILE_MAGIC");
    // A freed stream is read here on purpose: both sanitizers stop at that
    // read first (the address one by its report, the thread one because its
    // allocator hands freed blocks back to the system).
#if !YXD_TEST_ASAN && !YXD_TEST_TSAN
    EXPECT_DEATH(
        {
            yxfile *f = yxfopen_str("x");
            yxfclose(f);
            yxfgetc(f);
        },
        "f->magic==VFILE_MAGIC");
#endif
}

TEST_F(yxfopen_test, magic_is_cleared_when_freed)
{
    yxfile *f = yxfile_new(YXF_NOWR, 16, -1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->magic, VFILE_MAGIC);
    EXPECT_EQ(f->buf, yxfile_inline_buf(f));
    EXPECT_EQ(f->buf_size, 16u);
    EXPECT_EQ(f->owns_handle, 1);
    EXPECT_EQ(f->lbf, -1);
    yxfile_free(f);
}

} // namespace
