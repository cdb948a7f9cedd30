// The "smif" driver over the image libraries' operation tables.
//
// Images are read only, with one exception: a new EWF image is written front
// to back. Its MD5 and SHA-1 cover exactly the bytes the library took, and
// are stored at close only when every write and the close succeeded.
#include "libblock/bd_smif.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "libblock/bd_io.h"
#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/open_flags.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"
#include "libpal/utils/url.h"

namespace
{

constexpr const char *PROBE_PATTERNS =
    "*.000;*.001;*.vmdk;*.vhd;*.vhdx;*.s01;*.e01;*.ex01;*.qcow;*.qcow2;*.qcow3";
constexpr const char *DASHES = "--------------------------------------------\n";
constexpr size_t BACKTRACE_SIZE = 8192;
constexpr uint8_t EWF_FORMAT_ENCASE6 = 0x06;
constexpr int ACCESS_READ = 1; // the same value in every library
constexpr int EWF_ACCESS_WRITE = 2;
constexpr uint32_t WRITE_FLAGS = PL_OF_WO | PL_OF_RW | PL_OF_APPEND | PL_OF_TRUNC;

std::once_flag g_init_once;
bool g_init_failed = false;

struct smif_state {
    intptr_t *handle;
    const smif_ops *ops;
    uint32_t flags;
    bool opened;  // the library opened the image: close it
    bool create;  // a new EWF image
    std::vector<std::pair<uint64_t, uint64_t>> bad; // sectors (first, count) with bad checksums
    bool failed;  // a write or a digest failed: the image is not what was written
    uint64_t end; // bytes the library took (creation)
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    std::string made; // the first segment file of a new image
};

// A library error object, freed with its table.
struct lib_err {
    const smif_ops *ops;
    intptr_t *e = nullptr;
    explicit lib_err(const smif_ops *o) : ops(o) {}
    ~lib_err() { reset(); }
    void reset()
    {
        if (e) ops->error_free(&e);
        e = nullptr;
    }
    lib_err(const lib_err &) = delete;
    lib_err &operator=(const lib_err &) = delete;
};

// The step (debug), the library's backtrace between dash lines (err), and
// status -1 with the library's text after its first ':'.
void report(bd_dev *dev, const char *step, lib_err &err)
{
    log_debug("%s", step);
    if (!err.e) {
        if (dev) {
            std::string s(step);
            while (!s.empty() && s.back() == '\n')
                s.pop_back();
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s", s.c_str());
        }
        return;
    }
    std::vector<char> bt(BACKTRACE_SIZE, '\0');
    if (err.ops->error_backtrace_sprint(err.e, bt.data(), bt.size()) < 0) bt[0] = '\0';
    bt.back() = '\0';
    log_error("%s", DASHES);
    log_error("%s\n", bt.data());
    log_error("%s", DASHES);
    char text[ERRP_MSG_SIZE] = "";
    if (err.ops->error_sprint(err.e, text, sizeof(text)) < 0) text[0] = '\0';
    text[sizeof(text) - 1] = '\0';
    if (dev) BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s", smif_err_text(text));
    err.reset();
}

void close_state(smif_state *st)
{
    if (!st) return;
    if (st->handle) {
        lib_err err(st->ops);
        if (st->opened && st->ops->close(st->handle, &err.e) != 0)
            report(nullptr, "handle_close failed\n", err);
        err.reset();
        st->ops->handle_free(&st->handle, &err.e);
    }
    st->~smif_state();
    os_free(st);
}

using smif_state_ptr = std::unique_ptr<smif_state, pl_closer<close_state>>;

smif_state *new_state(const smif_ops *ops, uint32_t flags)
{
    void *mem = os_malloc0(sizeof(smif_state));
    if (!mem) return nullptr;
    auto *st = new (mem) smif_state();
    st->ops = ops;
    st->flags = flags;
    return st;
}

// ---- EWF segment names ----

bool is_digits(const std::string &s)
{
    return s.size() == 2 && isdigit((unsigned char)s[0]) && isdigit((unsigned char)s[1]) && s != "00";
}

bool is_letters(const std::string &s)
{
    return s.size() == 2 && isalpha((unsigned char)s[0]) && isalpha((unsigned char)s[1]);
}

// A segment extension of an EWF set: E01-E99 (also S.. and L..), Ex01-Ex99
// (also Lx..), in either case; with letters only past the 99th segment
// (EAA.., FAA..), which counts only when the set reaches it.
int segment_kind(const std::string &ext, bool letters)
{
    auto lower = [](char c) { return char(tolower((unsigned char)c)); };
    if (ext.size() == 3) {
        char c0 = lower(ext[0]);
        std::string tail = ext.substr(1);
        if ((c0 == 'e' || c0 == 's' || c0 == 'l') && is_digits(tail)) return tail == "99" ? 2 : 1;
        if (letters && c0 >= 'e' && c0 <= 'z' && is_letters(tail)) return 1;
    } else if (ext.size() == 4 && lower(ext[1]) == 'x') {
        char c0 = lower(ext[0]);
        std::string tail = ext.substr(2);
        if ((c0 == 'e' || c0 == 'l') && is_digits(tail)) return tail == "99" ? 2 : 1;
        if (letters && c0 >= 'e' && c0 <= 'z' && is_letters(tail)) return 1;
    }
    return 0;
}

// The segment files beside base ("<dir>/<name>" without extension).
std::vector<std::string> ewf_segments(const std::string &base)
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    fs::path b(base);
    fs::path dir = b.has_parent_path() ? b.parent_path() : fs::path(".");
    std::string stem = b.filename().string() + ".";
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> cands;
    bool letters = false;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) continue;
        std::string ext = name.substr(stem.size());
        int k = segment_kind(ext, true);
        if (!k) continue;
        if (segment_kind(ext, false) == 2) letters = true;
        cands.emplace_back(ext, (dir / name).string());
    }
    for (auto &[ext, path] : cands)
        if (segment_kind(ext, letters)) out.push_back(path);
    return out;
}

