#include "libpal/vfile/yxfread.h"

#include <cstdio>
#include <random>

#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "yxfile_peer.h"

using namespace yxfile_test;

namespace
{

class yxfread_test : public layers
{
  protected:
    temp_dir dir;

    yxfile *open_with(const std::string &data, const char *mode, const char *name = "f")
    {
        std::string p = dir.file(name);
        write_file(p, data);
        return yxfopen(p.c_str(), mode);
    }
};

// ---- reading ----

TEST_F(yxfread_test, text_stream_drops_cr_by_byte_and_folds_line_ends)
{
    yxfile *f = open_with("a\r\nb", "r");
    EXPECT_EQ(drain(f), "a\nb");
    yxfclose(f);
    f = open_with("a\r\nb", "r");
    char line[16];
    EXPECT_STREQ(yxfgets(line, sizeof line, f), "a\n");
    EXPECT_STREQ(yxfgets(line, sizeof line, f), "b");
    EXPECT_EQ(yxfgets(line, sizeof line, f), nullptr);
    EXPECT_EQ(yxeof(f), 1);
    yxfclose(f);
    // binary streams keep every CR for bytes, lines fold their ending
    f = open_with("x\ry\r\nz\r", "rb");
    EXPECT_STREQ(yxfgets(line, sizeof line, f), "x\ry\n");
    EXPECT_STREQ(yxfgets(line, sizeof line, f), "z");
    yxfclose(f);
    f = open_with("x\ry\r\n", "rb");
    EXPECT_EQ(drain(f), "x\ry\r\n");
    yxfclose(f);
}

TEST_F(yxfread_test, fgets_sizes_and_last_line)
{
    yxfile *f = open_with("ab\ncd", "rb");
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(yxfgets(buf, 0, f), nullptr);
    EXPECT_STREQ(yxfgets(buf, 1, f), "");
    EXPECT_STREQ(yxfgets(buf, 2, f), "a"); // nothing was taken by size 1
    EXPECT_STREQ(yxfgets(buf, 8, f), "b\n");
    EXPECT_EQ(yxeof(f), 0);
    EXPECT_STREQ(yxfgets(buf, 8, f), "cd");
    EXPECT_EQ(yxfgets(buf, 8, f), nullptr);
    EXPECT_EQ(yxeof(f), 1);
    yxfclose(f);
}

TEST_F(yxfread_test, nine_ungets_on_a_fresh_stream)
{
    for (const char *mode : {"rb", "r"}) {
        SCOPED_TRACE(mode);
        yxfile *f = open_with("tail", mode);
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(yxungetc('1' + i, f), '1' + i);
        EXPECT_EQ(drain(f), "987654321tail");
        EXPECT_EQ(yxungetc(-1, f), -1);
        EXPECT_EQ(yxungetc('e', f), 'e'); // clears the end of file
        EXPECT_EQ(yxeof(f), 0);
        EXPECT_EQ(yxfgetc(f), 'e');
        yxfclose(f);
    }
}

TEST_F(yxfread_test, tell_and_relative_seek_after_read_ahead)
{
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 7 + 3);
    yxfile *f = open_with(data, "rb");
    char buf[10];
    ASSERT_EQ(yxfread(buf, 1, 10, f), 10u);
    EXPECT_EQ(yxtell(f), 10);
    EXPECT_EQ(yxfgetc(f), uint8_t(data[10]));
    EXPECT_EQ(yxseek(f, -2, SEEK_CUR), 0);
    EXPECT_EQ(yxtell(f), 9);
    EXPECT_EQ(yxfgetc(f), uint8_t(data[9]));
    EXPECT_EQ(yxseek(f, -1, SEEK_END), 0);
    EXPECT_EQ(yxfgetc(f), uint8_t(data[999]));
    EXPECT_EQ(yxfgetc(f), -1);
    EXPECT_EQ(yxseek_set(f, 500), 0); // a seek clears the end of file
    EXPECT_EQ(yxeof(f), 0);
    int64_t pos = -1;
    EXPECT_EQ(yxgetpos(f, &pos), 0);
    EXPECT_EQ(pos, 500);
    yxfclose(f);
}

