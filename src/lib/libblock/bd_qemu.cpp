// The "qemu" driver. Each open starts qemu-nbd for the one image, bound to
// 127.0.0.1 on a free port, with the format fixed by the name's extension
// (the tool never guesses), read-only when the open is, and the image as
// the last argument after "--"; the argument vector goes to the tool
// without a shell. Before the start the image's header is checked for
// names of other files (backing files, external data, VMDK extents outside
// the image's folder): a confined user could otherwise read any host file
// through a small image. The tool serves one client and ends when it
// leaves; the device closes both.
#include "libblock/bd_qemu.h"

#include <json-c/json.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "libblock/bd_nbd.h"
#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libnbd/nbd_client.h"
#include "libnbd/nbd_ptr.h"
#include "libnet/net_probe.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_popen2.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"

namespace fs = std::filesystem;

using popen2_ptr = std::unique_ptr<popen2_ctx, pl_closer<popen2_close>>;

namespace
{

constexpr int32_t QEMU_TRIES = 3;
constexpr int32_t QEMU_START_WAIT_MS = 300;
// How long a running tool may take to listen on its port. The wait ends
// as soon as the tool ends, so only a slow start on a busy host uses it.
constexpr uint64_t QEMU_CONNECT_MS = 10000;

struct qemu_state {
    popen2_ctx *tool;
    nbdcli *client;
};

const char *const g_schemes[] = {"ssh", "nfs", "gluster", "iscsi", "rbd"};

struct ext_format {
    const char *ext, *format;
};
// The formats by extension; "cow" is taken so that it fails clearly.
const ext_format g_formats[] = {
    {"vmdk", "vmdk"}, {"qcow", "qcow"},     {"qcow2", "qcow2"},
    {"qed", "qed"},   {"vdi", "vdi"},       {"vhd", "vpc"},
    {"vhdx", "vhdx"}, {"hds", "parallels"}, {"parallels", "parallels"},
    {"dmg", "dmg"},   {"bochs", "bochs"},   {"cloop", "cloop"},
    {"cow", nullptr},
};

std::mutex g_tool_mu;
std::string g_tool;
bool g_tool_known = false;
std::string g_tool_test;
bool g_tool_test_on = false;

std::string find_tool()
{
    std::string own = std::string(bd_exe_dir()) + "/tool/qemu/qemu-nbd";
    if (bd_exe_dir()[0] && os_is_file(own.c_str()) && access(own.c_str(), X_OK) == 0) return own;
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= p.size();) {
        size_t end = p.find(':', at);
        std::string dir = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!dir.empty() && dir[0] == '/') {
            std::string cand = dir + "/qemu-nbd";
            if (os_is_file(cand.c_str()) && access(cand.c_str(), X_OK) == 0) return cand;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return "";
}

std::string tool()
{
    std::lock_guard<std::mutex> g(g_tool_mu);
    if (g_tool_test_on) return g_tool_test;
    if (!g_tool_known) {
        g_tool = find_tool();
        g_tool_known = true;
    }
    return g_tool;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The extension of the URL's path without query ("" when none).
std::string url_ext(const char *url)
{
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(url, path.data(), path.size()) != 0) return "";
    return lower(path_get_ext(path.data()));
}

bool is_scheme_url(const char *url)
{
    char proto[64];
    if (url_get_proto(url, proto, sizeof(proto)) != 0) return false;
    for (const char *s : g_schemes)
        if (strcasecmp(proto, s) == 0) return true;
    return false;
}

const ext_format *format_of(const std::string &ext)
{
    for (const ext_format &f : g_formats)
        if (ext == f.ext) return &f;
    return nullptr;
}

// The tool of the installation (beside the executable, or the tests' own),
// not one merely found on the PATH.
bool own_tool(const std::string &t)
{
    std::lock_guard<std::mutex> g(g_tool_mu);
    if (g_tool_test_on) return true;
    return bd_exe_dir()[0] && t == std::string(bd_exe_dir()) + "/tool/qemu/qemu-nbd";
}

int32_t qemu_probe(const char *url, uint32_t flags, void *)
{
    if (flags & 0x8) return 1; // CREAT: the tool makes no images
    std::string t = tool();
    if (t.empty()) return 1;
    if (is_scheme_url(url)) return 0;
    if (url_proto_type(url) != URL_PROTO_FILE) return 1;
    std::string ext = url_ext(url);
    if (!format_of(ext)) return 1;
    // VMDK images opened for writing belong to the "vmdk2" writer, which
    // never writes a finished image; only the installation's own tool
    // comes before it.
    if (ext == "vmdk" && !(flags & 0x1) && !own_tool(t)) return 1;
    return 0;
}

// ---- names of other files inside an image ----

// Why the image may not be served ("" when it names no other file).
std::string foreign_refs(const std::string &image, const char *format)
{
    std::vector<std::string> argv = {"qemu-img", "info", "--output=json", "-f", format, image};
    std::vector<char *> av;
    for (std::string &s : argv)
        av.push_back(s.data());
    av.push_back(nullptr);
    errp e;
    errp_reset(&e);
    char *out_text = nullptr, *err_text = nullptr;
    int32_t status = -1;
    popen2_ctx *c = popen2_argv(av.data(), nullptr, 10000, &e);
    const bool ran = c && popen2_finish(c, &out_text, &err_text, &status) == 0;
    const os_unique_str out(out_text), err(err_text);
    if (!ran || status != 0 || !out) return err && *err ? err.get() : "qemu-img info failed";
    json_object *root = json_tokener_parse(out.get());
    if (!root) return "qemu-img info gave no description";
    std::string why;
    json_object *v;
    if (json_object_object_get_ex(root, "backing-filename", &v) ||
        json_object_object_get_ex(root, "full-backing-filename", &v))
        why = "image references other files";
    json_object *spec, *data;
    if (why.empty() && json_object_object_get_ex(root, "format-specific", &spec) &&
        json_object_object_get_ex(spec, "data", &data)) {
        if (json_object_object_get_ex(data, "data-file", &v)) why = "image references other files";
        json_object *extents;
        if (why.empty() && json_object_object_get_ex(data, "extents", &extents) &&
            json_object_is_type(extents, json_type_array)) {
            const std::string dir = fs::path(image).parent_path().string();
            for (size_t i = 0; i < json_object_array_length(extents); i++) {
                json_object *fn;
                if (!json_object_object_get_ex(json_object_array_get_idx(extents, i), "filename",
                                               &fn))
                    continue;
                const std::string name = json_object_get_string(fn);
                fs::path p(name);
                if (p.parent_path().string() != dir || name.find("/../") != std::string::npos ||
                    p.filename() == "..") {
                    why = "image references other files";
                    break;
                }
            }
        }
    }
    json_object_put(root);
    return why;
}

// ---- the tool ----

popen2_ctx *start_tool(bd_dev *dev, const std::string &image, const char *format, bool ro,
                       int32_t *port_out)
{
    const std::string path = tool();
    for (int32_t attempt = 1; attempt <= QEMU_TRIES; attempt++) {
        const int32_t port = net_find_free_port("127.0.0.1");
        if (port < 0) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "no free port for qemu-nbd");
            return nullptr;
        }
        std::vector<std::string> argv = {path, "-b",  "127.0.0.1", "-p", std::to_string(port),
                                         "-f", format};
        if (ro) argv.push_back("-r");
        argv.push_back("--");
        argv.push_back(image);
        std::vector<char *> av;
        for (std::string &s : argv)
            av.push_back(s.data());
        av.push_back(nullptr);
        log_debug("popen2 [%s -b 127.0.0.1 -p %d -f %s%s -- ...]\n", path.c_str(), port, format,
                  ro ? " -r" : "");
        errp e;
        errp_reset(&e);
        popen2_ctx *c = popen2_argv(av.data(), nullptr, QEMU_START_WAIT_MS, &e);
        if (!c) {
            log_error("popen2 failed, qemu-nbd not found? cmd=[%s]\n", path.c_str());
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "cannot start qemu-nbd: %s", errp_str(&e));
            return nullptr;
        }
        if (popen2_status(c) == -1) {
            *port_out = port;
            return c;
        }
        char *err_text = nullptr;
        int32_t status = -1;
        popen2_finish(c, nullptr, &err_text, &status);
        std::string text = err_text ? err_text : "";
        os_free(err_text);
        while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        log_error("eno=%d port=%d stderr=[%s]\n", status, port, text.c_str());
        if (text.find("available port") == std::string::npos) {
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s",
                       text.empty() ? "qemu-nbd ended" : text.c_str());
            return nullptr;
        }
    }
    log_error("qemu-nbd port retry exhausted for [%s]\n", image.c_str());
    BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "qemu-nbd port retry exhausted for [%s]", image.c_str());
    return nullptr;
}

