#include "libpal/memory/unique.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace
{

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

} // namespace

TEST(os_unique_fd, closes_at_scope_end_and_after_reset_but_not_after_release)
{
    int kept = -1, reset_fd = -1, scoped = -1;
    {
        os_unique_fd r, w;
        ASSERT_EQ(os_unique_pipe(r, w, O_CLOEXEC), 0);
        scoped = r.get();
        reset_fd = w.get();
        EXPECT_TRUE(r && w);
        os_unique_fd other;
        ASSERT_EQ(os_unique_pipe(other, w, O_CLOEXEC), 0); // the old write end closes
        EXPECT_FALSE(is_open(reset_fd));
        kept = other.release();
        EXPECT_FALSE(other);
        EXPECT_EQ(other.get(), -1);
    }
    EXPECT_FALSE(is_open(scoped));
    EXPECT_TRUE(is_open(kept));
    close(kept);
}

TEST(os_unique_fd, moves_hand_the_descriptor_over_and_close_what_was_held)
{
    os_unique_fd a, b, c, d;
    ASSERT_EQ(os_unique_pipe(a, b, O_CLOEXEC), 0);
    ASSERT_EQ(os_unique_pipe(c, d, O_CLOEXEC), 0);
    const int fa = a.get(), fc = c.get();
    os_unique_fd moved(std::move(a));
    EXPECT_EQ(moved.get(), fa);
    EXPECT_FALSE(a);
    moved = std::move(c); // fa is closed, fc is held
    EXPECT_FALSE(is_open(fa));
    EXPECT_EQ(moved.get(), fc);
    auto &self = moved;
    moved = std::move(self);
    EXPECT_TRUE(is_open(fc));

    std::vector<os_unique_fd> owners;
    owners.push_back(std::move(moved));
    owners.push_back(std::move(d));
    owners.clear();
    EXPECT_FALSE(is_open(fc));
}

TEST(os_unique_fd, a_failed_pipe_leaves_the_owners_as_they_were)
{
    os_unique_fd r, w;
    ASSERT_EQ(os_unique_pipe(r, w, O_CLOEXEC), 0);
    const int fr = r.get(), fw = w.get();
    EXPECT_EQ(os_unique_pipe(r, w, -1), -1); // bad flags
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(r.get(), fr);
    EXPECT_EQ(w.get(), fw);
}
