#include "libpal/os/sysinfo.h"

#include <gtest/gtest.h>

TEST(sysinfo, device_model_of_memory_devices)
{
    struct row {
        const char *path;
        const char *model;
    };
    // The three names are compared whole; ordinary files have no model.
    const row rows[] = {{"/dev/mem", "PhysicalMemory"},
                        {"/dev/pmem", "PhysicalMemory"},
                        {"/dev/ram", "PhysicalMemory"},
                        {"/dev/ram0", ""},
                        {"/dev/memory", ""},
                        {"/tmp/x", ""}};
    for (const row &r : rows) {
        char out[128] = "";
        EXPECT_EQ(os_dev_get_model(-1, out, sizeof out, r.path), 0);
        EXPECT_STREQ(out, r.model) << r.path;
    }
    char small[5] = "";
    os_dev_get_model(-1, small, sizeof small, "/dev/mem");
    EXPECT_STREQ(small, "Phys");
}