TEST_F(yxfread_test, block_reads)
{
    std::string data;
    for (int i = 0; i < 700000; i++)
        data += char('a' + i % 26);
    yxfile *f = open_with(data, "rb");
    std::string got(data.size(), '\0');
    EXPECT_EQ(yxfread(got.data(), 0, 5, f), 0u);
    EXPECT_EQ(yxfread(got.data(), 1, 3, f), 3u);
    EXPECT_EQ(yxfread(got.data() + 3, 1, 400000, f), 400000u); // larger than the window
    EXPECT_EQ(yxfread(got.data() + 400003, 7, 100000, f), 42856u);
    EXPECT_EQ(yxeof(f), 1);
    EXPECT_EQ(got.substr(0, 400003 + 42856 * 7), data.substr(0, 400003 + 42856 * 7));
    yxfclose(f);
    // text streams drop CR bytes, also across fills; compared with tr
    std::string crlf;
    for (int i = 0; i < 60000; i++)
        crlf += "line " + std::to_string(i) + (i % 5 ? "\r\n" : "\r\r\n");
    std::string p = dir.file("crlf");
    write_file(p, crlf);
    std::string expect = run("tr -d '\\r' < " + q(p));
    f = yxfopen(p.c_str(), "r");
    std::string text(crlf.size(), '\0');
    size_t n = yxfread(text.data(), 1, text.size(), f);
    text.resize(n);
    EXPECT_EQ(text, expect);
    EXPECT_EQ(yxfread(text.data(), 0, 1, f), 0u);
    yxfclose(f);
}

// Lines of many lengths, some longer than the caller's buffer and some
// across the 256 KiB window, read alike by yxfgets/fgets and
// yxgetline/getline.
TEST_F(yxfread_test, lines_match_glibc)
{
    std::mt19937 rng(7);
    std::string data;
    while (data.size() < 3 * 0x40000) {
        size_t len = rng() % 8 == 0 ? rng() % 70000 : rng() % 200;
        for (size_t i = 0; i < len; i++)
            data += char('!' + rng() % 90);
        data += '\n';
    }
    data += "last line without end";
    std::string p = dir.file("lines");
    write_file(p, data);
    for (int size : {2, 100, 4096}) {
        SCOPED_TRACE(size);
        FILE *c = fopen(p.c_str(), "rb");
        yxfile *f = yxfopen(p.c_str(), "rb");
        std::vector<char> a(size), b(size);
        for (;;) {
            char *x = fgets(a.data(), size, c);
            char *y = yxfgets(b.data(), size, f);
            ASSERT_EQ(x == nullptr, y == nullptr);
            if (!x) break;
            ASSERT_STREQ(x, y);
        }
        fclose(c);
        yxfclose(f);
    }
    FILE *c = fopen(p.c_str(), "rb");
    yxfile *f = yxfopen(p.c_str(), "rb");
    char *la = nullptr, *lb = nullptr;
    size_t ca = 0, cb = 0;
    for (;;) {
        ssize_t x = getline(&la, &ca, c);
        int64_t y = yxgetline(&lb, &cb, f);
        ASSERT_EQ(int64_t(x), y);
        if (x < 0) break;
        ASSERT_EQ(std::string(la, size_t(x)), std::string(lb, size_t(y)));
        ASSERT_LT(size_t(y), cb);
    }
    free(la);
    os_free(lb);
    fclose(c);
    yxfclose(f);
}

TEST_F(yxfread_test, getline_growth_and_text_rule)
{
    yxfile *f = open_with("ab\r\ncd", "r");
    char *line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(yxgetline(&line, &cap, f), 3);
    EXPECT_STREQ(line, "ab\n");
    EXPECT_EQ(cap, 64u); // 0 + 0/4 + 64
    EXPECT_EQ(yxgetline(&line, &cap, f), 2);
    EXPECT_STREQ(line, "cd");
    char *kept = line;
    EXPECT_EQ(yxgetline(&line, &cap, f), -1);
    EXPECT_EQ(line, kept);
    EXPECT_EQ(cap, 64u);
    os_free(line);
    yxfclose(f);
}

