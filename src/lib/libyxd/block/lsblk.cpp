#include "libyxd/block/lsblk.h"

#include <cerrno>

#include "libpal/comm/verr.h"
#include "liblog/log2.h"

int32_t lsblk_set_blacklist(const char *text)
{
    log_warn("lsblk blacklist: %s\n", verr2str(VERR_NOT_SUPPORTED));
    os_set_verr(VERR_NOT_SUPPORTED);
    return -1;
}

void lsblk_free_blacklist() {}

char *lsblk_list()
{
    // The device probe is not built yet: nothing to list.
    errno = 0;
    return nullptr;
}
