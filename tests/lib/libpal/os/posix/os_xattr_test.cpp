#include "libpal/os/posix/os_xattr.h"

#include <cerrno>
#include <string>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/machine.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_stat.h"
#include "../vfile_peer.h"

using namespace vfile_test;

namespace
{

std::string spec_of(const std::string &path, const std::string &name)
{
    std::string s = path;
    s.push_back('\0');
    s += "X";
    s.push_back('\0');
    s += name;
    s.push_back('\0');
    s.push_back('\0');
    return s;
}

os_file *open_attr(const std::string &path, const std::string &name, uint32_t flags)
{
    std::string spec = spec_of(path, name);
    return os_file_open(spec.c_str(), flags | PL_OF_NAME_ZZ_END);
}

class os_xattr : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!has_user_xattr(dir.path())) GTEST_SKIP() << "no user xattrs on this file system";
        ASSERT_TRUE(installed("getfattr"));
        ASSERT_TRUE(installed("setfattr"));
        path = dir.file("f");
        write_file(path, "content");
    }
    temp_dir dir;
    std::string path;
};

} // namespace

TEST_F(os_xattr, attribute_as_a_file)
{
    errno = 0;
    EXPECT_EQ(open_attr(path, "user.note", PL_OF_RO), nullptr);
    EXPECT_EQ(errno, ENODATA);

    os_file *w = open_attr(path, "user.note", PL_OF_WO);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(os_file_write(w, "abc", 3), 3); // the length written
    EXPECT_EQ(os_file_write(w, "", 0), 0);
    EXPECT_EQ(os_file_size(w), 0);
    char buf[16];
    EXPECT_EQ(os_file_read(w, buf, sizeof buf), 0); // nothing held for a writer
    {
        log_capture cap;
        EXPECT_EQ(os_file_pwrit(w, "zz", 2, 4), -1);
        EXPECT_TRUE(cap.contains("Must be written from scratch and completed in one go."));
    }
    EXPECT_FALSE(os_file_fsync(w));
    EXPECT_FALSE(os_file_ftruncate(w, 0));
    EXPECT_EQ(os_file_seek(w, 0, SEEK_SET), -1);
    EXPECT_TRUE(os_file_close(w));
    EXPECT_EQ(run("getfattr --only-values -n user.note " + q(path) + " 2>/dev/null"), "abc");
    EXPECT_EQ(read_file(path), "content");

    os_file *r = open_attr(path, "user.note", PL_OF_RO);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(os_file_size(r), 3);
    EXPECT_EQ(os_file_read(r, buf, 2), 2);
    EXPECT_EQ(os_file_offset(r), 2);
    EXPECT_EQ(os_file_read(r, buf, sizeof buf), 1);
    EXPECT_EQ(os_file_read(r, buf, sizeof buf), 0);
    EXPECT_EQ(os_file_pread(r, buf, sizeof buf, 1), 2);
    EXPECT_EQ(std::string(buf, 2), "bc");
    EXPECT_EQ(os_file_pread(r, buf, sizeof buf, int64_t(1) << 32), 0);
    EXPECT_EQ(os_file_pread(r, buf, sizeof buf, (int64_t(1) << 32) + 1), 0);
    EXPECT_EQ(os_file_pread(r, buf, sizeof buf, 3), 0);
    EXPECT_EQ(os_file_pread(r, buf, sizeof buf, -1), -1);
    os_file_info info{};
    EXPECT_TRUE(os_file_get_info(r, &info));
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_STREQ(info.model, "");
    // A read-only handle does not write.
    errno = 0;
    EXPECT_EQ(os_file_write(r, "xyz", 3), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os_file_pwrit(r, "xyz", 3, 0), -1);
    char iov_buf[4];
    iovec iov{iov_buf, 4};
    log_capture cap;
    EXPECT_EQ(os_file_readv(r, &iov, 1), -1);
    EXPECT_TRUE(cap.contains("ctx->ops->readv"));
    os_file_close(r);
    EXPECT_EQ(run("getfattr --only-values -n user.note " + q(path) + " 2>/dev/null"), "abc");

    // A positioned write at 0 replaces the whole value; a value set by
    // setfattr reads back the same.
    w = open_attr(path, "user.note", PL_OF_RW);
    EXPECT_EQ(os_file_pwrit(w, "xy", 2, 0), 2);
    os_file_close(w);
    EXPECT_EQ(run("getfattr --only-values -n user.note " + q(path) + " 2>/dev/null"), "xy");
    run("setfattr -n user.big -v 0x" + std::string(2000, 'e') + " " + q(path));
    r = open_attr(path, "user.big", PL_OF_RO);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(os_file_size(r), 1000);
    std::string got(1000, '\0');
    EXPECT_EQ(os_file_read(r, got.data(), 1000), 1000);
    EXPECT_EQ(got, std::string(1000, '\xee'));
    os_file_close(r);
}

