// Device models, mount points and volume figures.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_system2.h"
#include "libpal/os/posix/os_sysroot.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

namespace
{

// How long the label program may take.
constexpr int32_t label_timeout_ms = 3000;

// A fixed-width text field of an inquiry reply, trimmed.
std::string field_text(const uint8_t *p, size_t n)
{
    std::string s(reinterpret_cast<const char *>(p), n);
    s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back('\0');
    return str_trim(buf.data());
}

void model_ata(int32_t fd, std::string &out)
{
    uint8_t id[512] = {};
    int r = ioctl(fd, HDIO_GET_IDENTITY, id);
    log_verb("HDIO_GET_IDENTITY ret=%d [%s]\n", r, strerror(errno));
    if (r != 0) return;
    std::string model = field_text(id + 54, 40);
    std::string serial = field_text(id + 20, 19);
    if (!serial.empty() && !str_chk_chrs(serial.c_str(), STR_CHK_ALPHA | STR_CHK_DIGIT))
        serial.clear();
    out = serial.empty() ? model : model + "|" + serial;
    log_verb("tmp1=%s\n", out.c_str());
}

void model_scsi(int32_t fd, std::string &out)
{
    int version = 0;
    int r = ioctl(fd, SG_GET_VERSION_NUM, &version);
    log_verb("SG_GET_VERSION_NUM ret=%d [%s]\n", r, strerror(errno));
    if (r != 0 || version < 30000) return;
    uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t reply[96] = {}, sense[32] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = sizeof cdb;
    h.mx_sb_len = sizeof sense;
    h.dxfer_len = sizeof reply;
    h.dxferp = reply;
    h.cmdp = cdb;
    h.sbp = sense;
    h.timeout = 20000;
    if (ioctl(fd, SG_IO, &h) != 0 || (h.info & SG_INFO_OK_MASK) != SG_INFO_OK) return;
    std::string vendor = field_text(reply + 8, 8), product = field_text(reply + 16, 16),
                rev = field_text(reply + 32, 4);
    log_verb("1: %s\n", vendor.c_str());
    log_verb("2: %s\n", product.c_str());
    log_verb("3: %s\n", rev.c_str());
    out = vendor + "-" + product;
}

// The first line of a small file, trimmed; "" when unreadable.
std::string first_line(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return "";
    char line[256] = "";
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
    return str_trim(line);
}

std::string base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

// Blank-separated tokens of a line.
std::vector<std::string> tokens(const char *line)
{
    std::vector<std::string> v;
    for (const char *p = line; *p;) {
        while (*p && chr_is_space(static_cast<unsigned char>(*p)))
            p++;
        const char *s = p;
        while (*p && !chr_is_space(static_cast<unsigned char>(*p)))
            p++;
        if (p > s) v.emplace_back(s, p);
    }
    return v;
}

void model_mtd(const char *path, std::string &out)
{
    const char *last = nullptr;
    for (const char *p = strstr(path, "mtdblock"); p; p = strstr(p + 1, "mtdblock"))
        last = p;
    if (!last) return;
    std::string key = "mtd" + std::string(last + 8) + ":";
    log_verb("/dev/mtd dev_name=[%s]\n", last + 8);
    FILE *f = fopen(os_sysroot_path(os_sysroot::proc, "/mtd").c_str(), "re");
    if (!f) {
        log_verb("open /proc/mtd failed\n");
        return;
    }
    char line[512];
    while (out.empty() && fgets(line, sizeof line, f)) {
        auto t = tokens(line);
        if (t.size() < 4 || t[0] != key) continue;
        std::string name = t[3];
        name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
        out = name;
    }
    fclose(f);
}

void model_mtdparts(const char *path, std::string &out)
{
    int idx = -1;
    for (const char *mark : {"/mmcblk1p", "/bml"}) {
        const char *last = nullptr;
        for (const char *p = strstr(path, mark); p; p = strstr(p + 1, mark))
            last = p;
        if (!last) continue;
        idx = atoi(last + strlen(mark)) - 1;
        log_verb("/proc/cmdline idx=[%d]\n", idx);
        break;
    }
    if (idx < 0) return;
    FILE *f = fopen(os_sysroot_path(os_sysroot::proc, "/cmdline").c_str(), "re");
    if (!f) {
        log_verb("open /proc/cmdline failed\n");
        return;
    }
    std::string text;
    char chunk[1024];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    log_verb("/proc/cmdline 1==>\n");
    size_t at = text.find("mtdparts=");
    if (at == std::string::npos) return;
    std::string parts = text.substr(at + 9);
    parts = parts.substr(0, parts.find_first_of(" \t\n"));
    int i = 0;
    for (size_t pos = 0; pos <= parts.size(); i++) {
        size_t end = parts.find(',', pos);
        std::string part = parts.substr(pos, end == std::string::npos ? end : end - pos);
        if (i == idx) {
            size_t open = part.find('('),
                   close = part.find(')', open == std::string::npos ? 0 : open);
            if (open != std::string::npos && close != std::string::npos)
                out = part.substr(open + 1, close - open - 1);
            return;
        }
        if (end == std::string::npos) break;
        pos = end + 1;
    }
}

// Opens the mount table: "/etc/mtab", else "/proc/mounts".
FILE *open_mounts()
{
    FILE *f = setmntent(os_sysroot_path(os_sysroot::etc, "/mtab").c_str(), "re");
    if (!f) f = setmntent(os_sysroot_path(os_sysroot::proc, "/mounts").c_str(), "re");
    if (!f) log_error("setmntent failed\n");
    return f;
}

} // namespace

