#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/os/sysinfo.h"

TEST(os_fs_type, names_of_type_numbers)
{
    struct row {
        uint32_t type;
        const char *name;
    };
    const row rows[] = {
        {0x2f, "QNX4"},          {0xef53, "EXT4"},          {0x1021994, "TMPFS"},
        {0x9fa0, "PROC"},        {0x62656572, "SYSFS"},     {0x65735546, "VMHGFS-FUSE"},
        {0x5346544e, "ntfs"},    {0x564f4654, "vfat"},      {0x2011bab0, "exfat"},
        {0x9123683e, "BTRFS"},   {0x73727279, "BTRFS"},     {0x28cd3d45, "CRAMFS"},
        {0x453dcd28, "CRAMFS"},  {0xf995e849, "HPFS"},      {0xf97cff8c, "SELINUX"},
        {0x858458f6, "RAMFS"},   {0x958458f6, "HUGETLBFS"}, {0x794c7630, "OVERLAYFS"},
        {0x63677270, "CGROUP2"}, {0x27e0eb, "CGROUP"},
    };
    for (const row &r : rows)
        EXPECT_STREQ(os_fs_type(r.type), r.name) << std::hex << r.type;

    log2_set_level(nullptr, LOG_LV_VERB);
    log_capture cap;
    EXPECT_STREQ(os_fs_type(0x1234), "UNKOWN");
    EXPECT_TRUE(cap.contains("unkown fs_type=0x1234\n"));
    EXPECT_STREQ(os_fs_type(0), "UNKOWN");
    EXPECT_STREQ(os_fs_type(0xffffffffu), "UNKOWN");
    log2_set_level(nullptr, LOG_LV_DBG);
}
