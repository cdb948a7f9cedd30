#include "libpal/vfile/yxfile_comm.h"

#include "libpal/memory/mem_buf.h"
#include "yxfile_peer.h"

using namespace yxfile_test;

namespace
{

class drivers : public layers
{
  protected:
    temp_dir dir;
};

TEST_F(drivers, table_holds_ids_0_to_5)
{
    EXPECT_EQ(yxfile_get_drv(0), yxfile_default_drv());
    EXPECT_EQ(yxfile_get_drv(1), &yxfile_str_drv);
    EXPECT_EQ(yxfile_get_drv(2), &yxfile_stdio_drv);
    EXPECT_EQ(yxfile_get_drv(3), &yxfile_membuf_drv);
    EXPECT_EQ(yxfile_get_drv(4), &yxfile_cmd_drv);
    EXPECT_EQ(yxfile_get_drv(5), &yxfile_fd_drv);
    EXPECT_EQ(yxfile_get_drv(6), nullptr);
    EXPECT_EQ(yxfile_get_drv(-1), nullptr);
    EXPECT_TRUE(yxfile_default_is_local());
    rec_file r;
    yxfile_drv other = rec_drv(&r);
    yxfile_set_default_drv(&other);
    EXPECT_FALSE(yxfile_default_is_local());
    EXPECT_EQ(yxfile_get_drv(0), yxfile_local_drv()); // the table keeps its record
    // path opens now go through it, with the whole text
    yxfile *f = yxfopen("some/name?k=v", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(r.opened, "some/name?k=v");
    yxfclose(f);
    yxfile_set_default_drv(nullptr);
    EXPECT_TRUE(yxfile_default_is_local());
}

TEST_F(drivers, text_string)
{
    const char text[] = "abcde";
    yxfile *f = yxfopen_str(text);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxfile_size(f), 5);
    EXPECT_EQ(drain(f), "abcde");
    EXPECT_EQ(yxeof(f), 1);
    EXPECT_EQ(yxseek(f, 2, SEEK_SET), 0);
    EXPECT_EQ(drain(f), "cde");
    EXPECT_EQ(yxseek(f, 10, SEEK_SET), 0); // past the end reads nothing
    EXPECT_EQ(yxfgetc(f), -1);
    EXPECT_EQ(yxseek(f, -1, SEEK_SET), -1);
    EXPECT_EQ(yxseek(f, -2, SEEK_END), 0);
    EXPECT_EQ(drain(f), "de");
    EXPECT_EQ(yxfputc('x', f), -1); // read-only
    yxfclose(f);
    f = yxfopen_str("");
    EXPECT_EQ(yxfile_size(f), 0);
    EXPECT_EQ(yxfgetc(f), -1);
    yxfclose(f);
}

TEST_F(drivers, memory_buffer)
{
    yxfile *f = yxfopen_membuf();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxfputs("abc", f), 0);
    EXPECT_EQ(yxseek(f, 10, SEEK_SET), 0);
    EXPECT_EQ(yxfputc('z', f), 'z');
    EXPECT_EQ(yxfflush(f), 0);
    EXPECT_EQ(yxfile_size(f), 11);
    auto *rec = static_cast<yxfile_membuf_rec *>(f->handle);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(rec->mb->data), rec->mb->len),
              std::string("abc\0\0\0\0\0\0\0z", 11));
    EXPECT_EQ(rec->mb->data[11], 0);
    EXPECT_EQ(yxfgetc(f), -1); // no read operation
    errno = 0;
    EXPECT_EQ(yxseek(f, -20, SEEK_CUR), -1);
    EXPECT_EQ(errno, eno_of(VERR_INVALID_PARAMETER));
    EXPECT_EQ(yxseek(f, 0, 7), -1);
    yxfclose(f);
    errno = 0;
    EXPECT_EQ(yxfopen_idx(YXFILE_DRV_MEMBUF, "", "r"), nullptr);
    EXPECT_EQ(errno, eno_of(VERR_ACCESS_DENIED));
    f = yxfopen_idx(YXFILE_DRV_MEMBUF, "", "a");
    ASSERT_NE(f, nullptr);
    yxfputs("x", f);
    EXPECT_EQ(yxfclose(f), 0);
}

TEST_F(drivers, command_output)
{
    yxfile *f = yxpopen("printf ok", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxfile_size(f), 2);
    EXPECT_EQ(yxfputs("no", f), -1);
    EXPECT_EQ(yxerror(f), 1);
    EXPECT_EQ(drain(f), "ok");
    EXPECT_EQ(yxseek(f, 1, SEEK_SET), 0);
    EXPECT_EQ(drain(f), "k");
    EXPECT_EQ(yxfclose(f), 0);
    // much standard error before the output does not block the open
    f = yxpopen("head -c 204800 /dev/zero | tr '\\0' e >&2; printf ok", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(drain(f), "ok");
    yxfclose(f);
    f = yxpopen("true", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(yxfile_size(f), 0);
    EXPECT_EQ(yxfgetc(f), -1);
    yxfclose(f);
}

TEST_F(drivers, raw_descriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    close(fds[1]);
    yxfile *f = yxdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_EQ(yxfread(buf, 1, sizeof buf, f), 5u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(yxfclose(f), 0);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1); // owned: closed with the stream

    std::string p = dir.file("raw");
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    f = yxdopen(fd, "w+b");
    yxfputs("0123456789", f);
    EXPECT_EQ(yxseek(f, 4, SEEK_SET), 0);
    EXPECT_EQ(yxfgetc(f), '4');
    EXPECT_EQ(yxfile_size(f), 10);
    yxfclose(f);
}

// The libc temporary file works with 64-bit positions.
TEST_F(drivers, temporary_file_beyond_4_gib)
{
    yxfile *f = yxtmpfile();
    ASSERT_NE(f, nullptr);
    const int64_t at = 5LL << 30;
    ASSERT_EQ(yxseek(f, at, SEEK_SET), 0);
    EXPECT_EQ(yxfputs("far away", f), 0);
    EXPECT_EQ(yxtell(f), at + 8);
    EXPECT_EQ(yxfile_size(f), at + 8);
    ASSERT_EQ(yxseek(f, at + 4, SEEK_SET), 0);
    char buf[8] = {};
    EXPECT_EQ(yxfread(buf, 1, 4, f), 4u);
    EXPECT_STREQ(buf, "away");
    ASSERT_EQ(yxseek(f, 100, SEEK_SET), 0);
    EXPECT_EQ(yxfgetc(f), 0);
    EXPECT_EQ(yxfclose(f), 0);
}

TEST_F(drivers, temporary_file_interleaves_reads_and_writes)
{
    yxfile *f = yxtmpfile();
    yxfputs("abcdef", f);
    yxrewind(f);
    EXPECT_EQ(yxfgetc(f), 'a');
    EXPECT_EQ(yxseek(f, 0, SEEK_CUR), 0);
    yxfputs("XY", f);
    yxrewind(f);
    EXPECT_EQ(drain(f), "aXYdef");
    yxfclose(f);
}

} // namespace