// A split raw set whose globbing stopped at a missing segment while later
// segments exist: the name of the first missing one, else "".
std::string split_gap(char **names, int count)
{
    namespace fs = std::filesystem;
    if (count < 1) return {};
    std::string last = names[count - 1];
    size_t d = last.size();
    while (d > 0 && isdigit((unsigned char)last[d - 1]))
        --d;
    size_t width = last.size() - d;
    if (width == 0 || width > 9) return {};
    unsigned long long at = std::stoull(last.substr(d));
    fs::path prefix(last.substr(0, d));
    std::string stem = prefix.filename().string();
    fs::path dir = prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() != stem.size() + width || name.compare(0, stem.size(), stem) != 0) continue;
        std::string num = name.substr(stem.size());
        bool digits = true;
        for (char c : num)
            digits &= isdigit((unsigned char)c) != 0;
        if (digits && std::stoull(num) > at) {
            char next[32];
            snprintf(next, sizeof(next), "%0*llu", int(width), at + 1);
            return last.substr(0, d) + next;
        }
    }
    return {};
}

// ---- open ----

int32_t url_value(bd_dev *dev, const char *url, const char *key, char *out, size_t size)
{
    if (url_query_get_imp(url, key, "", out, size) != 0) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "url param %s invalid", key);
        return -1;
    }
    return 0;
}

// The new image's settings, checked before anything on disk changes.
struct ewf_params {
    int8_t level;
    std::vector<std::pair<const char *, std::string>> headers;
};

int32_t ewf_read_params(bd_dev *dev, const char *url, ewf_params *p)
{
    char v[ERRP_MSG_SIZE];
    if (url_value(dev, url, "pack_level", v, sizeof(v)) != 0) return -1;
    if (!v[0] || !strcmp(v, "0"))
        p->level = 0;
    else if (!strcmp(v, "1") || !strcmp(v, "2"))
        p->level = int8_t(v[0] - '0');
    else {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "url param %s=%s invalid", "pack_level", v);
        return -1;
    }
    static const struct {
        const char *key, *id;
    } map[] = {
        {"case_number", "case_number"},
        {"evidence_number", "evidence_number"},
        {"description", "description"},
        {"examiner", "examiner_name"},
        {"ewf_notes", "notes"},
        {"acquiry_os_ver", "acquiry_operating_system"},
        {"acquiry_soft_ver", "acquiry_software_version"},
    };
    for (const auto &m : map) {
        if (url_value(dev, url, m.key, v, sizeof(v)) != 0) return -1;
        if (v[0]) p->headers.emplace_back(m.id, v);
    }
    return 0;
}

