#include "libpal/os/pl_file.h"

#include <atomic>
#include <thread>

#include "common/log_capture.h"
#include "libpal/os/os_file_builtin.h"
#include "lib/libpal/vfile/yxfile_peer.h"

using namespace yxfile_test;

namespace
{

// Each test leaves descriptors 0, 1 and 2 as a fresh start has them.
class pl_file_test : public layers
{
  protected:
    void TearDown() override { restart_layers(); }
    temp_dir dir;
};

// Descriptor 1 of the process goes into a file while alive.
class capture_fd1
{
  public:
    explicit capture_fd1(const std::string &path)
    {
        fflush(stdout);
        saved_ = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~capture_fd1()
    {
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_;
};

void *pipe_handle(int fd)
{
    return reinterpret_cast<void *>(intptr_t(fd) + 1);
}

std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    return out;
}

TEST_F(pl_file_test, standard_descriptors_after_init)
{
    EXPECT_EQ(pl_fd_get(0), g_pl_stdin);
    EXPECT_EQ(pl_fd_get(1), g_pl_stdout);
    EXPECT_EQ(pl_fd_get(2), g_pl_stderr);
    EXPECT_TRUE(pl_fd_is_std(1, g_pl_stdout));
    EXPECT_FALSE(pl_fd_is_std(2, g_pl_stdout));
    EXPECT_FALSE(pl_fd_is_std(3, g_pl_stdout));
    EXPECT_EQ(pl_fd_find(g_pl_stderr), 2);
    std::string p = dir.file("out");
    {
        capture_fd1 cap(p);
        EXPECT_EQ(pl_write(1, "to fd 1", 7), 7);
    }
    EXPECT_EQ(read_file(p), "to fd 1");
    errno = 0;
    EXPECT_EQ(pl_fd_get(77), nullptr);
    EXPECT_EQ(errno, eno_of(VERR_INVALID_HANDLE));
    EXPECT_EQ(pl_read(77, nullptr, 0), -1);
    EXPECT_EQ(pl_lseek(-1, 0, 0), -1);
    EXPECT_EQ(pl_close(-1), -1);
    EXPECT_EQ(pl_close(999), -1);
}

TEST_F(pl_file_test, open_read_write_seek_close)
{
    std::string p = dir.file("f");
    int32_t fd = pl_open(p.c_str(), OS_O_RDWR | OS_O_CREAT);
    ASSERT_EQ(fd, 3);
    EXPECT_EQ(pl_write(fd, "abcdef", 6), 6);
    EXPECT_EQ(pl_lseek(fd, 2, SEEK_SET), 2);
    char buf[4] = {};
    EXPECT_EQ(pl_read(fd, buf, 3), 3);
    EXPECT_STREQ(buf, "cde");
    EXPECT_EQ(pl_pwrite(fd, "Z", 1, 0), 1);
    EXPECT_EQ(pl_pread(fd, buf, 1, 0), 1);
    EXPECT_EQ(buf[0], 'Z');
    int32_t fd2 = pl_open(p.c_str(), OS_O_RDONLY);
    EXPECT_EQ(fd2, 4);
    EXPECT_EQ(pl_close(fd), 0);
    EXPECT_EQ(pl_open(p.c_str(), OS_O_RDONLY), 3); // lowest free slot
    EXPECT_EQ(pl_open(dir.file("no/such").c_str(), OS_O_RDONLY), -1);
    EXPECT_EQ(pl_close(3), 0);
    EXPECT_EQ(pl_close(4), 0);
    EXPECT_EQ(pl_close(3), 0); // an empty slot
}

// Descriptor 1 reused for a file: the buffered standard output follows it,
// and what was pending before still reaches the old target.
TEST_F(pl_file_test, reusing_descriptor_one)
{
    std::string term = dir.file("terminal"), file = dir.file("file");
    {
        capture_fd1 cap(term);
        yxprintf("before;");
        EXPECT_EQ(pl_close(1), 0);
        EXPECT_EQ(pl_fd_get(1), nullptr);
        EXPECT_EQ(pl_write(1, "x", 1), -1);
        EXPECT_EQ(pl_open(file.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC), 1);
        yxprintf("after;");
        EXPECT_EQ(yxfflush(yxf_stdout), 0);
        EXPECT_EQ(pl_write(1, "raw;", 4), 4);
        // closing that file gives the stream back to the standard file
        yxprintf("tail");
        EXPECT_EQ(pl_close(1), 0);
        yxprintf(";back");
        yxfflush(yxf_stdout);
        EXPECT_EQ(os_file_write(g_pl_stdout, ";std", 4), 4); // never closed
    }
    EXPECT_EQ(read_file(term), "before;;back;std");
    EXPECT_EQ(read_file(file), "after;raw;tail");
}

TEST_F(pl_file_test, dup2_moves_the_file)
{
    std::string term = dir.file("terminal"), p = dir.file("five");
    while (true) {
        int32_t fd = pl_open(p.c_str(), OS_O_RDWR | OS_O_CREAT);
        ASSERT_GE(fd, 0);
        if (fd == 5) break;
    }
    os_file *five = pl_fd_get(5);
    // the same number: left as it is and usable
    EXPECT_EQ(pl_dup2(5, 5), 5);
    EXPECT_EQ(pl_fd_get(5), five);
    EXPECT_EQ(pl_write(5, "55", 2), 2);
    EXPECT_EQ(pl_dup2(9, 9), -1);
    {
        capture_fd1 cap(term);
        yxprintf("old;");
        EXPECT_EQ(pl_dup2(5, 1), 1);
        EXPECT_EQ(pl_fd_get(1), five);
        errno = 0;
        char c;
        EXPECT_EQ(pl_read(5, &c, 1), -1);
        EXPECT_EQ(errno, eno_of(VERR_INVALID_HANDLE));
        yxprintf("new");
        yxfflush(yxf_stdout);
    }
    EXPECT_EQ(read_file(term), "old;");
    EXPECT_EQ(read_file(p), "55new");
    // the standard output file moved away is never closed
    EXPECT_EQ(pl_open(p.c_str(), OS_O_RDONLY), 5);
    EXPECT_EQ(pl_dup2(2, 5), 5);
    EXPECT_EQ(pl_fd_get(5), g_pl_stderr);
    EXPECT_EQ(pl_close(5), 0);
    EXPECT_NE(g_pl_stderr->ops, nullptr);
    EXPECT_EQ(pl_dup2(1, 3), 3);
    EXPECT_EQ(pl_dup2(3, 7), -1); // nothing at 7
}

TEST_F(pl_file_test, stat_is_not_implemented)
{
    log_capture cap;
    EXPECT_EQ(pl_stat("/", nullptr), -1);
    EXPECT_EQ(pl_lstat("/", nullptr), -1);
    EXPECT_TRUE(cap.contains("no imp!"));
}

TEST_F(pl_file_test, path_operations)
{
    std::string d = dir.file("d"), a = d + "/a", b = d + "/b";
    EXPECT_EQ(pl_mkdir(d.c_str(), 0700), 0);
    write_file(a, "x");
    EXPECT_EQ(pl_rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(pl_link(b.c_str(), a.c_str()), 0);
    EXPECT_EQ(pl_symlink("b", (d + "/s").c_str()), 0);
    EXPECT_EQ(vfile_test::trim(run("readlink " + q(d + "/s"))), "b");
    EXPECT_EQ(pl_access(a.c_str(), R_OK), 0);
    EXPECT_EQ(pl_unlink(a.c_str()), 0);
    EXPECT_EQ(pl_access(a.c_str(), F_OK), -1);
    EXPECT_EQ(pl_remove(b.c_str()), 0);
    EXPECT_EQ(pl_remove((d + "/s").c_str()), 0);
    EXPECT_EQ(pl_rmdir(d.c_str()), 0);
    EXPECT_EQ(access(d.c_str(), F_OK), -1);
}

// ---- redirection ----

TEST_F(pl_file_test, redirect_to_a_pipe_and_back)
{
    std::string target = dir.file("target");
    ASSERT_EQ(pl_close(1), 0);
    ASSERT_EQ(pl_open(target.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC), 1);
    yxprintf("pending before;");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(
        pl_std_redirect(nullptr, nullptr, pipe_handle(fds[1]), os_std_file_writ, nullptr, nullptr));
    yxprintf("captured;");
    EXPECT_EQ(pl_write(1, "raw;", 4), 4);
    yxprintf("buffered"); // flushed into the pipe by the restore
    ASSERT_TRUE(pl_std_restore());
    close(fds[1]);
    EXPECT_EQ(read_all(fds[0]), "raw;captured;buffered");
    close(fds[0]);
    yxprintf("after");
    yxfflush(yxf_stdout);
    EXPECT_EQ(read_file(target), "pending before;after");
    EXPECT_FALSE(pl_std_restore()); // nothing active
}

TEST_F(pl_file_test, redirect_input_and_nesting)
{
    int in[2], out1[2], out2[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out1), 0);
    ASSERT_EQ(pipe(out2), 0);
    ASSERT_EQ(write(in[1], "typed", 5), 5);
    close(in[1]);
    void *h0 = g_pl_stdin->handle;
    ASSERT_TRUE(pl_std_redirect(pipe_handle(in[0]), os_std_file_read, pipe_handle(out1[1]),
                                os_std_file_writ, nullptr, nullptr));
    char buf[8] = {};
    EXPECT_EQ(pl_read(0, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "typed");
    pl_write(1, "outer;", 6);
    ASSERT_TRUE(pl_std_redirect(nullptr, nullptr, pipe_handle(out2[1]), os_std_file_writ, nullptr,
                                nullptr));
    pl_write(1, "inner", 5);
    ASSERT_TRUE(pl_std_restore());
    pl_write(1, "outer again", 11);
    ASSERT_TRUE(pl_std_restore());
    EXPECT_EQ(g_pl_stdin->handle, h0);
    for (int fd : {in[0], out1[1], out2[1]})
        close(fd);
    EXPECT_EQ(read_all(out1[0]), "outer;outer again");
    EXPECT_EQ(read_all(out2[0]), "inner");
    close(out1[0]);
    close(out2[0]);
}

// Two command runners capture at the same time: each gets its own output
// only, the standard descriptors end as they began, and a file opened
// meanwhile keeps its own content.
TEST_F(pl_file_test, concurrent_redirections_stay_apart)
{
    void *handles[3] = {g_pl_stdin->handle, g_pl_stdout->handle, g_pl_stderr->handle};
    auto *writ1 = g_pl_stdout->ops->writ;
    std::string side = dir.file("side");
    std::atomic<bool> stop{false};
    std::thread other([&] {
        int i = 0;
        while (!stop.load()) {
            yxfile *f = yxfopen(side.c_str(), "w+");
            if (!f) continue;
            std::string text = "side " + std::to_string(i++);
            yxfputs(text.c_str(), f);
            yxrewind(f);
            char buf[64] = {};
            yxfgets(buf, sizeof buf, f);
            EXPECT_EQ(text, buf);
            yxfclose(f);
        }
    });
    auto runner = [&](int id, std::string *got) {
        for (int round = 0; round < 50; round++) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pl_std_redirect(nullptr, nullptr, pipe_handle(fds[1]), os_std_file_writ,
                            pipe_handle(fds[1]), os_std_file_writ);
            yxprintf("[%d:%d]", id, round);
            pl_write(2, "e", 1);
            pl_std_restore();
            close(fds[1]);
            std::string out = read_all(fds[0]);
            close(fds[0]);
            // the buffered text reaches the pipe when the capture ends
            std::string expect = "e[" + std::to_string(id) + ":" + std::to_string(round) + "]";
            if (out != expect) *got += out + " ";
        }
    };
    std::string bad1, bad2;
    std::thread t1(runner, 1, &bad1), t2(runner, 2, &bad2);
    t1.join();
    t2.join();
    stop = true;
    other.join();
    EXPECT_EQ(bad1, "");
    EXPECT_EQ(bad2, "");
    EXPECT_EQ(g_pl_stdin->handle, handles[0]);
    EXPECT_EQ(g_pl_stdout->handle, handles[1]);
    EXPECT_EQ(g_pl_stderr->handle, handles[2]);
    EXPECT_EQ(g_pl_stdout->ops->writ, writ1);
    EXPECT_EQ(pl_fd_get(1), g_pl_stdout);
}

// ---- another operation table ----

int g_foreign_opens = 0, g_foreign_closes = 0;
os_file *foreign_open(const char *name, uint32_t flags)
{
    g_foreign_opens++;
    return os_file_open(name, flags);
}
int32_t foreign_close(os_file *f)
{
    g_foreign_closes++;
    return os_file_close_cb(f);
}
const pl_file_ops g_foreign_ops = {foreign_open, foreign_close, nullptr,       os_file_seek,
                                   os_file_read, os_file_write, os_file_pread, os_file_pwrit};

TEST_F(pl_file_test, another_table_and_back)
{
    std::string p = dir.file("t");
    EXPECT_EQ(pl_file_set_ops(&g_foreign_ops), &g_foreign_ops);
    int32_t fd = pl_open(p.c_str(), OS_O_WRONLY | OS_O_CREAT);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(g_foreign_opens, 1);
    EXPECT_EQ(pl_write(fd, "t", 1), 1);
    pl_file_set_ops(nullptr); // closes what the other table opened
    EXPECT_EQ(g_foreign_closes, 1);
    EXPECT_EQ(pl_fd_get(fd), nullptr);
    EXPECT_EQ(read_file(p), "t");
}

os_file *no_stdout_open(const char *name, uint32_t flags)
{
    if (!strcmp(name, "/dev/stdout")) return nullptr;
    return os_file_open(name, flags);
}
const pl_file_ops g_no_stdout_ops = {no_stdout_open, os_file_close_cb, nullptr,
                                     os_file_seek,   os_file_read,     os_file_write,
                                     os_file_pread,  os_file_pwrit};

TEST(pl_file_death, init_stops_without_a_standard_file)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            yxfile_exit();
            pl_file_exit();
            pl_file_set_ops(&g_no_stdout_ops);
            pl_file_init();
        },
        "g_pl_stdout!=NULL");
}

} // namespace
