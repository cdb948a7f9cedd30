// Partition tables from the input: the input is the first bytes of a 1 MiB
// RAM disk, and the table scan must end, stay inside its buffers and list
// only volumes that lie inside the device.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/os/open_flags.h"
#include "libpart/libpart.h"

namespace
{

constexpr uint32_t DISK = 1u << 20;
constexpr uint32_t HEAD = 64u << 10; // the part the input may fill
bd_dev *g_dev = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    bd_init(nullptr);
    char err[4096] = "";
    g_dev = bd_open_errtext("dev://umem_disk/?size=1M", PL_OF_RW | PL_OF_BDEV, err);
    FUZZ_CHECK(g_dev != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> head(HEAD, 0);
    memcpy(head.data(), data, size < HEAD ? size : HEAD);
    FUZZ_CHECK(bd_pwrite(g_dev, head.data(), HEAD, 0) == int32_t(HEAD));
    part_list list;
    char err[LIBPART_ERR_SIZE];
    int32_t rc = libpart_get_dev(g_dev, &list, err);
    FUZZ_CHECK(rc == 0 || rc == -2);
    if (rc != 0) return 0;
    FUZZ_CHECK(list.count >= 1 && list.sector_size == 512 && list.size == DISK);
    for (uint32_t i = 0; i < list.count; i++) {
        const part_entry *e = list.entries[i];
        FUZZ_CHECK(e->count > 0 && e->start < DISK / 512 && e->count <= DISK / 512 - e->start);
        FUZZ_CHECK(strlen(e->name) < sizeof(e->name));
    }
    libpart_free(&list);
    return 0;
}