int32_t os_dev_get_model_imp(int32_t fd, char *out, uint32_t size, const char *path)
{
    PL_CHK_ASSERT(out && size, 0);
    if (!path) path = "";
    log_verb("fd=%d name=%s\n", fd, path);
    std::string text = out;
    if (text.empty()) model_ata(fd, text);
    if (text.empty()) model_scsi(fd, text);
    if (text.empty()) {
        log_verb("read_device_sysfs_file ==>\n");
        std::string base = base_name(path);
        if (!base.empty() && base != "." && base != "..")
            text = first_line(
                os_sysroot_path(os_sysroot::sys, ("/block/" + base + "/device/model").c_str()));
    }
    if (text.empty()) {
        log_verb("/proc/mtd ==>\n");
        model_mtd(path, text);
    }
    if (text.empty()) {
        log_verb("/proc/cmdline ==>\n");
        model_mtdparts(path, text);
    }
    str_safecopy_trunc(out, size, text.c_str());
    return 0;
}

int32_t os_dev_get_mount(const char *dev, const char *field, char *out, uint32_t size)
{
    PL_CHK_ASSERT(dev && field && out && size, -1);
    out[0] = '\0';
    bool dir = !strcmp(field, "mnt_dir");
    if (!dir && strcmp(field, "mnt_type") != 0) return -1;
    FILE *f = open_mounts();
    if (!f) return -1;
    // getmntent decodes the octal escapes of the table already.
    struct mntent ent;
    char buf[8192];
    int32_t r = -1;
    while (r != 0 && getmntent_r(f, &ent, buf, sizeof buf)) {
        if (strcmp(ent.mnt_fsname, dev) != 0) continue;
        str_safecopy_trunc(out, size, dir ? ent.mnt_dir : ent.mnt_type);
        r = 0;
    }
    endmntent(f);
    return r;
}