// An existing set of the base name: refused, or removed with TRUNC.
int32_t ewf_clear_old(bd_dev *dev, const std::string &base, uint32_t flags)
{
    std::vector<std::string> old = ewf_segments(base);
    if (old.empty()) return 0;
    if (!(flags & PL_OF_TRUNC)) {
        log_error("EWF image exists: %s (%zu segments)\n", old.front().c_str(), old.size());
        BD_SET_ERR(dev, os_verr_get(EEXIST), "EWF image exists");
        return -1;
    }
    for (const std::string &f : old) {
        log_debug("remove old segment [%s]\n", f.c_str());
        if (os_remove(f.c_str()) != 0) {
            int eno = errno;
            BD_SET_ERR(dev, os_verr_get(eno), "remove [%s] failed: %s", f.c_str(), os_strerror(eno));
            return -1;
        }
    }
    return 0;
}

int32_t ewf_create(bd_dev *dev, smif_state *st, const char *path, const ewf_params &p)
{
    const smif_ops *o = st->ops;
    lib_err err(o);
    std::vector<char> base(path, path + strlen(path) + 1);
    path_del_ext(base.data());
    char *names[1] = {base.data()};
    if (o->open_list(st->handle, names, 1, EWF_ACCESS_WRITE, &err.e) != 1) {
        report(dev, "handle_open failed\n", err);
        return -1;
    }
    st->opened = true;
    st->made = std::string(base.data()) + ".E01";
    // The library's default format keeps MD5 only; EnCase 6 keeps SHA-1 too.
    if (o->set_format && o->set_format(st->handle, EWF_FORMAT_ENCASE6, &err.e) != 1) {
        report(dev, "set_format failed\n", err);
        return -1;
    }
    pl_md5_init(&st->md5);
    pl_sha1_init(&st->sha1);
    if (o->set_bytes_per_sector(st->handle, dev->sector_size, &err.e) != 1) {
        report(dev, "set_bytes_per_sector failed\n", err);
        return -1;
    }
    if (o->set_maximum_segment_size(st->handle, 0, &err.e) != 1) {
        report(dev, "ewf_set_maximum_segment_size failed\n", err);
        return -1;
    }
    if (o->set_compression_method && o->set_compression_method(st->handle, 1, &err.e) != 1) {
        report(dev, "set_compression_method failed\n", err);
        return -1;
    }
    if (o->set_compression_values(st->handle, p.level, 1, &err.e) != 1) {
        report(dev, "set_compression_values failed\n", err);
        return -1;
    }
    for (const auto &[id, val] : p.headers) {
        if (o->set_header_value(st->handle, reinterpret_cast<const uint8_t *>(id), strlen(id),
                                reinterpret_cast<const uint8_t *>(val.data()), val.size(),
                                &err.e) != 1) {
            log_warn("set header value %s failed\n", id);
            err.reset();
        }
    }
    log_debug("fsize=%lld ###\n", 0ll);
    log_info("create EWF image [%s] pack_level=%d\n", st->made.c_str(), int(p.level));
    return 0;
}

