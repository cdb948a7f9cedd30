#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/tmp_files.h"
#include "libpart/libpart.h"

namespace
{

// The shared temporary directory, which also holds the block layer's
// client configuration.
struct part_dir : tmp_dir {
    std::string path = str();
    part_dir()
    {
        std::ofstream(path + "/yx_client.ini") << "[session/localhost]\nprot=loc\n";
        setenv("YX_ENV_CONF_DIR", path.c_str(), 1);
    }
};

TEST(libpart, device_without_table_is_one_volume)
{
    part_dir t;
    std::string img = t.path + "/blank.img";
    std::filesystem::resize_file((std::ofstream(img), img), 1 << 20);
    part_range r{};
    char err[LIBPART_ERR_SIZE];
    ASSERT_EQ(0, libpart_get_volume_range(img.c_str(), 1, &r, err)) << err;
    EXPECT_EQ(0u, r.start);
    EXPECT_EQ(1u << 20, r.length);
    EXPECT_EQ(-1, libpart_get_volume_range(img.c_str(), 2, &r, err));
    EXPECT_STREQ("vol_idx=2 valid values: 1-1", err);
    EXPECT_EQ(-1, libpart_get_volume_range(img.c_str(), 0, &r, err));
    EXPECT_STREQ("vol_idx=0 valid values: 1-1", err);

    std::string tiny = t.path + "/tiny.img";
    std::ofstream(tiny) << "abc";
    EXPECT_EQ(-1, libpart_get_volume_range(tiny.c_str(), 1, &r, err));
    EXPECT_STREQ("invalid image file size", err);
    EXPECT_EQ(-1, libpart_get_volume_range((t.path + "/none").c_str(), 1, &r, err));
    EXPECT_STRNE("", err);
}

} // namespace
