// Names of the file-system type numbers that statfs reports.
#include <cstddef>
#include <cstdint>

#include "libpal/log/log2.h"
#include "libpal/os/sysinfo.h"

namespace
{

struct fs_type_row {
    uint32_t type;
    const char *name;
};

// Sorted by number; 0x65735546 is what every FUSE mount reports.
constexpr fs_type_row fs_types[] = {
    {0x2f, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137f, "MINIX"},
    {0x138f, "MINIX"},
    {0x1cd1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4d44, "MSDOS"},
    {0x4d5a, "MINIX3"},
    {0x517b, "SMB"},
    {0x564c, "NCP"},
    {0x6969, "NFS"},
    {0x72b6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9fa0, "PROC"},
    {0x9fa1, "OPENPROM"},
    {0x9fa2, "USBDEVICE"},
    {0xadf5, "ADFS"},
    {0xadff, "AFFS"},
    {0xef53, "EXT4"},
    {0xf15f, "ECRYPTFS"},
    {0x27e0eb, "CGROUP"},
    {0x414a53, "EFS"},
    {0xc0ffee, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xbad1dea, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x2011bab0, "exfat"},
    {0x28cd3d45, "CRAMFS"},
    {0x2fc12fc1, "ZFS"},
    {0x42494e4d, "BINFMTFS"},
    {0x43415d53, "SMACK"},
    {0x453dcd28, "CRAMFS"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414f, "AFS"},
    {0x5346544e, "ntfs"},
    {0x534f434b, "SOCKFS"},
    {0x564f4654, "vfat"},
    {0x57ac6e9d, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5a3c69f0, "AAFS"},
    {0x6165676c, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6b414653, "AFS"},
    {0x6e736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636f, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794c7630, "OVERLAYFS"},
    {0x858458f6, "RAMFS"},
    {0x9123683e, "BTRFS"},
    {0x958458f6, "HUGETLBFS"},
    {0xabba1974, "XENFS"},
    {0xcafe4a11, "BPF"},
    {0xde5e81e4, "EFIVARFS"},
    {0xf2f52010, "F2FS"},
    {0xf97cff8c, "SELINUX"},
    {0xf995e849, "HPFS"},
};
constexpr size_t fs_type_count = sizeof fs_types / sizeof fs_types[0];
static_assert(fs_type_count == 74);

constexpr bool fs_types_sorted()
{
    for (size_t i = 1; i < fs_type_count; i++)
        if (fs_types[i - 1].type >= fs_types[i].type) return false;
    return true;
}
static_assert(fs_types_sorted(), "the lookup is a binary search");

} // namespace

const char *os_fs_type(uint32_t type)
{
    size_t lo = 0, hi = fs_type_count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (fs_types[mid].type == type) return fs_types[mid].name;
        if (fs_types[mid].type < type)
            lo = mid + 1;
        else
            hi = mid;
    }
    log_verb("unkown fs_type=0x%x\n", type);
    return "UNKOWN";
}