int32_t read_open(bd_dev *dev, smif_state *st, const char *path)
{
    const smif_ops *o = st->ops;
    lib_err err(o);
    if (o->open) {
        if (o->set_extent_path) {
            std::vector<char> dir(path, path + strlen(path) + 1);
            path_get_dir(dir.data());
            // Extent files are looked for beside the descriptor only, never
            // relative to the working directory.
            if (dir[0] && o->set_extent_path(st->handle, dir.data(), strlen(dir.data()), &err.e) != 1) {
                report(dev, "set_extent_path failed\n", err);
                return -1;
            }
        }
        if (o->id == SMIF_QCOW) {
            char why[256];
            if (smif_qcow_check(path, why, sizeof(why)) != 0) {
                log_error("%s: %s\n", path, why);
                BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s", why);
                return -1;
            }
        }
        if (o->open(st->handle, path, ACCESS_READ, &err.e) != 1) {
            report(dev, "handle_open failed\n", err);
            return -1;
        }
        st->opened = true;
    } else {
        // The split raw library's glob keeps the file object it probed a
        // missing first segment with (it never frees it): such a name is
        // refused before it is asked.
        struct stat sb;
        if (!o->glob_fmt && stat(path, &sb) != 0) {
            int eno = errno;
            log_debug("smraw_glob failed\n");
            BD_SET_ERR(dev, os_verr_get(eno), "%s", os_strerror(eno));
            return -1;
        }
        char **names = nullptr;
        int count = 0;
        int rc = o->glob_fmt ? o->glob_fmt(path, strlen(path), 0, &names, &count, &err.e)
                             : o->glob(path, strlen(path), &names, &count, &err.e);
        if (rc != 1) {
            report(dev, o->glob_fmt ? "ewf_glob failed\n" : "smraw_glob failed\n", err);
            return -1;
        }
        // A set cut short by a missing segment would open as a smaller disk.
        std::string gap = o->glob_fmt ? std::string() : split_gap(names, count);
        if (gap.empty()) rc = o->open_list(st->handle, names, count, ACCESS_READ, &err.e);
        lib_err ferr(o);
        o->glob_free(names, count, &ferr.e);
        if (!gap.empty()) {
            log_error("split raw segment [%s] missing\n", gap.c_str());
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "segment %s missing", gap.c_str());
            return -1;
        }
        if (rc != 1) {
            report(dev, "handle_glob_open failed\n", err);
            return -1;
        }
        st->opened = true;
    }
    // An EWF image whose writer stopped before its close has no closing
    // sections: the library would show it as a smaller or empty disk.
    if (o->segments_corrupted) {
        int c = o->segments_corrupted(st->handle, &err.e);
        if (c < 0) {
            report(dev, "segment_files_corrupted failed\n", err);
            return -1;
        }
        if (c == 1) {
            log_error("[%s] image not finished: its closing sections are missing\n", path);
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE,
                       "image not finished: its closing sections are missing");
            return -1;
        }
    }
    uint64_t size = 0;
    if (o->media_size(st->handle, &size, &err.e) != 1) {
        report(dev, "get_msize failed\n", err);
        return -1;
    }
    dev->size = size;
    if (o->open_extents) {
        if (o->open_extents(st->handle, &err.e) != 1) {
            report(dev, "handle_openex failed\n", err);
            return -1;
        }
    } else if (o->bytes_per_sector) {
        uint32_t bps = 0;
        if (o->bytes_per_sector(st->handle, &bps, &err.e) != 1) {
            report(dev, "get_sector_size failed\n", err);
            return -1;
        }
        dev->sector_size = bps;
    }
    return 0;
}

// ---- driver operations ----

int32_t smif_probe(const char *url, uint32_t, void *)
{
    if (url_proto_type(url) != URL_PROTO_FILE) return 1;
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(url, path.data(), path.size()) != 0) return 1;
    path_to_unix(path.data());
    for (const char *p = PROBE_PATTERNS; *p;) {
        const char *end = strchr(p, ';');
        std::string one(p, end ? size_t(end - p) : strlen(p));
        if (pl_glob_match(one.c_str(), path.data(), true, false)) return 0;
        if (!end) break;
        p = end + 1;
    }
    return 1;
}