void *qemu_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    if (tool().empty()) {
        BD_SET_ERR(dev, VERR_FILE_NOT_FOUND, "qemu-nbd not found");
        return nullptr;
    }
    std::string image;
    const ext_format *f = nullptr;
    const std::string ext = url_ext(url);
    if (is_scheme_url(url)) {
        // Network storage: the URL without query and fragment is the image.
        std::vector<char> bare(URL_BUF_SIZE);
        if (url_strip_query(url, bare.data(), bare.size()) != 0) {
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid image url");
            return nullptr;
        }
        image = bare.data();
        f = format_of(ext);
        static const ext_format raw = {"", "raw"};
        if (!f && ext.empty()) f = &raw;
    } else {
        std::vector<char> path(URL_BUF_SIZE);
        if (url_get_path(url, path.data(), path.size()) != 0) {
            BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid image path");
            return nullptr;
        }
        std::error_code ec;
        image = fs::absolute(fs::path(path.data()), ec).lexically_normal().string();
        f = format_of(ext);
    }
    if (!f || !f->format) {
        BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "image format %s is not supported", ext.c_str());
        return nullptr;
    }
    if (!is_scheme_url(url)) {
        std::string why = foreign_refs(image, f->format);
        if (!why.empty()) {
            BD_SET_ERR(dev, VERR_ACCESS_DENIED, "%s", why.c_str());
            return nullptr;
        }
    }
    const bool ro = (args->flags & 0x1) != 0;
    int32_t port = 0;
    popen2_ptr t(start_tool(dev, image, f->format, ro, &port));
    if (!t) return nullptr;
    const std::string nbd_url = "nbd://127.0.0.1:" + std::to_string(port);
    nbdcli *c = nullptr;
    errp e;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(QEMU_CONNECT_MS);
    for (;;) {
        errp_reset(&e);
        c = nbdcli_connect(nbd_url.c_str(), args->flags, &e);
        if (c || std::chrono::steady_clock::now() >= until || popen2_status(t.get()) != -1) break;
        usleep(10000);
    }
    if (!c) {
        dev->err = e;
        return nullptr;
    }
    nbdcli_ptr client(c);
    auto *st = static_cast<qemu_state *>(os_malloc0(sizeof(qemu_state)));
    if (!st) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    st->tool = t.release();
    st->client = client.release();
    dev->size = nbdcli_size(c);
    dev->dev_type = BD_TYPE_BDEV;
    if (dev->sector_size == 0) dev->sector_size = nbdcli_block_size(c);
    return st;
}

