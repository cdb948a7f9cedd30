// The "aff4" driver. The outside library is loaded once, by the first open,
// under a mutex; later opens on any thread read the published entry table
// (or the lasting failure) without the lock. A count of open devices keeps
// the library loaded while any handle uses it, so bd_aff4_exit and the test
// seam unload only an idle library. Reads go straight to AFF4_read; a
// failed call reports its errno, or names the call when it left none.
#include "libblock/bd_aff4.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_dlopen.h"
#include "libpal/os/os_file.h"
#include "libpal/os/open_flags.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"

namespace
{

constexpr uint32_t WRITE_FLAGS = PL_OF_WO | PL_OF_RW | PL_OF_APPEND | PL_OF_TRUNC | PL_OF_CREAT;

// The loaded library: published whole, once, or not at all.
struct aff4_lib {
    void *dl;
    const char *(*version)();
    int (*init)();
    int (*open)(const char *path);
    int (*close)(int h);
    uint64_t (*object_size)(int h);
    int64_t (*read)(int h, uint64_t off, void *buf, size_t len);
};

std::mutex g_mu;
std::atomic<const aff4_lib *> g_lib{nullptr};
bool g_failed = false;       // under g_mu: the start failed for good
std::string g_test_path;     // under g_mu: the seam's library
bool g_test_set = false;     // under g_mu
std::atomic<int32_t> g_open{0}; // AFF4 devices open now

struct aff4_state {
    const aff4_lib *lib;
    int handle;
    uint64_t size;
};

template <typename F> bool find(void *dl, const char *name, F *out)
{
    *out = reinterpret_cast<F>(os_dlsym(dl, name));
    if (!*out) log_error("os_dlsym %s failed\n", name);
    return *out != nullptr;
}

// The library's file: the seam's, else the executable's directory, then
// the loader's search (never the working directory, which clients move).
void *load_library()
{
    std::vector<std::string> tries;
    if (g_test_set) {
        tries.push_back(g_test_path);
    } else {
        std::string dir = bd_exe_dir();
        for (const char *name : {"libaff4.dll", "libaff4.so"})
            if (!dir.empty()) tries.push_back(dir + "/" + name);
        for (const char *name : {"libaff4.dll", "libaff4.so"})
            tries.emplace_back(name);
    }
    for (const std::string &t : tries)
        if (void *dl = os_dlopen2(t.c_str())) return dl;
    errno = ENOENT;
    LOG2_CALL_(LOG_LV_ERR | LOG_F_ERRNO, "os_dlopen2 libaff4.dll error: ");
    return nullptr;
}

// "libaff4_init": the first open loads the library; every other open,
// on any thread, waits for that and sees either the whole entry table or
// the lasting failure.
const aff4_lib *aff4_start()
{
    if (const aff4_lib *l = g_lib.load(std::memory_order_acquire)) return l;
    std::lock_guard<std::mutex> g(g_mu);
    if (const aff4_lib *l = g_lib.load(std::memory_order_relaxed)) return l;
    if (g_failed) return nullptr;
    log_debug("==>\n");
    g_failed = true;
    os_dl_ptr held(load_library());
    if (!held) return nullptr;
    aff4_lib l{};
    void *const dl = l.dl = held.get();
    if (!find(dl, "AFF4_version", &l.version) || !find(dl, "AFF4_init", &l.init) ||
        !find(dl, "AFF4_open", &l.open) || !find(dl, "AFF4_close", &l.close) ||
        !find(dl, "AFF4_object_size", &l.object_size) || !find(dl, "AFF4_read", &l.read))
        return nullptr;
    auto *lib = static_cast<aff4_lib *>(os_malloc(sizeof(aff4_lib)));
    if (!lib) return nullptr;
    *lib = l;
    held.release(); // the table's now
    const char *ver = l.version();
    log_debug("aff4_version=[%s]\n", ver ? ver : "");
    l.init();
    log_debug("<==\n");
    g_failed = false;
    g_lib.store(lib, std::memory_order_release);
    return lib;
}

// Under g_mu: drops the loaded library unless a device still uses it.
void unload_locked()
{
    const aff4_lib *l = g_lib.exchange(nullptr);
    if (l && g_open.load() == 0) {
        os_dlclose(l->dl);
        os_free(const_cast<aff4_lib *>(l));
    }
    g_failed = false;
}

// An AFF4 call failed: its errno, or -1 naming the call when it left none.
void set_call_err(bd_dev *dev, int eno, const char *call)
{
    if (eno == 0)
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s failed without an errno", call);
    else
        BD_SET_ERR(dev, os_verr_get(eno), "%s", os_strerror(eno));
}

int32_t aff4_probe(const char *url, uint32_t, void *)
{
    if (url_proto_type(url) != URL_PROTO_FILE) return 1;
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(url, path.data(), path.size()) != 0) return 1;
    size_t n = strlen(path.data());
    return n >= 5 && strcasecmp(path.data() + n - 5, ".aff4") == 0 ? 0 : 1;
}