void *smif_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    if (g_init_failed) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "libyal init failed\n");
        return nullptr;
    }
    std::vector<char> path(URL_BUF_SIZE);
    if (url_get_path(url, path.data(), path.size()) != 0 || !path[0]) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "invalid path");
        return nullptr;
    }
    path_to_unix(path.data());
    const smif_ops *ops = smif_ops_find(path.data());
    if (!ops) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
        return nullptr;
    }
    const uint32_t flags = args->flags;
    const bool writes = flags & WRITE_FLAGS;
    const bool can_create = ops->write_at != nullptr;
    if (can_create && (flags & PL_OF_APPEND)) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "This format does not support resume");
        return nullptr;
    }
    if (can_create && writes && !(flags & PL_OF_CREAT)) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "Only supports creating and writing files");
        return nullptr;
    }
    if (!can_create && writes) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return nullptr;
    }
    const bool create = can_create && writes;

    ewf_params params{};
    std::string base;
    if (create) {
        if (!bd_sector_size_valid(dev->sector_size)) dev->sector_size = 512;
        if (ewf_read_params(dev, url, &params) != 0) return nullptr;
        std::vector<char> b(path.begin(), path.end());
        path_del_ext(b.data());
        base = b.data();
        if (ewf_clear_old(dev, base, flags) != 0) return nullptr;
    }

    smif_state_ptr st(new_state(ops, flags));
    if (!st) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    st->create = create;
    {
        lib_err err(ops);
        if (ops->handle_init(&st->handle, &err.e) != 1) {
            st->handle = nullptr;
            report(dev, "handle_init failed\n", err);
            return nullptr;
        }
    }
    int32_t rc = create ? ewf_create(dev, st.get(), path.data(), params)
                        : read_open(dev, st.get(), path.data());
    if (rc != 0) return nullptr;
    if (create) {
        dev->size = 0;
        dev->grows = 1;
    }
    dev->dev_type = BD_TYPE_BDEV;
    return st.release();
}

int32_t smif_close(void *state)
{
    auto *st = static_cast<smif_state *>(state);
    if (!st) return 0;
    int32_t rc = 0;
    if (st->create) {
        const smif_ops *o = st->ops;
        lib_err err(o);
        char md5[33] = "", sha1[41] = "";
        if (!st->failed) {
            uint8_t d[20];
            pl_md5_final(&st->md5, d);
            for (int i = 0; i < 16; ++i)
                snprintf(md5 + 2 * i, 3, "%02x", d[i]);
            pl_sha1_final(&st->sha1, d);
            for (int i = 0; i < 20; ++i)
                snprintf(sha1 + 2 * i, 3, "%02x", d[i]);
            if (o->set_hash_value(st->handle, reinterpret_cast<const uint8_t *>("MD5"), 3,
                                  reinterpret_cast<const uint8_t *>(md5), 32, &err.e) != 1 ||
                o->set_hash_value(st->handle, reinterpret_cast<const uint8_t *>("SHA1"), 4,
                                  reinterpret_cast<const uint8_t *>(sha1), 40, &err.e) != 1) {
                report(nullptr, "set_hash_value failed\n", err);
                st->failed = true;
            }
        } else {
            log_error("image [%s] failed while being written: no digests stored\n", st->made.c_str());
        }
        if (o->close(st->handle, &err.e) != 0) {
            report(nullptr, "handle_close failed\n", err);
            st->failed = true;
        }
        err.reset();
        o->handle_free(&st->handle, &err.e);
        st->handle = nullptr;
        if (st->failed) rc = -1;
        log_info("close EWF image [%s] size=%llu md5=%s sha1=%s rc=%d\n", st->made.c_str(),
                 (unsigned long long)st->end, md5[0] ? md5 : "-", sha1[0] ? sha1 : "-", rc);
    }
    close_state(st);
    return rc;
}

uint32_t cut(uint64_t size, uint64_t off, uint32_t len)
{
    if (off >= size) return 0;
    return size - off < len ? uint32_t(size - off) : len;
}

// A known bad checksum range that [off, off + len) covers: fails the read.
bool hits_bad(bd_dev *dev, const smif_state *st, uint64_t off, uint64_t len)
{
    if (st->bad.empty() || len == 0) return false;
    const uint64_t bps = dev->sector_size ? dev->sector_size : 512;
    const uint64_t s0 = off / bps, s1 = (off + len + bps - 1) / bps;
    for (const auto &[first, count] : st->bad) {
        uint64_t last = count > UINT64_MAX - first ? UINT64_MAX : first + count - 1;
        if (count && first < s1 && last >= s0) {
            log_error("checksum error in sectors %llu-%llu, read offset=%llu len=%llu\n",
                      (unsigned long long)first, (unsigned long long)last,
                      (unsigned long long)off, (unsigned long long)len);
            BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "damaged image: checksum error in sectors %llu-%llu",
                       (unsigned long long)first, (unsigned long long)last);
            return true;
        }
    }
    return false;
}