int32_t qemu_close(void *state)
{
    auto *st = static_cast<qemu_state *>(state);
    if (!st) return 0;
    nbdcli_close(st->client);
    popen2_close(st->tool);
    os_free(st);
    return 0;
}

uint32_t cut(const nbdcli *c, uint64_t off, uint32_t len)
{
    const uint64_t size = nbdcli_size(c);
    if (off >= size) return 0;
    return size - off < len ? uint32_t(size - off) : len;
}

int32_t qemu_read(bd_dev *dev, void *state, uint64_t off, void *buf, uint32_t len)
{
    nbdcli *c = static_cast<qemu_state *>(state)->client;
    len = cut(c, off, len);
    return len ? nbdcli_read(c, buf, len, off, &dev->err) : 0;
}

int32_t qemu_write(bd_dev *dev, void *state, uint64_t off, const void *buf, uint32_t len)
{
    nbdcli *c = static_cast<qemu_state *>(state)->client;
    len = cut(c, off, len);
    return len ? nbdcli_write(c, buf, len, off, &dev->err) : 0;
}

uint64_t qemu_size(bd_dev *, void *state)
{
    return nbdcli_size(static_cast<qemu_state *>(state)->client);
}

int32_t qemu_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t arg_len)
{
    return bd_nbd_ioctl(dev, static_cast<qemu_state *>(state)->client, code, arg, arg_len);
}

bd_driver g_qemu = {
    .id = BD_DRV_QEMU,
    .name = "qemu",
    .bdrv_probe = qemu_probe,
    .bdrv_open = qemu_open,
    .bdrv_close = qemu_close,
    .bdrv_read = qemu_read,
    .bdrv_write = qemu_write,
    .bdrv_size = qemu_size,
    .bdrv_ioctl = qemu_ioctl,
};

} // namespace

void bd_qemu_test_tool(const char *path)
{
    std::lock_guard<std::mutex> g(g_tool_mu);
    g_tool_test_on = path != nullptr;
    g_tool_test = path ? path : "";
    if (!path) g_tool_known = false;
}

const char *bd_qemu_tool()
{
    static thread_local std::string t;
    t = tool();
    return t.c_str();
}

bd_driver *bd_qemu_init()
{
    return &g_qemu;
}