void *aff4_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    log_debug("==>\n");
    if (args->flags & WRITE_FLAGS) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return nullptr;
    }
    const aff4_lib *lib = aff4_start();
    if (!lib) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "libaff4 init failed\n");
        return nullptr;
    }
    std::vector<char> path(URL_BUF_SIZE);
    if (url_proto_type(url) != URL_PROTO_FILE || url_get_path(url, path.data(), path.size()) != 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "Only local paths are supported");
        return nullptr;
    }
    path_to_unix(path.data());
    errno = 0;
    int h = lib->open(path.data());
    int eno = errno;
    log_debug("open [%s] h=%d errno=%d\n", path.data(), h, eno);
    if (h < 0) {
        set_call_err(dev, eno, "AFF4_open");
        return nullptr;
    }
    auto *st = static_cast<aff4_state *>(os_malloc0(sizeof(aff4_state)));
    if (!st) {
        lib->close(h);
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    st->lib = lib;
    st->handle = h;
    st->size = lib->object_size(h);
    dev->size = st->size;
    dev->dev_type = BD_TYPE_BDEV;
    g_open.fetch_add(1);
    return st;
}

int32_t aff4_close(void *state)
{
    auto *st = static_cast<aff4_state *>(state);
    if (!st) return 0;
    int rc = st->lib->close(st->handle);
    os_free(st);
    g_open.fetch_sub(1);
    return rc < 0 ? -1 : 0;
}

int32_t aff4_read(bd_dev *dev, void *state, uint64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<aff4_state *>(state);
    if (off >= st->size) return 0;
    if (st->size - off < len) len = uint32_t(st->size - off);
    errno = 0;
    int64_t n = st->lib->read(st->handle, off, buf, len);
    if (n < 0) {
        set_call_err(dev, errno, "AFF4_read");
        return -1;
    }
    if (uint64_t(n) > len) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s returned %lld for %zu", "AFF4_read", (long long)n,
                   size_t(len));
        return -1;
    }
    return int32_t(n);
}

uint64_t aff4_size(bd_dev *, void *state)
{
    return static_cast<aff4_state *>(state)->size;
}

int32_t aff4_ioctl(bd_dev *dev, void *, int32_t code, void *arg, uint32_t)
{
    if (code == BD_IOCTL_GET_DRV_INFO && arg) {
        static_cast<os_file_info *>(arg)->type = dev->dev_type;
        return 0;
    }
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

bd_driver g_aff4 = {
    .id = BD_DRV_AFF4,
    .name = "aff4",
    .bdrv_probe = aff4_probe,
    .bdrv_open = aff4_open,
    .bdrv_close = aff4_close,
    .bdrv_read = aff4_read,
    .bdrv_size = aff4_size,
    .bdrv_ioctl = aff4_ioctl,
};

} // namespace

bd_driver *bd_aff4_init()
{
    return &g_aff4;
}

void bd_aff4_exit()
{
    std::lock_guard<std::mutex> g(g_mu);
    unload_locked();
}

void bd_aff4_test_lib(const char *path)
{
    std::lock_guard<std::mutex> g(g_mu);
    unload_locked();
    g_test_set = path != nullptr;
    g_test_path = path ? path : "";
}
