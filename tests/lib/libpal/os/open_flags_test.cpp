#include "libpal/os/open_flags.h"

#include <fcntl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"

TEST(open_flags, name_table_has_22_rows_in_bit_order)
{
    ASSERT_EQ(PL_OPEN_FLAG_NAME_COUNT, 22u);
    for (size_t i = 0; i < PL_OPEN_FLAG_NAME_COUNT; ++i)
        EXPECT_EQ(pl_open_flag_names[i].bit, 1u << i) << i;
    EXPECT_STREQ(pl_open_flag_names[0].name, "RO");
    EXPECT_STREQ(pl_open_flag_names[15].name, "BDEV");
    EXPECT_STREQ(pl_open_flag_names[21].name, "NAME_NO_FMT");
}

TEST(open_flags, short_text_form)
{
    struct row {
        const char *text;
        uint32_t flags;
        const char *warned; // token that must be logged, or nullptr
    };
    const row rows[] = {
        {"readonly,sparse", 0x20001, nullptr},
        {"RW-Direct", 0x44, nullptr},
        {"rw,readonly", 0x1, nullptr},
        {"readonly.rw", 0x4, nullptr},
        {"fast", 0, "fast"},
        {"", 0, nullptr},
        {",,-.", 0, nullptr},
        {"SYNC,vss,Bdev,sparse", 0x800 | 0x10000 | 0x8000 | 0x20000, nullptr},
        {"direct,bogus,rw", 0x44, "bogus"},
    };
    for (const row &r : rows) {
        log_capture cap;
        std::string text = r.text;
        EXPECT_EQ(os_sflag2pf(text.data()), r.flags) << r.text;
        if (r.warned)
            EXPECT_TRUE(cap.contains(std::string("flags=[") + r.warned + "] not support"))
                << r.text;
        else
            EXPECT_FALSE(cap.contains("not support")) << r.text;
    }
}

TEST(open_flags, printed_names)
{
    char buf[256];
    EXPECT_STREQ(os_pflags_str(0x8006, buf, sizeof buf), "WO|RW|BDEV");
    EXPECT_STREQ(os_pflags_str(0x400008, buf, sizeof buf), "CREAT");
    EXPECT_STREQ(os_pflags_str(0, buf, sizeof buf), "");
    EXPECT_STREQ(os_pflags_str(0xFFC00000u, buf, sizeof buf), ""); // no named bit
    EXPECT_STREQ(os_pflags_str(0x3FFFFF, buf, sizeof buf),
                 "RO|WO|RW|CREAT|APPEND|TRUNC|DIRECT|POPEN|SHREAD|SHWRIT|SHDEL|SYNC|SEQUENTIAL|"
                 "RANDOM_RW|FORCE_SYNC|BDEV|BAK_VSS|SPARSE_W|FORCE_OPEN|NAME_ZZ_END|ARGS|"
                 "NAME_NO_FMT");
    char small[6];
    log_capture cap;
    EXPECT_STREQ(os_pflags_str(0x7, small, sizeof small), ""); // does not fit
}

TEST(open_flags, windows_and_write_tests)
{
    struct wrow {
        uint32_t access, disposition, flags;
    };
    const wrow wrows[] = {
        {OS_GENERIC_READ | OS_GENERIC_WRITE, OS_CREATE_NEW, 0x40000C},
        {OS_GENERIC_WRITE, OS_CREATE_ALWAYS, 0x2A},
        {OS_GENERIC_EXECUTE, OS_OPEN_EXISTING, 0x1},
        {OS_GENERIC_READ, OS_OPEN_ALWAYS, 0x9},
        {OS_GENERIC_WRITE, OS_TRUNCATE_EXISTING, 0x22},
        {OS_DELETE, 7, 0},
    };
    for (const wrow &r : wrows)
        EXPECT_EQ(os_wflags_to_pflags(r.access, r.disposition), r.flags)
            << std::hex << r.access << " " << r.disposition;

    EXPECT_FALSE(os_pflags_is_write(PL_OF_RO | PL_OF_BDEV));
    EXPECT_TRUE(os_pflags_is_write(PL_OF_RO | PL_OF_CREAT));
    EXPECT_TRUE(os_pflags_is_write(0));
    EXPECT_TRUE(os_pflags_is_write(PL_OF_RO | PL_OF_WO));
    EXPECT_FALSE(os_pflags_is_write(PL_OF_RO | PL_OF_SPARSE_W | PL_OF_DIRECT));

    EXPECT_TRUE(os_wflags_is_write(OS_WRITE_DAC, OS_OPEN_EXISTING, 0));
    EXPECT_TRUE(os_wflags_is_write(OS_GENERIC_READ, OS_OPEN_ALWAYS, 0));
    EXPECT_FALSE(os_wflags_is_write(OS_GENERIC_READ, OS_OPEN_EXISTING, 0));
    EXPECT_TRUE(os_wflags_is_write(OS_GENERIC_READ, OS_OPEN_EXISTING, 0x4000000));
}

TEST(open_flags, portable_flag_mappings)
{
    struct row {
        uint32_t oflags;
        int32_t os; // Linux flags, O_LARGEFILE aside
        uint32_t pflags;
    };
    const row rows[] = {
        {0, O_RDONLY, PL_OF_RO},
        {1, O_WRONLY, PL_OF_WO},
        {2, O_RDWR, PL_OF_RW},
        {3, O_RDONLY, 0},
        {2 | 0x4 | 0x40, O_RDWR | O_CREAT | O_EXCL, PL_OF_RW | PL_OF_CREAT | 0x400000},
        {1 | 0x8 | 0x10, O_WRONLY | O_APPEND | O_TRUNC, PL_OF_WO | PL_OF_APPEND | PL_OF_TRUNC},
        {0x20 | 0x200, O_DIRECT | O_SYNC, PL_OF_RO | PL_OF_DIRECT | PL_OF_SYNC},
        {0x80 | 0x100 | 0x800 | 0x1000, O_NOFOLLOW | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC,
         PL_OF_RO},
    };
    for (const row &r : rows) {
        EXPECT_EQ(os_oflags_to_osflags(r.oflags), r.os) << std::hex << r.oflags;
        EXPECT_EQ(os_oflags_to_pflags(r.oflags), r.pflags) << std::hex << r.oflags;
        if ((r.oflags & 3) != 3) {
            EXPECT_EQ(os_osflags_to_oflags(r.os), r.oflags) << std::hex << r.oflags;
        }
    }
    // Large-file support: O_LARGEFILE is 0 here, so it maps to nothing and
    // back from nothing; the kernel value of the bit is not ours.
    EXPECT_EQ(os_oflags_to_osflags(0x80000) & ~O_LARGEFILE, O_RDONLY);
    EXPECT_EQ(os_osflags_to_oflags(O_DSYNC), 0x200u);
    EXPECT_EQ(os_oflags_to_pflags(0x80000), uint32_t(PL_OF_RO));
}