int32_t smif_read(bd_dev *dev, void *state, uint64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<smif_state *>(state);
    // An image being written has nothing to read back.
    if (st->create) return 0;
    len = cut(dev->size, off, len);
    if (len == 0) return 0;
    // Damaged chunks already met are not read again (the library leaks the
    // buffer of each chunk it fails to verify).
    if (hits_bad(dev, st, off, len)) return -1;
    lib_err err(st->ops);
    ssize_t n = st->ops->read_at(st->handle, buf, len, int64_t(off), &err.e);
    if (n < 0) {
        report(dev, "read failed\n", err);
        return -1;
    }
    if (size_t(n) > len) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s returned %lld for %zu", "read", (long long)n,
                   size_t(len));
        return -1;
    }
    // The library hands out a chunk it could not verify as zeros and only
    // counts it: a read that covers such sectors fails, now and later.
    uint32_t bad = 0;
    if (st->ops->checksum_errors && st->ops->checksum_errors(st->handle, &bad, &err.e) == 1 &&
        bad > st->bad.size()) {
        for (uint32_t i = uint32_t(st->bad.size()); i < bad; ++i) {
            uint64_t first = 0, count = 0;
            if (st->ops->checksum_error(st->handle, i, &first, &count, &err.e) != 1) {
                err.reset();
                first = 0, count = UINT64_MAX; // unknown: every sector
            }
            st->bad.emplace_back(first, count);
        }
        if (hits_bad(dev, st, off, uint64_t(n))) return -1;
    }
    return int32_t(n);
}

int32_t smif_write(bd_dev *dev, void *state, uint64_t off, const void *buf, uint32_t len)
{
    auto *st = static_cast<smif_state *>(state);
    if (!st->create) {
        BD_SET_ERR(dev, VERR_NOT_IMPLEMENTED, "Only read-only operations are supported");
        return -1;
    }
    if (st->failed) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "the image failed at an earlier write");
        return -1;
    }
    // The digests are those of the image only when it is written front to
    // back without gaps.
    if (off != st->end) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER,
                   "write offset=%llu is not the end of the image (%llu): written front to back only",
                   (unsigned long long)off, (unsigned long long)st->end);
        return -1;
    }
    if (len == 0) return 0;
    lib_err err(st->ops);
    ssize_t n = st->ops->write_at(st->handle, buf, len, int64_t(off), &err.e);
    if (n < 0) {
        st->failed = true;
        report(dev, "write failed\n", err);
        return -1;
    }
    if (size_t(n) > len) {
        st->failed = true;
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s returned %lld for %zu", "write", (long long)n,
                   size_t(len));
        return -1;
    }
    pl_md5_update(&st->md5, buf, uint32_t(n));
    pl_sha1_update(&st->sha1, buf, uint32_t(n));
    st->end += uint64_t(n);
    dev->size = st->end;
    return int32_t(n);
}

uint64_t smif_size(bd_dev *dev, void *)
{
    return dev->size;
}

int32_t smif_ioctl(bd_dev *dev, void *state, int32_t code, void *arg, uint32_t)
{
    auto *st = static_cast<smif_state *>(state);
    if (code == BD_IOCTL_FINISH) return 0;
    if (code == BD_IOCTL_GET_DRV_INFO && arg) {
        auto *info = static_cast<os_file_info *>(arg);
        info->type = st->create ? 2 : 6;
        const char *text = st->create ? st->made.c_str() : st->ops->name;
        if (strlen(text) >= sizeof(info->model)) text = path_basename(text);
        str_safecopy_trunc(info->model, sizeof(info->model), text);
        return 0;
    }
    BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
    return -1;
}

bd_driver g_smif = {
    .id = BD_DRV_SMIF,
    .name = "smif",
    .bdrv_probe = smif_probe,
    .bdrv_open = smif_open,
    .bdrv_close = smif_close,
    .bdrv_read = smif_read,
    .bdrv_write = smif_write,
    .bdrv_size = smif_size,
    .bdrv_ioctl = smif_ioctl,
};

} // namespace

bd_driver *bd_smif_init()
{
    std::call_once(g_init_once, [] { g_init_failed = libyal_smif_init() != 0; });
    return &g_smif;
}
