#include "libpal/comm/posix/errno_map.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/comm/verr.h"

TEST(errno_map, errno_to_status)
{
    const struct {
        int eno;
        int32_t code;
    } rows[] = {
        {0, 0},
        {EPERM, -38},
        {EACCES, -38},
        {ENOENT, -102},
        {ENODEV, -102},
        {ESRCH, -50},
        {ECHILD, -50},
        {EINTR, -39},
        {ERESTART, -39},
        {EIO, -250},
        {ENXIO, -258},
        {E2BIG, -42},
        {EOVERFLOW, -42},
        {ENOEXEC, -608},
        {EBADF, -4},
        {EBADFD, -4},
        {EAGAIN, -52},
        {ENOMEM, -8},
        {EFAULT, -6},
        {EBUSY, -138},
        {EEXIST, -105},
        {EXDEV, -119},
        {ENOTDIR, -103},
        {EISDIR, -127},
        {EINVAL, -2},
        {EDOM, -2},
        {ERANGE, -2},
        {ENFILE, -106},
        {EMFILE, -106},
        {ENOTTY, -36},
        {ETXTBSY, -114},
        {EFBIG, -128},
        {ENOSPC, -152},
        {EDQUOT, -152},
        {ESPIPE, -109},
        {EROFS, -113},
        {EPIPE, -301},
        {EDEADLK, -365},
        {ENAMETOOLONG, -120},
        {ENOLCK, -115},
        {ENOSYS, -12},
        {ENOTEMPTY, -125},
        {ELOOP, -156},
        {ENODATA, -304},
        {ENONET, -405},
        {EPROTO, -466},
        {ENOTUNIQ, -406},
        {EILSEQ, -58},
        {ENOTSOCK, -438},
        {EDESTADDRREQ, -439},
        {EMSGSIZE, -440},
        {EPROTOTYPE, -441},
        {ENOPROTOOPT, -442},
        {EPROTONOSUPPORT, -443},
        {ESOCKTNOSUPPORT, -444},
        {EOPNOTSUPP, -37},
        {EPFNOSUPPORT, -446},
        {EAFNOSUPPORT, -447},
        {EADDRINUSE, -448},
        {EADDRNOTAVAIL, -449},
        {ENETDOWN, -450},
        {ENETUNREACH, -451},
        {ENETRESET, -452},
        {ECONNABORTED, -453},
        {ECONNRESET, -454},
        {ENOBUFS, -455},
        {EISCONN, -456},
        {ENOTCONN, -457},
        {ESHUTDOWN, -458},
        {ETOOMANYREFS, -459},
        {ETIMEDOUT, -40},
        {ECONNREFUSED, -461},
        {EHOSTDOWN, -464},
        {EHOSTUNREACH, -465},
        {EALREADY, -437},
        {EINPROGRESS, -436},
        {ENOMEDIUM, -121},
        {EMEDIUMTYPE, -122},
        {ECANCELED, -14},
    };
    for (const auto &r : rows)
        EXPECT_EQ(os_verr_get(r.eno), r.code) << r.eno;
    // Every status the table gives has a row of its own in the message table.
    for (const auto &r : rows)
        EXPECT_STRNE(verr2str(r.code), "Invalid error code") << r.code;
}

TEST(errno_map, unknown_errno_warns_and_gives_minus_one)
{
    log_capture cap;
    EXPECT_EQ(os_verr_get(200), -1);
    EXPECT_EQ(os_verr_get(ENOTBLK), -1);
    EXPECT_EQ(os_verr_get(-5), -1);
    auto lines = cap.lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG_LV_WARN);
    EXPECT_NE(lines[0].text.find("unkown eno=200"), std::string::npos);
}

TEST(errno_map, status_to_errno)
{
    const struct {
        int32_t code;
        int eno;
    } rows[] = {
        {0, 0},
        {-1, EPERM},
        {-2, EINVAL},
        {-4, EBADF},
        {-6, EFAULT},
        {-8, ENOMEM},
        {-12, ENOSYS},
        {-14, ECANCELED},
        {-36, ENOTTY},
        {-37, EOPNOTSUPP},
        {-38, EPERM},
        {-39, EINTR},
        {-40, ETIMEDOUT},
        {-42, E2BIG},
        {-50, ESRCH},
        {-52, EAGAIN},
        {-58, EILSEQ},
        {-70, ECANCELED},
        {-102, ENOENT},
        {-103, ENOTDIR},
        {-105, EEXIST},
        {-106, EMFILE},
        {-109, ESPIPE},
        {-113, EROFS},
        {-114, ETXTBSY},
        {-115, ENOLCK},
        {-119, EXDEV},
        {-120, ENAMETOOLONG},
        {-121, ENOMEDIUM},
        {-122, EMEDIUMTYPE},
        {-125, ENOTEMPTY},
        {-127, EISDIR},
        {-128, EFBIG},
        {-138, EBUSY},
        {-152, ENOSPC},
        {-156, ELOOP},
        {-250, EIO},
        {-252, ENXIO},
        {-258, ENXIO},
        {-301, EPIPE},
        {-304, ENODATA},
        {-365, EDEADLK},
        {-405, ENONET},
        {-406, ENOTUNIQ},
        {-436, EINPROGRESS},
        {-437, EALREADY},
        {-438, ENOTSOCK},
        {-439, EDESTADDRREQ},
        {-440, EMSGSIZE},
        {-445, EOPNOTSUPP},
        {-448, EADDRINUSE},
        {-454, ECONNRESET},
        {-459, ETOOMANYREFS},
        {-461, ECONNREFUSED},
        {-464, EHOSTDOWN},
        {-465, EHOSTUNREACH},
        {-466, EPROTO},
        {-608, ENOEXEC},
    };
    for (const auto &r : rows)
        EXPECT_EQ(verr_2_posix(r.code), r.eno) << r.code;
    // The socket range runs 88..109 without a gap.
    for (int32_t code = -438; code >= -459; --code)
        EXPECT_EQ(verr_2_posix(code), 88 + (-438 - code)) << code;
}

TEST(errno_map, unknown_status_gives_eperm_and_warns_except_minus_one)
{
    log_capture cap;
    EXPECT_EQ(verr_2_posix(-1), EPERM);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(verr_2_posix(-9999), EPERM);
    EXPECT_EQ(verr_2_posix(-460), EPERM);
    EXPECT_TRUE(cap.contains("unkown verrno = -9999"));
}

TEST(errno_map, not_inverses)
{
    // Several errno values share a status; some statuses have their own errno.
    EXPECT_EQ(verr_2_posix(os_verr_get(EACCES)), EPERM);
    EXPECT_EQ(verr_2_posix(os_verr_get(ENODEV)), ENOENT);
    EXPECT_EQ(os_verr_get(verr_2_posix(-70)), -14);
}