int32_t os_path_existing_parent(const char *path, char *out, size_t size)
{
    PL_CHK_ASSERT(path && out && size, -1);
    out[0] = '\0';
    // A path that does not fit is refused: a shorter one names another.
    std::string p = path;
    if (p.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    while (!p.empty() && access(p.c_str(), F_OK) != 0 && errno == ENOENT) {
        size_t cut = p.rfind('/');
        if (cut == std::string::npos)
            p.clear();
        else if (cut == 0)
            p.assign(1, '/'); // not = "/": g++ 12 warns -Wrestrict there
        else
            p.resize(cut);
    }
    if (p.empty()) p.assign(1, '/');
    if (p.size() >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}

int32_t os_path_mount_point(const char *path, char *out, size_t size)
{
    PL_CHK_ASSERT(path && out && size, -1);
    if (os_path_existing_parent(path, out, size) != 0) return -1;
    struct stat want;
    if (stat(out, &want) != 0) return -1;
    FILE *f = open_mounts();
    if (!f) return -1;
    struct mntent ent;
    char buf[8192];
    int32_t r = -1;
    while (r != 0 && getmntent_r(f, &ent, buf, sizeof buf)) {
        struct stat st;
        if (stat(ent.mnt_dir, &st) == 0 && st.st_dev == want.st_dev) {
            str_safecopy_trunc(out, size, ent.mnt_dir);
            r = 0;
        }
    }
    endmntent(f);
    return r;
}

namespace
{

// The device of the mount table entry for a mount directory; "" if none.
std::string device_of(const char *mount_dir)
{
    FILE *f = open_mounts();
    if (!f) return "";
    struct mntent ent;
    char buf[8192];
    std::string dev;
    while (dev.empty() && getmntent_r(f, &ent, buf, sizeof buf))
        if (!strcmp(ent.mnt_dir, mount_dir)) dev = ent.mnt_fsname;
    endmntent(f);
    return dev;
}

// The label of a device from the label program's "dev: LABEL="x"" line.
void read_label(const std::string &dev, char *out, size_t size)
{
    std::string prog = os_sysroot_label_prog();
    char *argv[] = {prog.data(), const_cast<char *>("-s"), const_cast<char *>("LABEL"),
                    const_cast<char *>(dev.c_str()), nullptr};
    char *text = nullptr;
    int32_t st = os_system_argv(argv, label_timeout_ms, &text, nullptr);
    if (!text) {
        LOG2_CALL_(LOG_LV_ERR | LOG_F_ERRNO, "os_popen error: ");
        return;
    }
    std::string all = text;
    os_free(text);
    if (st < 0)
        log_debug("%s %s: no answer in %d ms\n", prog.c_str(), dev.c_str(), label_timeout_ms);
    const std::string key = dev + ":";
    for (size_t pos = 0; pos < all.size();) {
        size_t end = all.find('\n', pos);
        std::string line = all.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? all.size() : end + 1;
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string val = line.substr(key.size());
        if (val.size() > 511) val.resize(511);
        size_t eq = val.find('=');
        if (eq == std::string::npos) continue;
        char label[512];
        str_safecopy_trunc(label, sizeof label, val.c_str() + eq + 1);
        str_trim(label);
        str_safecopy_trunc(out, size, str_trim_quotes(label));
        return;
    }
}

} // namespace

int32_t get_popen_val(const char *path, os_vol_info *info)
{
    PL_CHK_ASSERT(path && info, -1);
    *info = os_vol_info{};
    char mp[4096];
    // With no mount matching, the deepest existing part answers; a path
    // refused as too long has none.
    if (os_path_mount_point(path, mp, sizeof mp) != 0 && !mp[0]) return -1;
    struct statfs sf;
    if (statfs(mp, &sf) != 0) return -1;
    uint64_t unit =
        sf.f_frsize ? static_cast<uint64_t>(sf.f_frsize) : static_cast<uint64_t>(sf.f_bsize);
    info->avail_bytes = static_cast<uint64_t>(sf.f_bavail) * unit;
    info->free_bytes = static_cast<uint64_t>(sf.f_bfree) * unit;
    info->total_bytes = static_cast<uint64_t>(sf.f_blocks) * unit;
    info->name_len = sf.f_namelen ? static_cast<uint32_t>(sf.f_namelen) : 255;
    str_safecopy_trunc(info->fs_name, sizeof info->fs_name,
                       os_fs_type(static_cast<uint32_t>(sf.f_type)));
    // Only a real device is asked, by argument: the device text of a mount
    // can be anything its file system chose.
    std::string dev = device_of(mp);
    if (dev.compare(0, 5, "/dev/") == 0) read_label(dev, info->vol_name, sizeof info->vol_name);
    return 0;
}

int32_t os_statvfs(const char *path, uint64_t *out)
{
    PL_CHK_ASSERT(path && out, -1);
    struct statvfs v;
    int r = statvfs(path, &v);
    if (r < 0) return r;
    out[OS_VFS_BSIZE] = v.f_bsize;
    out[OS_VFS_FRSIZE] = v.f_frsize;
    out[OS_VFS_BLOCKS] = v.f_blocks;
    out[OS_VFS_BFREE] = v.f_bfree;
    out[OS_VFS_BAVAIL] = v.f_bavail;
    out[OS_VFS_FILES] = v.f_files;
    out[OS_VFS_FFREE] = v.f_ffree;
    out[OS_VFS_FAVAIL] = v.f_favail;
    out[OS_VFS_FSID] = v.f_fsid;
    out[OS_VFS_FLAG] = v.f_flag;
    out[OS_VFS_NAMEMAX] = v.f_namemax;
    return 0;
}