// GBK text read as UTF-8 line by line equals what iconv gives, also for a
// line whose UTF-8 form does not fit the caller's buffer.
TEST_F(yxfread_test, code_page_lines_match_iconv)
{
    std::string p = dir.file("gbk.ini");
    std::string py = "import sys\n"
                     "lines = ['[section]', 'name=\\u4e2d\\u6587\\u6d4b\\u8bd5',\n"
                     "         'plain ascii line', '\\u6c49' * 40 + 'x' * 3,\n"
                     "         'mixed a\\u5b57b\\u7b26c', '']\n"
                     "open(sys.argv[1], 'wb').write('\\r\\n'.join(lines).encode('gbk') + "
                     "'tail\\u5c3e'.encode('gbk'))\n";
    std::string script = dir.file("mk.py");
    write_file(script, py);
    int st = 0;
    run("python3 " + q(script) + " " + q(p), &st);
    ASSERT_EQ(st, 0);
    std::string expect = run("iconv -f GBK -t UTF-8 " + q(p) + " | sed 's/\\r$//'");
    ASSERT_FALSE(expect.empty());

    rec_file unused;
    (void)unused;
    yxfile *f = yxfopen_drv((p + "?cp=936").c_str(), "r", yxfile_local_drv());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code_page, 936);
    char buf[64];
    std::string got;
    int pieces = 0;
    while (char *s = yxfgets_to_utf8(buf, sizeof buf, f)) {
        ASSERT_GT(strlen(s), 0u);
        ASSERT_LT(strlen(s), sizeof buf);
        got += s;
        pieces++;
    }
    EXPECT_EQ(got, expect);
    EXPECT_EQ(pieces, 7); // six lines, the long one in two pieces
    yxfclose(f);

    // not even one character fits: ERANGE, nothing lost
    f = yxfopen_drv((p + "?cp=936").c_str(), "r", yxfile_local_drv());
    char small[64];
    ASSERT_STREQ(yxfgets_to_utf8(small, sizeof small, f), "[section]\n");
    ASSERT_STREQ(yxfgets_to_utf8(small, 6, f), "name=");
    errno = 0;
    EXPECT_EQ(yxfgets_to_utf8(small, 3, f), nullptr);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(yxfgets_to_utf8(small, 4, f), "\xE4\xB8\xAD");
    yxfclose(f);

    // bytes that are not GBK fail with a log line
    std::string bad = dir.file("bad.txt");
    write_file(bad, "ok\n\x81\x20zz\n");
    f = yxfopen_drv((bad + "?cp=936").c_str(), "r", yxfile_local_drv());
    log_capture cap;
    EXPECT_STREQ(yxfgets_to_utf8(small, sizeof small, f), "ok\n");
    EXPECT_EQ(yxfgets_to_utf8(small, sizeof small, f), nullptr);
    EXPECT_TRUE(cap.contains("str_iconv_to_utf8 failed"));
    yxfclose(f);
    // UTF-8 streams read as yxfgets does
    f = open_with("u\xC3\xA9\r\n", "r");
    EXPECT_STREQ(yxfgets_to_utf8(small, sizeof small, f), "u\xC3\xA9\n");
    yxfclose(f);
}

// A fill whose read into the buffer fails still delivers the bytes that
// already reached the caller.
TEST_F(yxfread_test, failed_second_read_keeps_the_first_piece)
{
    rec_file r;
    r.data = std::string(100, 'd');
    r.fail_reads_from = 2;
    yxfile_drv drv;
    yxfile *f = rec_stream(&r, &drv, "rb");
    char buf[64];
    EXPECT_EQ(yxfread(buf, 1, sizeof buf, f), sizeof buf - 1);
    EXPECT_EQ(yxerror(f), 1);
    EXPECT_EQ(std::string(buf, sizeof buf - 1), std::string(63, 'd'));
    yxfclose(f);
}

// ---- writing ----

TEST_F(yxfread_test, line_buffering_hands_whole_lines_to_the_driver)
{
    rec_file r;
    yxfile_drv drv;
    yxfile *f = rec_stream(&r, &drv, "wb");
    ASSERT_EQ(yxsetlinebuf(f), 0);
    EXPECT_EQ(f->lbf, '\n');
    EXPECT_EQ(yxwrite("x\ny", 1, 3, f), 3u);
    ASSERT_EQ(r.writes.size(), 1u);
    EXPECT_EQ(r.writes[0], "x\n");
    EXPECT_EQ(yxfputc('\n', f), '\n');
    ASSERT_EQ(r.writes.size(), 3u); // the pending y, then the LF
    EXPECT_EQ(r.data, "x\ny\n");
    // type 3 is refused and leaves line buffering off
    EXPECT_EQ(yxsetvbuf(f, nullptr, 3, 0), -1);
    EXPECT_EQ(f->lbf, -1);
    yxfputs("a\nb", f);
    EXPECT_EQ(r.writes.size(), 3u);
    yxfclose(f);
    EXPECT_EQ(r.data, "x\ny\na\nb");
}

