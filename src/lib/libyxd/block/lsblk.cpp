// Block-device listing.
#undef LOG_TAG
#define LOG_TAG "lsblk"

#include "libyxd/block/lsblk.h"

#include <dirent.h>
#include <glob.h>
#include <mntent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_sysroot.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"
#include "libyxd/block/vdev.h"

namespace
{

std::mutex g_mu;              // the blacklist and the root
str_vector *g_blacklist;      // patterns, without letter case
std::string g_dev_root;       // "" for "/"

// Entries of the /dev/block walk that are never probed.
const char *const WALK_SKIP = "/dev/bpsm0|/dev/audit*|/dev/dumpdev|/dev/stdin|/dev/stdout|"
                              "/dev/stderr|/dev/urandom|/dev/fd/*";
const char *const WALK_SKIP2 = "/dev/mem|/dev/dsp0";
constexpr int WALK_DEPTH_MAX = 16;

struct mount {
    std::string dir, type;
};

// The listing under construction.
struct listing {
    str_buf *text;
    int32_t n = 0;
    std::string root;                    // prefix of the /dev candidates
    std::unordered_set<std::string> seen; // paths listed so far
    // The mount table, read once per listing: the first entry of each
    // device, as os_dev_get_mount finds it ("/etc/mtab", else "/proc/mounts").
    std::unordered_map<std::string, mount> mounts;
};

void read_mounts(listing &l)
{
    FILE *f = setmntent(os_sysroot_path(os_sysroot::etc, "/mtab").c_str(), "re");
    if (!f) f = setmntent(os_sysroot_path(os_sysroot::proc, "/mounts").c_str(), "re");
    if (!f) {
        log_verb("setmntent failed\n");
        return;
    }
    struct mntent ent;
    char buf[8192];
    while (getmntent_r(f, &ent, buf, sizeof buf))
        l.mounts.emplace(ent.mnt_fsname, mount{ent.mnt_dir, ent.mnt_type});
    endmntent(f);
}

// Backslashes and control characters as C escapes: the tab escape, then
// three-digit octal for the control characters it leaves as they are.
std::string esc(const char *s)
{
    std::string out;
    char *t = str_escape_tab(s);
    if (!t) return out;
    for (const char *p = t; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            char o[5];
            snprintf(o, sizeof o, "\\%03o", c);
            out += o;
        } else {
            out += char(c);
        }
    }
    os_free(t);
    return out;
}

bool blacklisted(const char *path)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_blacklist) return false;
    for (uint32_t i = 0; i < g_blacklist->count; i++)
        if (pl_glob_match(g_blacklist->items[i], path, true, false)) return true;
    return false;
}

// Opens a candidate: a path of the host under the root, or a virtual
// device by its name. Only what could be a disk is opened: a name that is
// missing, a pipe or a socket is not.
os_file *open_candidate(const listing &l, const char *path, bool host)
{
    std::string real = host ? l.root + path : path;
    if (host) {
        struct stat st;
        if (stat(real.c_str(), &st) != 0) {
            log_verb("open %s error: %s\n", path, os_strerror_last());
            return nullptr;
        }
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
            log_verb("open %s error: not a device\n", path);
            return nullptr;
        }
    }
    os_file *f = os_file_open(real.c_str(), PL_OF_RO | PL_OF_POPEN);
    if (!f) log_verb("open %s error: %s\n", path, os_strerror_last());
    return f;
}

