// Open texts for the block layer and session names for the client
// configuration: nothing crashes, a key never shows in a handle's name, and
// a caller's query never adds keys to a stored session other than the block
// layer's own. Everything happens inside a temporary directory: texts whose
// local path leaves it are only expanded, never opened, and opens are
// read-only.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"
#include "libpal/os/open_flags.h"
#include "libpal/utils/url.h"
#include "libyxcli/yx_conf.h"

namespace
{

std::string g_dir;
char g_url[URL_BUF_SIZE];
char g_path[URL_BUF_SIZE];

uint64_t small_avail()
{
    return 64u << 20;
}

// A path that stays below the working directory.
bool stays_inside(const char *url)
{
    if (url_get_path(url, g_path, sizeof(g_path)) != 0) return false;
    if (!g_path[0] || g_path[0] == '/' || g_path[0] == '\\' || strstr(g_path, "..") ||
        strchr(g_path, ':') || strchr(g_path, '~'))
        return false;
    return true;
}

bool only_block_keys(const char *url)
{
    const char *q = strchr(url, '?');
    if (!q) return true;
    static const char *ok[] = {"alg", "key", "flags", "sector_size", "sector_offset", "vol_idx",
                               "connect_timeout", "read_timeout", "write_timeout"};
    std::string rest(q + 1);
    size_t at = 0;
    while (at <= rest.size()) {
        size_t amp = rest.find('&', at);
        std::string item = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        std::string key = item.substr(0, item.find('='));
        while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        bool good = item.empty();
        for (const char *k : ok)
            good |= key == k;
        if (!good) return false;
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    char tpl[] = "/tmp/yxd_blockfuzz_XXXXXX";
    FUZZ_CHECK(mkdtemp(tpl) != nullptr);
    g_dir = tpl;
    atexit([] { std::filesystem::remove_all(g_dir); });
    FUZZ_CHECK(chdir(g_dir.c_str()) == 0);
    FILE *f = fopen("yx_client.ini", "w");
    FUZZ_CHECK(f != nullptr);
    fputs("[session/localhost]\nprot=loc\n"
          "[session/office]\nprot=yxp\nip=10.0.0.5\nport=\nuser=u\npwd=p\nuse_ssl=0\n"
          "[session/v6]\nprot=yxp\nip=fe80__1\nport=7000\nuser=\npwd=x\nuse_ssl=1\n"
          "[session/n]\nprot=net\n",
          f);
    fclose(f);
    f = fopen("img", "w");
    FUZZ_CHECK(f != nullptr);
    for (int i = 0; i < 64 * 512; ++i)
        fputc(i * 7, f);
    fclose(f);
    setenv("YX_ENV_CONF_DIR", g_dir.c_str(), 1);
    unsetenv("YX_CACHE");
    bd_mem_test_avail(small_avail);
    bd_init(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string open_text, name;
    fuzz_split2(data, size, &open_text, &name);

    errp e;
    errp_reset(&e);
    if (yx_conf_expand_url(name.c_str(), g_url, &e) == 0) {
        FUZZ_CHECK(strlen(g_url) < URL_BUF_SIZE);
        std::string n = name;
        url_normalize(n.data());
        if (n.compare(0, 3, "///") == 0 && strncmp(g_url, "yxp", 3) == 0)
            FUZZ_CHECK(only_block_keys(g_url));
    }

    if (open_text.empty()) return 0;
    uint32_t flags = PL_OF_RO | ((open_text[0] & 1) ? PL_OF_BDEV : 0);
    if (yx_conf_expand_url(open_text.c_str(), g_url, nullptr) != 0) return 0;
    // Only the memory drivers and files below the directory are opened.
    int32_t kind = url_proto_type(g_url);
    bool ram = kind == URL_PROTO_DEV;
    if (!ram && (strstr(g_url, "://") || !stays_inside(g_url))) return 0;
    if (strstr(g_url, "vol_idx") && !ram && !stays_inside(g_url)) return 0;
    bd_dev *dev = bd_open2s(open_text.c_str(), flags, nullptr, &e);
    if (!dev) return 0;
    // The value of a "key" item of the query.
    const char *q = strchr(open_text.c_str(), '?');
    const char *key = q ? strstr(q, "key=") : nullptr;
    if (key && key - 1 != q && key[-1] != '&') key = nullptr;
    const char *p = nullptr;
    FUZZ_CHECK(bd_ioctl(dev, BD_IOCTL_GET_PATH, &p, sizeof(p)) == 0 && p);
    if (key) {
        // The whole value, when it is long enough to mean something and shows
        // nowhere else in the text.
        std::string value(key + 4, strcspn(key + 4, "&#"));
        if (value.size() >= 16 && value.find_first_of("%_+ ") == std::string::npos &&
            open_text.find(value) == open_text.rfind(value))
            FUZZ_CHECK(strstr(p, value.c_str()) == nullptr);
    }
    uint8_t buf[4096];
    bd_pread(dev, buf, sizeof(buf), 0);
    bd_pread(dev, buf, 100, 1000);
    bd_dev_info info;
    bd_get_info(dev, &info);
    bd_size(dev);
    bd_close(dev);
    return 0;
}