TEST_F(yxfread_test, large_write_goes_as_two_pieces_without_copy)
{
    rec_file r;
    yxfile_drv drv;
    yxfile *f = rec_stream(&r, &drv, "wb");
    yxfputs("head", f);
    std::string big(0x50000, 'B');
    EXPECT_EQ(yxwrite(big.data(), 1, big.size(), f), big.size());
    ASSERT_EQ(r.writes.size(), 2u);
    EXPECT_EQ(r.writes[0], "head");
    EXPECT_EQ(r.write_ptrs[1], big.data());
    // short driver writes are resumed until everything is out
    r.max_write = 1000;
    std::string more(5000, 'm');
    EXPECT_EQ(yxwrite(more.data(), 1, more.size(), f), more.size());
    yxfclose(f);
    EXPECT_EQ(r.data, "head" + big + more);
}

TEST_F(yxfread_test, failing_and_stalled_drivers)
{
    rec_file r;
    yxfile_drv drv;
    yxfile *f = rec_stream(&r, &drv, "wb");
    yxfputs("lost", f);
    r.fail_writes = true;
    EXPECT_EQ(yxfflush(f), -1);
    EXPECT_EQ(yxerror(f), 1);
    r.fail_writes = false;
    yxclearerr(f);
    yxfputs("kept", f); // the stream stays usable; the failed bytes are gone
    EXPECT_EQ(yxfflush(f), 0);
    EXPECT_EQ(r.data, "kept");
    r.zero_writes = true; // a driver that takes nothing ends the write
    yxfputs("stall", f);
    EXPECT_EQ(yxfflush(f), -1);
    EXPECT_EQ(yxerror(f), 1);
    r.zero_writes = false;
    yxfclose(f);
}

TEST_F(yxfread_test, printf_matches_fprintf)
{
    std::string a = dir.file("yx.txt"), b = dir.file("c.txt");
    yxfile *f = yxfopen(a.c_str(), "wb");
    FILE *c = fopen(b.c_str(), "wb");
    std::string long_text(5000, 'L');
    for (int i = 0; i < 2000; i++) {
        EXPECT_EQ(yxfprintf(f, "%d\t%s\t%08x\n", i, "name", unsigned(i * 2654435761u)),
                  fprintf(c, "%d\t%s\t%08x\n", i, "name", unsigned(i * 2654435761u)));
        yxfprintf(f, "%5.2f|%-6s|%lld|%c|%%\n", i / 3.0, "ab", (long long)i << 33, 'a' + i % 26);
        fprintf(c, "%5.2f|%-6s|%lld|%c|%%\n", i / 3.0, "ab", (long long)i << 33, 'a' + i % 26);
        if (i % 100 == 0) {
            EXPECT_EQ(yxfprintf(f, "%s%d\n", long_text.c_str(), i),
                      int(long_text.size()) + 2 + int(std::to_string(i).size()) - 1);
            fprintf(c, "%s%d\n", long_text.c_str(), i);
        }
    }
    EXPECT_EQ(yxfprintf(f, "%s", ""), 0);
    yxfclose(f);
    fclose(c);
    int st = -1;
    run("cmp -s " + q(a) + " " + q(b), &st);
    EXPECT_EQ(st, 0);
}

// A full disk reaches the caller: through the flush of a buffered stream
// and through yxfprintf itself on an unbuffered one.
TEST_F(yxfread_test, full_device_reports_errors)
{
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    yxfile *f = yxdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxfprintf(f, "%s\n", "buffered"), 9);
    EXPECT_EQ(yxfflush(f), -1);
    EXPECT_EQ(yxerror(f), 1);
    yxfclose(f);

    fd = open("/dev/full", O_WRONLY);
    f = yxdopen(fd, "w");
    ASSERT_EQ(yxsetvbuf(f, nullptr, 2, 0), 0);
    EXPECT_EQ(f->buf_size, 0u);
    EXPECT_EQ(yxfprintf(f, "%s\n", "unbuffered"), -1);
    EXPECT_EQ(yxerror(f), 1);
    EXPECT_EQ(yxfputs("x", f), -1);
    EXPECT_EQ(yxfputc('x', f), -1);
    yxfclose(f);
}