// Adds the device at path; 1 when it was added.
int32_t check_and_add(listing &l, const char *path, bool host = true)
{
    log_verb("open [%s]\n", path);
    if (blacklisted(path)) {
        log_verb("lsblk_filt_drop return!!\n");
        return 0;
    }
    if (l.seen.count(path)) return 0;
    os_file *f = open_candidate(l, path, host);
    if (!f) return 0;
    os_file_info info{};
    bool ok = os_file_get_info(f, &info);
    os_file_close(f);
    if (!ok) {
        log_verb("dev get_info failed\n");
        return 0;
    }
    log_verb("type=0x%x len=%lld ssize=%d\n", info.type, (long long)info.size,
             int(info.sector_size));
    if (info.size == 0) {
        log_verb("dev len=0 return\n");
        return 0;
    }
    if (info.type == OS_FT_DIR) {
        log_verb("dev is dir return\n");
        return 0;
    }
    lsblk_dev d{};
    d.len = info.size;
    d.ssize = info.sector_size;
    d.free_bytes = uint64_t(-1);
    str_safecopy_trunc(d.model, sizeof d.model, info.model);
    str_trim(d.model);
    auto m = l.mounts.find(path);
    if (m != l.mounts.end()) {
        str_safecopy_trunc(d.mnt_dir, sizeof d.mnt_dir, m->second.dir.c_str());
        str_safecopy_trunc(d.mnt_type, sizeof d.mnt_type, m->second.type.c_str());
    }
    if (d.mnt_dir[0]) {
        // Only the free blocks are wanted: statfs of the mount directory.
        uint64_t v[OS_VFS_COUNT];
        if (os_statvfs(d.mnt_dir, v) == 0) {
            uint64_t unit = v[OS_VFS_FRSIZE] ? v[OS_VFS_FRSIZE] : v[OS_VFS_BSIZE];
            d.free_bytes = v[OS_VFS_BFREE] * unit;
        }
    }
    int32_t n = l.n;
    str_buf *b = l.text;
    str_buf_printf(b, "dev[%d].name=[%s]\n", n, esc(path).c_str());
    str_buf_printf(b, "dev[%d].len=[%lld]\n", n, (long long)d.len);
    str_buf_printf(b, "dev[%d].ssize=[%d]\n", n, int(d.ssize));
    if (d.free_bytes != uint64_t(-1))
        str_buf_printf(b, "dev[%d].free_bytes=[%lld]\n", n, (long long)d.free_bytes);
    if (d.mnt_dir[0]) {
        str_buf_printf(b, "dev[%d].mnt_type=[%s]\n", n, esc(d.mnt_type).c_str());
        str_buf_printf(b, "dev[%d].mnt_dir=[%s]\n", n, esc(d.mnt_dir).c_str());
    }
    if (d.model[0]) str_buf_printf(b, "dev[%d].model=[%s]\n", n, esc(d.model).c_str());
    l.seen.insert(path);
    l.n++;
    log_verb("<==\n");
    return 1;
}

void scan_partitions(listing &l)
{
    FILE *f = fopen(os_sysroot_path(os_sysroot::proc, "/partitions").c_str(), "re");
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned major, minor, blocks;
        char name[128];
        if (sscanf(line, " %u %u %u %127[^\n ]", &major, &minor, &blocks, name) != 4) continue;
        check_and_add(l, ("/dev/" + std::string(name)).c_str());
    }
    fclose(f);
}

