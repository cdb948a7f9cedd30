#include "libyxd/block/vdev.h"

#include "libpal/comm/verr.h"
#include "liblog/log2.h"

int32_t vdev_init(const char *path)
{
    log_warn("virtual devices [%s]: %s\n", path ? path : "", verr2str(VERR_NOT_SUPPORTED));
    os_set_verr(VERR_NOT_SUPPORTED);
    return -1;
}

int32_t vdev_exit()
{
    return 0;
}
