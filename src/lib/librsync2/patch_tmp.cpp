// The patch's temporary file beside its target, and what earlier patches
// left there.
//
// The name is the target's path, "_", twelve random letters and digits and
// four more that a hash of the target's name and those twelve gives (a
// target's name too long for that to fit in a name gives its place to
// ".rsync_" and sixteen hex digits of its hash): a
// file of that form was made here, so a later patch on the same target may
// remove it when no patch is using it. A patch uses its file while the
// file is open (it holds a lock on it) and until its close has put it in
// place or removed it (the file is registered here by its device and inode,
// which every session's path to it shares). A process killed in
// between leaves neither, and the next patch on the target removes the
// file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "librsync2/rsync2_job.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/hash/sha256.h"
#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"

namespace
{

constexpr size_t RAND_LEN = 12, TAG_LEN = 4;
constexpr int CREATE_TRIES = 16;
constexpr const char ALNUM[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Temporary files of patches that have not ended, by device and inode;
// creating, registering and removing them happen under the one lock.
std::mutex g_mu;
std::multiset<std::pair<dev_t, ino_t>> g_live;

std::string tag_of(const std::string &base, const char *rnd)
{
    static const char domain[] = "librsync2 patch temporary file";
    pl_sha256_ctx c;
    pl_sha256_init(&c);
    pl_sha256_update(&c, domain, sizeof domain);
    pl_sha256_update(&c, base.data(), uint32_t(base.size() + 1));
    pl_sha256_update(&c, rnd, RAND_LEN);
    uint8_t d[32];
    pl_sha256_final(&c, d);
    std::string tag(TAG_LEN, '0');
    for (size_t i = 0; i < TAG_LEN; ++i)
        tag[i] = ALNUM[d[i] % (sizeof ALNUM - 1)];
    return tag;
}

// What stands before "_" in the temporary names of a target whose base
// name is base: base itself, or a short stand-in when the name would not
// fit in a directory entry.
std::string stem_of(const std::string &base)
{
    if (base.size() + 1 + RAND_LEN + TAG_LEN <= NAME_MAX) return base;
    static const char domain[] = "librsync2 patch temporary stem";
    pl_sha256_ctx c;
    pl_sha256_init(&c);
    pl_sha256_update(&c, domain, sizeof domain);
    pl_sha256_update(&c, base.data(), uint32_t(base.size()));
    uint8_t d[32];
    pl_sha256_final(&c, d);
    static const char HEX[] = "0123456789abcdef";
    std::string stem = ".rsync_";
    for (size_t i = 0; i < 8; ++i) {
        stem += HEX[d[i] >> 4];
        stem += HEX[d[i] & 15];
    }
    return stem;
}

size_t base_at(const std::string &target)
{
    size_t slash = target.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Whether name (in the target's folder) is a temporary file of a patch on
// the target whose base name is base.
bool is_tmp_name(const std::string &base, const std::string &stem, const char *name)
{
    size_t n = strlen(name);
    if (n != stem.size() + 1 + RAND_LEN + TAG_LEN ||
        stem.compare(0, stem.size(), name, stem.size()) != 0 || name[stem.size()] != '_')
        return false;
    const char *r = name + stem.size() + 1;
    for (size_t i = 0; i < RAND_LEN + TAG_LEN; ++i)
        if (!r[i] || !strchr(ALNUM, r[i])) return false;
    return tag_of(base, r) == std::string(r + RAND_LEN, TAG_LEN);
}

// Removes the temporary files that earlier patches on target left.
void sweep(const std::string &target)
{
    const size_t b = base_at(target);
    const std::string base = target.substr(b);
    const std::string dir = b ? target.substr(0, b) : std::string("./");
    if (base.empty()) return;
    const std::string stem = stem_of(base);
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *de = readdir(d))
            if (is_tmp_name(base, stem, de->d_name))
                found.push_back(target.substr(0, b) + de->d_name);
        closedir(d);
    }
    for (const std::string &p : found) {
        std::lock_guard<std::mutex> g(g_mu);
        int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {
        }, now{};
        // A lock held means a patch of this or another process writes it.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !g_live.count({st.st_dev, st.st_ino}) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(p.c_str(), &now) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            if (unlink(p.c_str()) == 0)
                log_info("removed [%s], left by an earlier patch of [%s]", p.c_str(),
                         target.c_str());
            else
                log_warn("remove [%s] failed: %s", p.c_str(), strerror(errno));
        }
        close(fd);
    }
}

} // namespace

rsync2_tmp_path::~rsync2_tmp_path()
{
    clear();
}

rsync2_tmp_path::rsync2_tmp_path(rsync2_tmp_path &&o) noexcept
    : path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_), held_(o.held_)
{
    o.path_.clear();
    o.held_ = false;
}

void rsync2_tmp_path::set(const char *path)
{
    clear();
    if (!path || !path[0]) return;
    std::lock_guard<std::mutex> g(g_mu);
    path_ = path;
    struct stat st;
    if (lstat(path, &st) != 0) return;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    held_ = true;
    g_live.insert({dev_, ino_});
}

void rsync2_tmp_path::clear()
{
    if (path_.empty()) return;
    std::lock_guard<std::mutex> g(g_mu);
    if (held_) {
        auto it = g_live.find({dev_, ino_});
        if (it != g_live.end()) g_live.erase(it);
    }
    held_ = false;
    path_.clear();
}

os_file *rsync_patch_tmp_create(const char *target, char *out, size_t size)
{
    if (!target || !target[0] || !out || !size) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string t = target;
    sweep(t);
    const size_t b = base_at(t);
    const std::string base = t.substr(b);
    const std::string head = t.substr(0, b) + stem_of(base);
    for (int i = 0; i < CREATE_TRIES; ++i) {
        char rnd[RAND_LEN + 1];
        pl_rand_alnum_str(rnd, sizeof rnd);
        std::string name = head + "_" + rnd + tag_of(base, rnd);
        if (name.size() >= size) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        std::lock_guard<std::mutex> g(g_mu);
        os_file *f = os_file_open_oflags(name.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_EXCL, 0600);
        if (!f) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        // Held until the patch closes the file; a file system without
        // locks only costs the cleanup of what a killed process leaves.
        (void)flock(os_file_fd(f), LOCK_EX | LOCK_NB);
        memcpy(out, name.c_str(), name.size() + 1);
        return f;
    }
    errno = EEXIST;
    return nullptr;
}