// The prefix with glob's special characters escaped.
std::string glob_quote(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

void scan_glob(listing &l, const char *pattern)
{
    glob_t g{};
    std::string full = glob_quote(l.root) + pattern;
    if (glob(full.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++)
            check_and_add(l, g.gl_pathv[i] + l.root.size());
    }
    globfree(&g);
}

// Every entry below dir (a listed path, without the root), directories
// walked, anything else probed.
void hd_enmu_dir(listing &l, const std::string &dir, int depth)
{
    if (depth > WALK_DEPTH_MAX) return;
    DIR *d = opendir((l.root + dir).c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string path = dir + "/" + e->d_name;
        if (pl_glob_match_list_cs(path.c_str(), WALK_SKIP) ||
            pl_glob_match_list_cs(path.c_str(), WALK_SKIP2))
            continue;
        struct stat st;
        if (lstat((l.root + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            hd_enmu_dir(l, path, depth + 1);
        else
            check_and_add(l, path.c_str());
    }
    closedir(d);
}

} // namespace

char *lsblk_list()
{
    listing l;
    l.text = str_buf_new();
    if (!l.text) {
        log_error("str_buf_new failed\n");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        l.root = g_dev_root;
    }
    char name[64];
    try {
        read_mounts(l);
        scan_partitions(l);
        for (char c = 'a'; c <= 'h'; c++) {
            snprintf(name, sizeof name, "/dev/hd%c", c);
            check_and_add(l, name);
        }
        for (unsigned ctl = 0; ctl <= 7; ctl++)
            for (unsigned disk = 0; disk <= 7; disk++) {
                snprintf(name, sizeof name, "/dev/ida/c%ud%u", ctl, disk);
                check_and_add(l, name);
            }
        for (unsigned disk = 0; disk <= 7; disk++) {
            snprintf(name, sizeof name, "/dev/cciss/c0d%u", disk);
            check_and_add(l, name);
        }
        for (unsigned i = 0; i <= 9; i++) {
            snprintf(name, sizeof name, "/dev/rd/c0d%u", i);
            check_and_add(l, name);
        }
        for (unsigned i = 0; i <= 14; i++) {
            snprintf(name, sizeof name, "/dev/ataraid/d%u", i);
            check_and_add(l, name);
        }
        for (char c = 'a'; c <= 'd'; c++) {
            snprintf(name, sizeof name, "/dev/pd%c", c);
            check_and_add(l, name);
        }
        for (char c = 'a'; c <= 'z'; c++) {
            snprintf(name, sizeof name, "/dev/i2o/hd%c", c);
            check_and_add(l, name);
        }
        for (unsigned i = 0; i <= 9; i++) {
            snprintf(name, sizeof name, "/dev/mmcblk%u", i);
            check_and_add(l, name);
        }
        for (const char *p : {"/dev/sd[a-z]", "/dev/sd[a-z][a-z]", "/dev/mapper/*", "/dev/md*",
                              "/dev/sr?", "/dev/dm-*", "/dev/vd[a-z]", "/dev/xvd?",
                              "/dev/loop[0-9]*", "/dev/nvme[0-9]n[0-9]"})
            scan_glob(l, p);
        hd_enmu_dir(l, "/dev/block", 0);
        check_and_add(l, "/dev/ram");
        check_and_add(l, "/dev/pmem");
        for (uint32_t i = 0; const char *v = vdev_name_at(i); i++)
            check_and_add(l, std::string(v).c_str(), false);
    } catch (...) {
        log_error("lsblk_list: out of memory\n");
    }
    char *text = str_buf_detach(l.text);
    if (!text && l.n == 0) errno = 0; // nothing to list is no failure
    return text;
}

int32_t lsblk_set_blacklist(const char *text)
{
    if (!text) return 0;
    str_vector parts;
    str_vector_init(&parts, STR_VEC_OWN);
    // The parts' texts go on every way out.
    std::unique_ptr<str_vector, pl_closer<str_vector_exit>> parts_owner(&parts);
    if (str_vector_split(text, "|", &parts) != 0) return -1;
    int32_t r = 0;
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_blacklist)
        g_blacklist = str_vector_new(STR_VEC_OWN | STR_VEC_NOCASE | STR_VEC_UNIQUE |
                                     STR_VEC_SKIP_EMPTY);
    if (!g_blacklist) r = -1;
    for (uint32_t i = 0; r == 0 && i < parts.count; i++) {
        if (!parts.items[i]) continue;
        std::string p = parts.items[i];
        size_t a = p.find_first_not_of(" \t"), z = p.find_last_not_of(" \t");
        p = a == std::string::npos ? "" : p.substr(a, z - a + 1);
        if (str_vector_push_back(g_blacklist, p.c_str()) != 0) r = -1;
    }
    return r;
}

void lsblk_free_blacklist()
{
    std::lock_guard<std::mutex> g(g_mu);
    str_vector_free(g_blacklist);
    g_blacklist = nullptr;
}

void lsblk_set_dev_root(const char *root)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_dev_root = root ? root : "";
    while (!g_dev_root.empty() && g_dev_root.back() == '/')
        g_dev_root.pop_back();
}
