#include "bd_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

#include "common/shell_out.h"
#include "libblock/bd_qemu.h"
#include "libpart/libpart.h"
#include "libyxcli/yx_conf.h"

namespace bdt
{

namespace
{

// The client configuration of this test process lives in a directory of its
// own, never next to the test binary.
class conf_env : public ::testing::Environment
{
  public:
    std::unique_ptr<tmp_dir> dir;
    void SetUp() override
    {
        dir = std::make_unique<tmp_dir>();
        std::ofstream(dir->file("yx_client.ini")) << "[session/localhost]\nprot=loc\n";
        setenv("YX_ENV_CONF_DIR", dir->str().c_str(), 1);
        unsetenv("YX_CACHE");
        yx_conf_init();
        bd_init(nullptr);
        // The image drivers are tested on their own: qemu-nbd, which would
        // take their names first, is off unless a test turns it on.
        bd_qemu_test_tool("");
    }
    void TearDown() override { dir.reset(); }
};

const auto *g_env = ::testing::AddGlobalTestEnvironment(new conf_env);

part_range g_range;

int32_t seam(const char *, int32_t vol_idx, part_range *r, char *err)
{
    if (vol_idx != 1) {
        snprintf(err, LIBPART_ERR_SIZE, "vol_idx=%d valid values: 1-%d", vol_idx, 1);
        return -1;
    }
    *r = g_range;
    return 0;
}

} // namespace

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b)
        x = uint8_t(rng());
    return b;
}

bytes pattern_bytes(size_t n, uint64_t first)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        uint64_t k = first + i;
        b[i] = uint8_t(k * 7 + k / 512);
    }
    return b;
}

void write_file(const std::string &path, const bytes &b)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : UINT64_MAX;
}

std::string run(const std::string &cmd)
{
    return shell_out(cmd);
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

bd_dev *open_ok(const std::string &path, uint32_t flags)
{
    errp e;
    errp_reset(&e);
    bd_dev *d = bd_open(path.c_str(), flags, &e);
    EXPECT_NE(nullptr, d) << path << ": " << errp_str(&e);
    return d;
}

std::string open_fail(const std::string &path, uint32_t flags)
{
    errp e;
    errp_reset(&e);
    bd_dev *d = bd_open(path.c_str(), flags, &e);
    EXPECT_EQ(nullptr, d) << path;
    if (d) bd_close(d);
    return std::to_string(e.code) + " " + errp_str(&e);
}

void set_volume(uint64_t start, uint64_t length)
{
    g_range = {start, length};
    libpart_test_range(seam);
}

void clear_volume()
{
    libpart_test_range(nullptr);
}

} // namespace bdt