TEST_F(os_xattr, writer_creates_a_missing_file)
{
    std::string p = dir.file("new/deeper/f");
    os_file *w = open_attr(p, "user.a", PL_OF_WO);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(os_file_write(w, "1", 1), 1);
    os_file_close(w);
    EXPECT_EQ(trim(run("stat -c '%F %s' " + q(p))), "regular empty file 0");
    EXPECT_EQ(run("getfattr --only-values -n user.a " + q(p) + " 2>/dev/null"), "1");
}

TEST_F(os_xattr, path_wrappers)
{
    EXPECT_EQ(os_lsetxattr(path.c_str(), "user.one", "11", 2, PL_XATTR_CREATE), 0);
    errno = 0;
    EXPECT_EQ(os_lsetxattr(path.c_str(), "user.one", "22", 2, PL_XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(os_lsetxattr(path.c_str(), "user.two", "2", 1, PL_XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(os_lsetxattr(path.c_str(), "user.one", "333", 3, PL_XATTR_REPLACE), 0);
    EXPECT_EQ(os_lgetxattr(path.c_str(), "user.one", nullptr, 0), 3);
    char v[8] = {};
    EXPECT_EQ(os_lgetxattr(path.c_str(), "user.one", v, sizeof v), 3);
    EXPECT_STREQ(v, "333");
    run("setfattr -n user.peer -v p " + q(path));
    int64_t n = os_llsxattr(path.c_str(), nullptr, 0);
    ASSERT_GT(n, 0);
    std::string list(size_t(n), '\0');
    EXPECT_EQ(os_llsxattr(path.c_str(), list.data(), list.size()), n);
    EXPECT_NE(list.find(std::string("user.one\0", 9)), std::string::npos);
    EXPECT_NE(list.find(std::string("user.peer\0", 10)), std::string::npos);
    EXPECT_EQ(os_lrmxattr(path.c_str(), "user.one"), 0);
    EXPECT_EQ(run("getfattr -d " + q(path) + " 2>/dev/null").find("user.one"), std::string::npos);

    // A spec of a path, "X" and a name: created empty, removed alone.
    std::string spec = spec_of(path, "user.empty");
    os_file_setstat rec{};
    EXPECT_EQ(os_create_from_spec(spec.c_str(), &rec), 0);
    EXPECT_EQ(os_lgetxattr(path.c_str(), "user.empty", nullptr, 0), 0);
    EXPECT_EQ(os_remove_spec_imp(spec.c_str()), 0);
    EXPECT_EQ(os_lgetxattr(path.c_str(), "user.empty", nullptr, 0), -1);
    EXPECT_EQ(read_file(path), "content");
}

TEST(os_xattr_flags, mapping)
{
    struct row {
        int32_t in, out;
        bool warned;
    };
    const row rows[] = {{0, 0, false},
                        {1, XATTR_CREATE, false},
                        {2, XATTR_REPLACE, false},
                        {3, 0, true},
                        {-1, 0, true}};
    for (const row &r : rows) {
        log_capture cap;
        EXPECT_EQ(pl_setxattr_flag_2_os(r.in), r.out);
        EXPECT_EQ(os_setxattr_flag_2_pl(r.out), r.in < 0 || r.in > 2 ? 0 : r.in);
        EXPECT_EQ(cap.contains("flag=" + std::to_string(r.in) + " error: unspport"), r.warned);
    }
}