TEST_F(yxfread_test, user_buffer_and_unbuffered_streams)
{
    rec_file r;
    yxfile_drv drv;
    yxfile *f = rec_stream(&r, &drv, "w+b");
    std::vector<uint8_t> mine(8 + 4);
    ASSERT_EQ(yxsetvbuf(f, mine.data(), 0, mine.size()), 0);
    EXPECT_EQ(f->buf, mine.data() + 8);
    EXPECT_EQ(f->buf_size, 4u);
    yxfputs("abc", f);
    EXPECT_TRUE(r.writes.empty());
    yxfputs("de", f); // beyond the 4 bytes: out at once
    EXPECT_EQ(r.data, "abcde");
    yxrewind(f);
    EXPECT_EQ(drain(f), "abcde");
    yxfclose(f);
    EXPECT_EQ(yxsetbuffer(yxf_stderr, nullptr, 0), 0);
    EXPECT_EQ(yxf_stderr->buf_size, 0u);
}

// Switching between reading and writing, and seeks that the driver refuses.
TEST_F(yxfread_test, read_write_switch_and_failed_seeks)
{
    yxfile *f = open_with("0123456789", "r+b");
    EXPECT_EQ(yxfgetc(f), '0');
    EXPECT_EQ(yxfflush(f), 0); // gives the read-ahead back
    EXPECT_EQ(yxfputs("AB", f), 0);
    EXPECT_EQ(yxtell(f), 3);
    EXPECT_EQ(yxfgetc(f), '3');
    yxfclose(f);
    EXPECT_EQ(read_file(dir.file("f")), "0AB3456789");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "pipe bytes", 10), 10);
    close(fds[1]);
    f = yxdopen(fds[0], "rb");
    EXPECT_EQ(yxfgetc(f), 'p');
    EXPECT_EQ(yxseek(f, 0, SEEK_SET), -1); // a pipe cannot seek: nothing lost
    EXPECT_EQ(yxfflush(f), 0);
    EXPECT_EQ(yxtell(f), -1);
    EXPECT_EQ(drain(f), "ipe bytes");
    yxfclose(f);
}

TEST_F(yxfread_test, flush_std_reaches_output_and_error)
{
    std::string out = dir.file("1"), err = dir.file("2");
    yxfclose(yxf_stderr);
    yxfile_init_std_env(); // re-created: fully buffered
    ASSERT_NE(yxf_stderr, nullptr);
    EXPECT_GT(yxf_stderr->buf_size, 0u);
    fflush(stdout);
    fflush(stderr);
    int s1 = dup(1), s2 = dup(2);
    int c1 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int c2 = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(c1, 1);
    dup2(c2, 2);
    yxprintf("out");
    yxfprintf(yxf_stderr, "err");
    printf("+libc");
    EXPECT_EQ(read_file(out), "");
    pl_flush_std();
    std::string got_out = read_file(out), got_err = read_file(err);
    dup2(s1, 1);
    dup2(s2, 2);
    for (int fd : {s1, s2, c1, c2})
        close(fd);
    EXPECT_EQ(got_out, "out+libc");
    EXPECT_EQ(got_err, "err");
    restart_layers();
}

TEST_F(yxfread_test, descriptor_accessors)
{
    std::string p = dir.file("acc");
    yxfile *f = yxfopen(p.c_str(), "w");
    int fd = yxfileno(f);
    EXPECT_GT(fd, 2);
    struct stat a, b;
    ASSERT_EQ(fstat(fd, &a), 0);
    ASSERT_EQ(stat(p.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(yxfile_pl_fd(f), -1); // not a platform descriptor
    yxfclose(f);
    int raw = open(p.c_str(), O_RDONLY);
    f = yxdopen(raw, "rb");
    EXPECT_EQ(yxfileno(f), raw);
    yxfclose(f);
    f = yxfopen_str("text");
    EXPECT_EQ(yxfileno(f), -1);
    yxfclose(f);
    EXPECT_EQ(yxfileno(yxf_stdout), 1);
    EXPECT_EQ(yxfile_pl_fd(yxf_stdout), 1);
}

} // namespace
