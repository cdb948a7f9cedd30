// The batch object: open, the worker's commands, bounded reply writes, the
// reply fetch and close.
#include "librdir/mfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "librdir/librdir.h"
#include "librdir/misc.h"
#include "librdir/rdir_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/memory/mem_str.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_pathat.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_codec.h"
#include "libpal/tframe/cmder.h"

struct mfile {
    std::vector<char> msg; // read blocks and decoded write data
    int32_t timeout = 3000;
    uint32_t remove_flag = 1;
    uint32_t uid = UINT32_MAX, gid = UINT32_MAX;
    uint32_t fmode = 0644, dmode = 0755;
    std::string base;     // worker side: the current base directory
    bool base_write = false; // the base was judged for writing, and may be made
    uint32_t umask = 0;      // the session's own creation mask for this command
    std::string link_dir; // worker side: command 9's directory of new links
    mfile_check_proc check = nullptr;
    mfile_mode_proc mode_check = nullptr;
    void *user = nullptr;
    qbuf *q = nullptr;
    cmder *worker = nullptr;
    std::atomic<bool> stop{false};    // replies no longer wanted: commands end
    std::atomic<bool> closing{false}; // commands finish, replies are dropped
    bool reader_mid = false;          // reader side: a command's replies began
};

namespace
{

constexpr int32_t POST_TIMEOUT_MS = 1000;
constexpr int32_t WRITE_SLICE_MS = 500;
constexpr int32_t READ_SLICE_MS = 500;
constexpr int32_t QUEUED_CMDS_MAX = 8;
constexpr int32_t CLOSE_WAIT_MS = 60000;
constexpr uint32_t MAX_MSG = (1u << 30) - 1;

// One reply piece as one block. Blocks are never dropped while someone may
// fetch them: a full queue makes the worker wait. False once the object
// stops.
bool put(mfile *m, const void *data, uint32_t len)
{
    while (!m->stop) {
        int32_t rc = qbuf_write_timeout(m->q, data, len, m->closing ? 0 : WRITE_SLICE_MS);
        if (rc == 0) return true;
        if (m->closing) return true; // nobody fetches any more
        if (rc == -2) continue;
        log_error("qbuf_write_timeout hqbuf failed\n");
        return false;
    }
    return false;
}

bool put_status(mfile *m, int32_t st)
{
    char t[16];
    int n = snprintf(t, sizeof t, "%d\t", st);
    return put(m, t, (uint32_t)n);
}

// Command 3's "%d\t%d\n": a step (0 done, 1 open, 2 write) and a status or
// the byte count.
bool put_pair(mfile *m, int32_t a, int32_t b)
{
    char t[32];
    int n = snprintf(t, sizeof t, "%d\t%d\n", a, b);
    return put(m, t, (uint32_t)n);
}

// A read block with an open (bit 31) or read (bit 30) failure.
bool put_read_error(mfile *m, uint32_t bit, int32_t st)
{
    char b[8];
    mem_put_be32(b, 0, bit | 4u);
    mem_put_be32(b, 4, (uint32_t)st);
    return put(m, b, sizeof b);
}

// Judges a path with the caller's path step: 0 with the judged path in
// out, or the refusal's status.
int32_t judge(mfile *m, const std::string &path, bool write, bool nofollow, os_pathat *out)
{
    int32_t st = m->check(m->user, path.c_str(), write, nofollow, out);
    if (st != 0) return st < 0 ? st : MFILE_REFUSED;
    return 0;
}

// base joined with the escaped name and judged: 0 with the judged path in
// out, or the status of the name.
int32_t name_path(mfile *m, const std::string &base, std::string_view escaped, bool write,
                  bool nofollow, os_pathat *out, std::string *joined = nullptr)
{
    std::string local, &path = joined ? *joined : local;
    int32_t st = misc_join_name(base, escaped, &path);
    if (st != 0) {
        if (st == MFILE_BAD_NAME)
            log_error("path=[%s] escape_name=[%.*s] error: unusable name", base.c_str(),
                      (int)escaped.size(), escaped.data());
        return st;
    }
    return judge(m, path, write, nofollow, out);
}

int32_t mode_ok(mfile *m, uint32_t mode, bool is_dir)
{
    return m->mode_check ? m->mode_check(m->user, mode, is_dir) : 0;
}

// The entry of a judged path named through its directory (for the calls
// that act on the entry itself); errno set and "" when its directory is
// missing, or when the entry was reached through a link written as
// "link/" (ENOTDIR: the link's target is another entry).
std::string entry_of(const os_pathat &at)
{
    if (at.slash_link) {
        errno = ENOTDIR;
        return "";
    }
    if (!at.dir) errno = at.err ? at.err : ENOENT;
    return os_pathat_entry_text(at);
}

// A directory at a judged path with its missing parents (mode 0755 less
// the command's mask): 0, or -1 with errno.
int32_t make_dirs(mfile *m, os_pathat &at)
{
    uint32_t mode = 0755 & ~m->umask;
    if (!at.dir && os_pathat_make_parents(&at, mode, m->umask != 0, nullptr) != 0) return -1;
    if (os_pathat_mkdir(at, mode) == 0) return 0;
    int eno = errno;
    struct stat st;
    if (eno == EEXIST && fstatat(at.dir.get(), at.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
        return 0;
    errno = eno;
    return -1;
}

// The base made (with its parents) when it was judged for writing, as
// "mkdir -p" makes it: a link at its last name is taken as it stands (a
// dangling one makes nothing where it leads).
void make_base(mfile *m)
{
    if (!m->base_write) return;
    os_pathat at;
    if (judge(m, m->base, true, true, &at) != 0 || make_dirs(m, at) != 0)
        log_error_eno("mkdirs %s error: ", m->base.c_str());
}

// Removes the entry of a judged path: its tree (trees), or the entry alone
// (a file, or an empty directory).
int32_t remove_judged(const os_pathat &at, bool trees)
{
    std::string entry = entry_of(at);
    if (entry.empty()) return -1;
    if (trees) return os_remove_tree(entry.c_str(), nullptr, nullptr);
    return os_pathat_remove(at, false, true);
}

std::vector<std::string_view> lines_of(std::string_view list)
{
    std::vector<std::string_view> out;
    for (std::string_view l : misc_split(list, '\n'))
        if (!l.empty()) out.push_back(l);
    return out;
}

uint32_t applied_mode(const os_file_setstat &rec)
{
    return (rec.type & OS_FT_MARK_WATTR) ? rec.alt_mode : rec.mode;
}

bool is_dir_type(uint32_t type)
{
    return (type & 0x1FF) == OS_FT_DIR && !(type & OS_FT_MARK_LINK);
}

// The eight stat fields after the name (type, mode, mode 2, three times,
// uid, gid), each whole and in range.
bool parse_stat(const std::vector<std::string_view> &f, size_t at, os_file_setstat *rec)
{
    uint64_t v[8];
    static const int base[8] = {16, 16, 16, 16, 16, 16, 10, 10};
    static const uint64_t max[8] = {UINT32_MAX, UINT32_MAX, UINT32_MAX, INT64_MAX,
                                    INT64_MAX,  INT64_MAX,  UINT32_MAX, UINT32_MAX};
    for (int i = 0; i < 8; ++i)
        if (!misc_parse_u64(f[at + i], base[i], max[i], &v[i])) return false;
    rec->type = (uint32_t)v[0];
    rec->mode = (uint32_t)v[1];
    rec->alt_mode = (uint32_t)v[2];
    rec->ctime = (int64_t)v[3];
    rec->mtime = (int64_t)v[4];
    rec->atime = (int64_t)v[5];
    rec->uid = (uint32_t)v[6];
    rec->gid = (uint32_t)v[7];
    return true;
}

// The entry a record describes at a judged path (resolved from text),
// through its directory; a directory gets its missing parents as well, as
// "mkdir -p" makes them (none where a link stands on the way).
int32_t create_judged(mfile *m, os_pathat &at, const os_file_setstat *rec, const std::string &text)
{
    // No file or link at a name written with a trailing "/" (it names a
    // directory), and nothing standing there is cleared for one.
    if (os_pathat_record_check(at, rec) != 0) return -1;
    // As a restore by request: "." or ".." after a missing name makes nothing.
    if ((rec->type & 0x1FF) == OS_FT_DIR && !(rec->type & OS_FT_MARK_LINK) && !at.dir &&
        m->base_write && !os_pathat_below_has_dots(at) && !misc_missing_through_link(at, text) &&
        os_pathat_make_parents(&at, 0755 & ~m->umask, m->umask != 0, nullptr) != 0)
        return -1;
    if (!at.dir) {
        errno = at.err ? at.err : ENOENT;
        return -1;
    }
    return os_create_file_or_dir_at(at.dir.get(), at.name.c_str(), rec);
}

// Whether a link stands at a judged path (resolved without following it).
bool link_at(const os_pathat &at)
{
    struct stat st;
    return at.dir && !at.slash &&
           fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode);
}

// Command 3's data for a name where a link stands: written whole at a
// temporary name, which then takes the link's place.
struct new_data {
    const char *data;
    int64_t len;
    const os_file_setstat *rec;
    int32_t step; // of the reply: 1 open (or the rename), 2 write
};

int32_t make_written(int dir, const char *tmp, void *user)
{
    auto *w = static_cast<new_data *>(user);
    w->step = 1;
    os_unique_fd fd(openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return -1;
    w->step = 2;
    int64_t done = 0;
    while (done < w->len) {
        ssize_t n = write(fd.get(), w->data + done, (size_t)(w->len - done));
        if (n <= 0) break;
        done += n;
    }
    if (done < w->len || close(fd.release()) != 0) {
        int eno = errno && errno != EEXIST ? errno : EIO;
        unlinkat(dir, tmp, 0);
        errno = eno;
        return -1;
    }
    if (os_set_file_lstat_at(dir, tmp, w->rec) != 0) log_error_eno("[%s] set_stat err: ", tmp);
    w->step = 1;
    return 0;
}

// ---- command 1 ----
void cmd_read(mfile *m, std::string_view list)
{
    const uint32_t room = (uint32_t)m->msg.size() - 4;
    for (std::string_view line : lines_of(list)) {
        size_t tab = line.find('\t');
        int64_t count = 0;
        if (tab == std::string_view::npos ||
            !misc_parse_i64(line.substr(tab + 1), 0, (int64_t)room, &count)) {
            log_error("invalid name_list\n");
            return;
        }
        os_pathat at;
        int32_t st = name_path(m, m->base, line.substr(0, tab), false, false, &at);
        os_file_stat fst{};
        if (st == 0 && os_pathat_stat(at, &fst) == 0 && (fst.type & 0xFF) == OS_FT_CHAR)
            st = VERR_NOT_SUPPORTED; // a FIFO would hold the worker for ever
        if (st != 0) {
            if (!put_read_error(m, 0x80000000u, st)) return;
            continue;
        }
        errno = 0;
        os_file *f = os_pathat_file_open(at, PL_OF_RO | PL_OF_SEQUENTIAL | PL_OF_NAME_NO_FMT);
        if (!f) {
            if (!put_read_error(m, 0x80000000u, misc_status_of(errno ? errno : EIO))) return;
            continue;
        }
        uint32_t got = 0;
        int eno = 0;
        while (got < (uint32_t)count) {
            int32_t n = os_file_read(f, m->msg.data() + 4 + got, (uint32_t)count - got);
            if (n < 0) {
                eno = errno ? errno : EIO;
                log_error_eno("o_read [%s] eno=%d error: ", at.canon.c_str(), eno);
                break;
            }
            if (n == 0) break;
            got += (uint32_t)n;
        }
        os_file_close(f);
        if (eno) {
            if (!put_read_error(m, 0x40000000u, misc_status_of(eno))) return;
            continue;
        }
        mem_put_be32(m->msg.data(), 0, got);
        if (!put(m, m->msg.data(), got + 4)) return;
    }
}

// ---- command 2 ----
void cmd_mkdir(mfile *m, std::string_view list)
{
    make_base(m);
    for (std::string_view line : lines_of(list)) {
        std::vector<std::string_view> f = misc_split(line, '\t');
        os_file_setstat rec{};
        if (f.size() != 9 || !parse_stat(f, 1, &rec)) {
            log_error("ret=%d error: ret!=9", (int32_t)f.size());
            return;
        }
        rec.link_target = "";
        rec.mode &= ~m->umask;
        os_pathat at;
        std::string text;
        int32_t st = name_path(m, m->base, f[0], true, true, &at, &text);
        if (st == 0) st = mode_ok(m, applied_mode(rec), is_dir_type(rec.type));
        if (st == 0) {
            errno = 0;
            if (create_judged(m, at, &rec, text) != 0) {
                int eno = errno ? errno : EIO;
                log_error("mkdirs %s eno=%d error: %s", at.canon.c_str(), eno, strerror(eno));
                st = misc_status_of(eno);
            }
        }
        if (!put_status(m, st)) return;
    }
}

// A link target as the kernel would reach it from the link's directory.
std::string target_of(const std::string &link, const char *target)
{
    if (target[0] == '/') return target;
    return link.substr(0, link.rfind('/') + 1) + target;
}

// ---- command 3 ----
void cmd_write(mfile *m, std::string_view list)
{
    make_base(m);
    for (std::string_view line : lines_of(list)) {
        std::vector<std::string_view> f = misc_split(line, '\t');
        os_file_setstat rec{};
        std::string target;
        if (f.size() != 11 || !parse_stat(f, 2, &rec) || !misc_unescape(f[1], &target)) {
            log_error("ret=%d error: ret!=11", (int32_t)f.size());
            return;
        }
        rec.link_target = target.c_str();
        if (!(rec.type & OS_FT_MARK_LINK)) rec.mode &= ~m->umask;
        std::string_view data = f[10];
        // The entry itself is written, never what a link at the name leads
        // to: a link there is replaced, as a record without data replaces it.
        os_pathat at;
        std::string joined;
        int32_t st = name_path(m, m->base, f[0], true, true, &at, &joined);
        if (st == 0) st = mode_ok(m, applied_mode(rec), is_dir_type(rec.type));
        if (st == 0 && data.empty() && (rec.type & OS_FT_MARK_LINK)) {
            // A link may only lead where this account may write.
            os_pathat where;
            if (target.empty())
                st = VERR_INVALID_PARAMETER;
            else
                st = judge(m, target_of(at.canon, target.c_str()), true, false, &where);
        }
        if (st != 0) {
            if (!put_pair(m, 1, st)) return;
            continue;
        }
        if (data.empty()) {
            errno = 0;
            if (create_judged(m, at, &rec, joined) != 0) st = misc_status_of(errno ? errno : EIO);
            if (!put_pair(m, st ? 1 : 0, st)) return;
            continue;
        }
        std::string text(data);
        int64_t n = str_base64_decode(text.c_str(), m->msg.data(), m->msg.size());
        if (n < 1) {
            log_error("file_data base64 decode error");
            return;
        }
        errno = 0;
        if (link_at(at)) {
            // The link stays until the file that replaces it is whole.
            new_data nd{m->msg.data(), n, &rec, 1};
            if (os_replace_at(at.dir.get(), at.name.c_str(), false, make_written, &nd) != 0) {
                int eno = errno ? errno : EIO;
                log_error("o_%s [%s] eno=%d error: %s", nd.step == 2 ? "write" : "open",
                          at.canon.c_str(), eno, strerror(eno));
                if (!put_pair(m, nd.step, misc_status_of(eno))) return;
                continue;
            }
            if (!put_pair(m, 0, (int32_t)n)) return;
            continue;
        }
        os_file *fh = os_pathat_file_open(at, PL_OF_WO | PL_OF_CREAT | PL_OF_TRUNC |
                                                  PL_OF_FORCE_OPEN | PL_OF_NAME_NO_FMT);
        if (!fh) {
            int eno = errno ? errno : EIO;
            log_error("o_open [%s] eno=%d error: %s", at.canon.c_str(), eno, strerror(eno));
            if (!put_pair(m, 1, misc_status_of(eno))) return;
            continue;
        }
        int64_t done = 0;
        int eno = 0;
        while (done < n) {
            int32_t w = os_file_write(fh, m->msg.data() + done, (uint32_t)(n - done));
            if (w <= 0) {
                eno = errno ? errno : EIO;
                break;
            }
            done += w;
        }
        bool closed = os_file_close(fh);
        if (!eno && !closed) eno = errno ? errno : EIO;
        if (eno) {
            log_error("o_write [%s] eno=%d error: %s", at.canon.c_str(), eno, strerror(eno));
            if (!put_pair(m, 2, misc_status_of(eno))) return;
            continue;
        }
        std::string entry = entry_of(at);
        if (entry.empty() || os_set_file_lstat(entry.c_str(), &rec) != 0)
            log_error_eno("[%s] set_stat err: ", at.canon.c_str());
        if (!put_pair(m, 0, (int32_t)done)) return;
    }
}

// ---- commands 4 and 6 ----
void cmd_delete(mfile *m, std::string_view list, bool trees)
{
    for (std::string_view line : lines_of(list)) {
        os_pathat at;
        int32_t st = name_path(m, m->base, line, true, true, &at);
        if (st == 0) {
            errno = 0;
            if (remove_judged(at, trees) != 0) st = misc_status_of(errno ? errno : EIO);
        }
        if (!put_status(m, st)) return;
    }
}

// ---- commands 5 and 7 ----
void cmd_delete_entries(mfile *m, bool dirs)
{
    // The base read through the directory its check holds.
    os_dir *d = nullptr;
    if (!m->base.empty()) {
        os_pathat base;
        int32_t st = judge(m, m->base, true, false, &base);
        int fd = st == 0 ? os_pathat_open(base, O_RDONLY | O_DIRECTORY) : -1;
        if (st != 0) errno = 0;
        if (fd >= 0) d = os_opendir_fd(fd, base.canon.c_str(), nullptr, 0);
    }
    if (!d) {
        int32_t st = m->base.empty() ? MFILE_REFUSED : misc_status_of(errno ? errno : EIO);
        char t[32];
        int n = snprintf(t, sizeof t, "D\t%d\t$", st);
        put(m, t, (uint32_t)n);
        return;
    }
    std::vector<std::string> names;
    while (os_dirent *e = os_readdir(d)) {
        if (!strcmp(e->name, ".") || !strcmp(e->name, "..")) continue;
        if (os_dirent_is_dir(e) == dirs) names.emplace_back(e->name);
    }
    os_closedir(d);
    if (!put(m, "F\t", 2)) return;
    for (const std::string &name : names) {
        std::string path;
        os_pathat at;
        int32_t st = misc_join_plain(m->base, name, &path);
        if (st == 0) st = judge(m, path, true, true, &at);
        if (st == 0) {
            errno = 0;
            std::string entry = entry_of(at);
            int32_t rc = entry.empty() ? -1
                         : dirs        ? os_remove_tree(entry.c_str(), nullptr, nullptr)
                                       : os_remove(entry.c_str());
            if (rc != 0) st = misc_status_of(errno ? errno : EIO);
        }
        if (!put_status(m, st)) return;
    }
    put(m, "$", 1);
}

// ---- command 8 ----
void cmd_init_sync(mfile *m, std::string_view list)
{
    for (std::string_view line : lines_of(list)) {
        char c = line[0];
        if (line.size() < 3 || (c != 'D' && c != 'F' && c != 'C')) {
            log_error("cmd=%c invalid\n", c);
            return;
        }
        os_pathat at;
        int32_t st = name_path(m, m->base, line.substr(2), true, true, &at);
        if (st == 0 && c == 'C') st = mode_ok(m, m->dmode, true);
        if (st == 0) {
            errno = 0;
            int32_t rc = 0;
            std::string entry = entry_of(at);
            if (entry.empty())
                rc = -1;
            else if (c == 'D' || c == 'F')
                rc = remove_judged(at, c == 'D');
            else
                rc = os_mkdir_owner(entry.c_str(), m->dmode & ~m->umask, m->uid, m->gid);
            if (rc != 0) st = misc_status_of(errno ? errno : EIO);
        }
        if (!put_status(m, st)) return;
    }
}

// ---- command 9 ----
int32_t make_hard_link(int dir, const char *tmp, void *user)
{
    os_pathat at;
    at.dir.reset(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!at.dir) return -1;
    at.name = tmp;
    return os_pathat_link(*static_cast<const os_pathat *>(user), at);
}

// A hard link made as "ln -f" makes it: at a free name beside the new one,
// then renamed over it in one step, so that the new name keeps its file
// whenever the link cannot be made (the existing end missing, a directory,
// a text that names nothing, the new name itself). 0, or -1 with errno.
int32_t link_over(const os_pathat &existing, const os_pathat &made)
{
    if (!made.dir) {
        errno = made.err ? made.err : ENOENT;
        return -1;
    }
    if (made.dots) {
        // "dir/." or "dir/..": a directory stands at the name.
        errno = EEXIST;
        return -1;
    }
    struct stat e, n, ed, nd;
    if (existing.obj && fstat(existing.obj.get(), &e) == 0 &&
        fstatat(made.dir.get(), made.name.c_str(), &n, AT_SYMLINK_NOFOLLOW) == 0 &&
        e.st_dev == n.st_dev && e.st_ino == n.st_ino) {
        // Already one file. Both ends the same name: nothing can be linked
        // to itself.
        bool same_name =
            e.st_nlink == 1 || (existing.dir && fstat(existing.dir.get(), &ed) == 0 &&
                                fstat(made.dir.get(), &nd) == 0 && ed.st_dev == nd.st_dev &&
                                ed.st_ino == nd.st_ino && existing.name == made.name);
        if (!same_name) return 0;
        errno = EEXIST;
        return -1;
    }
    return os_replace_at(made.dir.get(), made.name.c_str(), false, make_hard_link,
                         const_cast<os_pathat *>(&existing));
}

void cmd_hardlink(mfile *m, std::string_view list)
{
    for (std::string_view line : lines_of(list)) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos) {
            log_error("invalid name_list\n");
            return;
        }
        os_pathat made, existing;
        int32_t st = m->link_dir.empty() ? MFILE_REFUSED
                                         : name_path(m, m->link_dir, line.substr(0, tab), true,
                                                     true, &made);
        if (st == 0) st = name_path(m, m->base, line.substr(tab + 1), true, true, &existing);
        // A name written with a trailing "/" names a directory: no link is
        // made there, and nothing standing there is removed for one.
        if (st == 0 && os_pathat_nondir_check(made, false) != 0) st = misc_status_of(errno);
        if (st == 0) {
            errno = 0;
            if (link_over(existing, made) != 0) {
                int eno = errno ? errno : EIO;
                log_error("link [%s] <- [%s] eno=%d error: %s", existing.canon.c_str(),
                          made.canon.c_str(), eno, strerror(eno));
                st = misc_status_of(eno);
            }
        }
        if (!put_status(m, st)) return;
    }
}

// The worker's dispatcher: payload "W" (a base judged for writing) or "R",
// the creation mask (4 bytes), then "base\0link_dir\0list\0".
void on_msg(int32_t cmd, void *payload, cmder_ctx *ctx, void * /*user*/)
{
    auto *m = static_cast<mfile *>(ctx->user_data);
    const char *p = static_cast<const char *>(payload);
    if (!p || m->stop) return;
    const bool write = *p++ == 'W';
    memcpy(&m->umask, p, sizeof m->umask);
    p += sizeof m->umask;
    const char *link = p + strlen(p) + 1;
    std::string_view list(link + strlen(link) + 1);
    if (*p) {
        m->base = p;
        m->base_write = write;
    }
    if (cmd == MFILE_CMD_HARDLINK) m->link_dir = link;
    switch (cmd) {
    case MFILE_CMD_READ: cmd_read(m, list); break;
    case MFILE_CMD_MKDIR: cmd_mkdir(m, list); break;
    case MFILE_CMD_WRITE: cmd_write(m, list); break;
    case MFILE_CMD_DEL: cmd_delete(m, list, false); break;
    case MFILE_CMD_DEL_DIR_FILES: cmd_delete_entries(m, false); break;
    case MFILE_CMD_DEL_DIR_LIST: cmd_delete(m, list, true); break;
    case MFILE_CMD_DEL_DIR_DIRS: cmd_delete_entries(m, true); break;
    case MFILE_CMD_INIT_SYNC: cmd_init_sync(m, list); break;
    case MFILE_CMD_HARDLINK: cmd_hardlink(m, list); break;
    default: log_error("invalid cmd=%d", cmd); return;
    }
    put(m, "\n", 1);
}

bool is_end_block(const void *data, uint32_t len)
{
    return len == 1 && *static_cast<const char *>(data) == '\n';
}

} // namespace

mfile *libmfile_open(const mfile_open_param *p)
{
    if (p->msg_size < 5 || (uint32_t)p->msg_size > MAX_MSG || p->timeout_ms < 0 || !p->check) {
        ERRP_SET(p->e, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    mfile_ptr m(new (std::nothrow) mfile);
    if (m) {
        try {
            m->msg.resize((size_t)p->msg_size);
        } catch (const std::bad_alloc &) {
            log_error("max_mfile_size=%u alloc failed\n", (uint32_t)p->msg_size);
            m.reset();
        }
    }
    if (!m) {
        ERRP_SET(p->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    m->timeout = p->timeout_ms ? p->timeout_ms : 3000;
    m->remove_flag = p->remove_flag;
    m->uid = p->uid;
    m->gid = p->gid;
    m->fmode = p->fmode;
    m->dmode = p->dmode;
    m->check = p->check;
    m->mode_check = p->mode_check;
    m->user = p->user;
    // A read block of the whole message buffer must fit the queue.
    m->q = qbuf_init(std::max<uint32_t>(RDIR_QUEUE_MAX, (uint32_t)p->msg_size + 64));
    cmder_param cp{};
    cp.user_data = m.get();
    cp.name = "mfile_cmder";
    cp.queue_max = QUEUED_CMDS_MAX;
    cp.timer_interval_ms = 1000;
    cp.msg_proc = on_msg;
    if (m->q) m->worker = cmder_init(&cp);
    if (!m->q || !m->worker || cmder_init_check(m->worker) < 0) {
        log_error("qbuf_init failed\n");
        ERRP_SET(p->e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        m->stop = true;
        return nullptr;
    }
    return m.release();
}

int32_t libmfile_call_cmd(mfile *m, int32_t cmd, const char *base, bool base_write,
                          uint32_t umask, const char *link_dir, const char *list)
{
    if (!m || cmd < MFILE_CMD_READ || cmd > MFILE_CMD_HARDLINK) return VERR_INVALID_PARAMETER;
    std::string payload(base_write ? "W" : "R");
    umask &= 0777;
    payload.append(reinterpret_cast<const char *>(&umask), sizeof umask);
    payload += base ? base : "";
    payload += '\0';
    payload += link_dir ? link_dir : "";
    payload += '\0';
    payload += list ? list : "";
    payload += '\0';
    int32_t rc = cmder_post_msg(m->worker, cmd, payload.data(), (uint32_t)payload.size(), nullptr,
                                POST_TIMEOUT_MS);
    if (rc < 0) log_error("cmder_post_msg3 failed\n");
    return rc;
}

int32_t libmfile_get_list_ret(mfile *m, char *buf, uint32_t size, uint32_t *need)
{
    if (!m || !buf || !need) return VERR_INVALID_PARAMETER;
    *need = 0;
    uint64_t start = os_clock_ms();
    int32_t wait = 0;
    for (;;) {
        uint8_t stop = 0;
        int32_t n = size ? qbuf_mread_list(m->q, buf, size, is_end_block, &stop, wait) : 0;
        if (n > 1 || (n == 1 && !stop)) {
            // A command's last piece: its "\n" becomes the text's NUL.
            if (stop) buf[n - 1] = '\0';
            m->reader_mid = !stop;
            return n;
        }
        if (n == 1 && m->reader_mid) {
            // The end of replies that filled the earlier answers.
            buf[0] = '\0';
            m->reader_mid = false;
            return 1;
        }
        if (n <= 0) {
            int64_t held = qbuf_held_len(m->q);
            if (held > (int64_t)size) {
                *need = (uint32_t)held;
                return VERR_INVALID_PARAMETER;
            }
        }
        // Nothing, or the end of a command that answered nothing: wait on.
        uint64_t spent = os_clock_ms() - start;
        if (spent >= (uint64_t)m->timeout) {
            log_debug("readlist timeout=%d\n", m->timeout);
            return 0;
        }
        wait = (int32_t)std::min<uint64_t>(READ_SLICE_MS, (uint64_t)m->timeout - spent);
    }
}

int32_t libmfile_close(mfile *m)
{
    if (!m) return 0;
    if (m->worker) {
        // Posted commands still run; their replies are dropped.
        m->closing = true;
        if (!m->stop && cmder_wait_idle(m->worker, CLOSE_WAIT_MS, nullptr) != 0)
            log_error("mfile_cmder still busy at close");
        m->stop = true;
        cmder_exit(m->worker);
    }
    if (m->q) qbuf_exit(m->q);
    delete m;
    return 0;
}
