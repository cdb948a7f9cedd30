// Paths resolved without letting the kernel follow a link.
//
// os_pathat_resolve walks a path one component at a time from "/" (a
// relative one after the working directory's text, so that the directory
// walked is the one whose text was judged, however another thread moves
// the working directory meanwhile), each step an openat(O_PATH |
// O_NOFOLLOW) relative to the directory reached before. A link met on the
// way is not entered: its target is read and pushed in front of the
// components still to walk, so the walk goes on from the link's directory
// (or from "/"), and at most 40 links are taken. The walk keeps the
// directories it went through: ".." goes back to the one before, never to
// the parent of the directory held, which is another one once that
// directory moved. Where openat2 exists, the directory part of a path
// without ".." is first opened in one call with RESOLVE_NO_SYMLINKS; that
// succeeds only when no link lies on the way, and any failure falls back
// to the walk. Components that do not exist are carried on as text, so
// that the canonical text is that of "realpath -m"; a "." or ".." after
// one names nothing, as the kernel stops at the missing name (or at the
// file). The canonical text is built from the components as they were
// walked (a link's target taking its place), never read back from /proc,
// whose link texts mark a removed directory with a suffix that a real name
// may carry too. A path that ends with a separator names a directory: its
// last link is followed and anything else fails with ENOTDIR, as the
// kernel takes it. The acts at the end work relative to the directory held
// and never follow a link standing at the entry's name; those that change
// the tree refuse an entry reached by following a link written with a
// trailing separator, and none makes a non-directory at a name written
// with one.
#include "libpal/os/os_pathat.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/sysinfo.h"

namespace
{

constexpr int LINKS_MAX = 40;
constexpr int PATH_O = O_PATH | O_NOFOLLOW | O_CLOEXEC;
constexpr int DIR_O = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::atomic<int> g_openat2{-1}; // -1 not asked yet, 0 missing, 1 there
std::atomic<bool> g_openat2_on{true};

int call_openat2(int dirfd, const char *path, uint64_t flags, uint64_t mode, uint64_t resolve)
{
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = flags;
    how.mode = mode;
    how.resolve = resolve;
    return int(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// An openat2 result that tells the kernel lacks the call.
bool openat2_missing(int eno)
{
    return eno == ENOSYS || eno == E2BIG || eno == EPERM;
}

void split_into(const std::string &text, std::deque<std::string> *out, bool front)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t sl = text.find('/', pos);
        if (sl == std::string::npos) sl = text.size();
        if (sl > pos) parts.push_back(text.substr(pos, sl - pos));
        pos = sl + 1;
    }
    if (front)
        out->insert(out->begin(), parts.begin(), parts.end());
    else
        out->insert(out->end(), parts.begin(), parts.end());
}

bool is_link(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_dir(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The target of the link fd (an O_PATH descriptor of the link). 0 or -1.
int32_t link_target(int fd, std::string *out)
{
    char buf[PATH_MAX];
    ssize_t n = readlinkat(fd, "", buf, sizeof buf);
    if (n < 0) return -1;
    if (n == 0 || size_t(n) >= sizeof buf) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    out->assign(buf, size_t(n));
    return 0;
}

std::string join(const std::string &dir, const std::string &name)
{
    if (name == ".") return dir;
    if (dir == "/") return "/" + name;
    return dir + "/" + name;
}

// The parent directory text is opened in one call when no link lies on it.
// Only a text without "..": the kernel would take one on the directory it
// actually holds, which need not be the one the text names when a
// directory on the way moved meanwhile. A last component "." or ".." ends
// on a directory whose parent the walk holds itself.
os_unique_fd fast_parent(const std::deque<std::string> &comps)
{
    if (comps.size() < 2 || !os_openat2_available()) return os_unique_fd();
    if (comps.back() == "." || comps.back() == "..") return os_unique_fd();
    std::string text = "/";
    for (size_t i = 0; i + 1 < comps.size(); i++) {
        if (comps[i] == "..") return os_unique_fd();
        if (i) text += '/';
        text += comps[i];
    }
    int fd =
        call_openat2(AT_FDCWD, text.c_str(), DIR_O, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    return os_unique_fd(fd);
}

// An absolute text after "." and ".." were applied to it as text.
std::string normal_text(const std::string &text)
{
    std::deque<std::string> comps;
    split_into(text, &comps, false);
    std::vector<std::string> out;
    for (const std::string &c : comps) {
        if (c == ".") continue;
        if (c == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(c);
    }
    std::string r;
    for (const std::string &c : out)
        r += "/" + c;
    return r.empty() ? "/" : r;
}

// Directories a walk keeps open at once; those further down are known by
// device and inode and opened again when the walk climbs back to them.
constexpr size_t HELD_MAX = 64;

// A directory the walk went through.
struct frame {
    os_unique_fd fd; // none while HELD_MAX directories above it are held
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // its name; the bottom one: its whole text
    size_t before = 0; // the length of the walk's text below it
};

struct walker {
    uint32_t flags = 0;
    // The text ended with a separator after its last name: that name must
    // be a directory, its link followed.
    bool slash = false;
    // The last name of the text was a link, followed.
    bool last_link = false;
    // The directories walked, each inside the one below it; ".." goes back
    // to the one below, never to the parent of the directory held, which
    // is another one once that directory moved. The bottom is "/", or the
    // directory a walk started at (a parent opened in one call), whose
    // text holds no link.
    std::vector<frame> frames;
    std::string at; // the text of frames.back()
    std::deque<std::string> todo;
    int links = 0;
    // A name on the way that is missing or no directory: the cause, and
    // the names from it on (frames.back() holds the directory above it).
    int miss = 0;
    std::vector<std::string> tail;
    // ... and a "." or ".." came after it: the path names nothing, as the
    // kernel stops at that name.
    bool dead = false;
    // Where the components come from: the text's names still to walk
    // (after those of a link's target, which go in front), and the text's
    // index of the name now walked, or of the one whose link gave it. The
    // first missing name's: see os_pathat::link_miss_after.
    size_t text_count = 0, text_left = 0, link_left = 0;
    size_t origin = 0;
    bool from_link = false;
    long miss_link = -1;

    // The next component, its origin noted.
    std::string take()
    {
        std::string c = std::move(todo.front());
        todo.pop_front();
        from_link = link_left > 0;
        if (from_link) {
            --link_left;
        } else {
            origin = text_count - text_left;
            --text_left;
        }
        return c;
    }

    int top() const { return frames.back().fd.get(); }

    void push(os_unique_fd fd, dev_t dev, ino_t ino, const std::string &name)
    {
        frame f{std::move(fd), dev, ino, name, at.size()};
        if (frames.empty())
            at = name;
        else
            at = at == "/" ? at + name : at + "/" + name;
        frames.push_back(std::move(f));
        if (frames.size() > HELD_MAX) frames[frames.size() - HELD_MAX - 1].fd.reset();
    }

    // The walk starts over at the directory fd, whose text is text.
    int32_t start(os_unique_fd fd, const std::string &text)
    {
        struct stat st;
        if (!fd || fstat(fd.get(), &st) != 0) return -1;
        frames.clear();
        at.clear();
        push(std::move(fd), st.st_dev, st.st_ino, text);
        return 0;
    }

    // Frame i open again when its descriptor was let go: the parent of the
    // one above it, which must be the directory walked (device and inode);
    // ENOENT when it is another.
    int32_t hold(size_t i)
    {
        size_t j = i;
        while (j < frames.size() && !frames[j].fd)
            j++; // the top is held unless it was handed out
        if (j == frames.size()) {
            errno = EBADF;
            return -1;
        }
        for (; j > i; j--) {
            os_unique_fd up(openat(frames[j].fd.get(), "..", DIR_O));
            struct stat st;
            if (!up || fstat(up.get(), &st) != 0) return -1;
            if (st.st_dev != frames[j - 1].dev || st.st_ino != frames[j - 1].ino) {
                errno = ENOENT;
                return -1;
            }
            frames[j - 1].fd = std::move(up);
        }
        return 0;
    }

    // The directories below the bottom one, walked from "/" along its text
    // (which holds no link); the walk must reach that same directory, else
    // ENOENT (it moved since).
    int32_t from_root()
    {
        if (frames[0].name == "/") return 0;
        std::deque<std::string> names;
        split_into(frames[0].name, &names, false);
        std::vector<frame> old = std::move(frames);
        if (names.empty() || start(os_unique_fd(open("/", DIR_O)), "/") != 0) return -1;
        for (size_t k = 0; k < names.size(); k++) {
            const bool last = k + 1 == names.size();
            os_unique_fd got;
            struct stat st;
            if (last) {
                if (fstatat(top(), names[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
                if (st.st_dev != old[0].dev || st.st_ino != old[0].ino) {
                    errno = ENOENT;
                    return -1;
                }
                got = std::move(old[0].fd);
            } else {
                got.reset(openat(top(), names[k].c_str(), PATH_O));
                if (!got || fstat(got.get(), &st) != 0) return -1;
                if (!S_ISDIR(st.st_mode)) {
                    errno = ENOENT;
                    return -1;
                }
            }
            push(std::move(got), st.st_dev, st.st_ino, names[k]);
        }
        for (size_t k = 1; k < old.size(); k++)
            push(std::move(old[k].fd), old[k].dev, old[k].ino, old[k].name);
        return hold(frames.size() - 1);
    }

    // "..": back to the directory walked before; "/" stays.
    int32_t up()
    {
        if (frames.size() == 1) {
            if (at == "/") return 0;
            if (from_root() != 0) return -1;
        }
        if (hold(frames.size() - 2) != 0) return -1;
        at.resize(frames.back().before);
        frames.pop_back();
        return 0;
    }

    void go_missing(const std::string &c, int eno)
    {
        miss = eno;
        if (from_link && eno == ENOENT) miss_link = long(origin);
        tail.push_back(c);
    }

    // One component. 0, or -1 with errno for a failure that ends the walk.
    int32_t step(const std::string &c, bool last, os_pathat *out, bool *done)
    {
        if (miss) {
            // Below a missing part the components are text.
            if (c == "." || c == "..") dead = true;
            tail.push_back(c);
            return 0;
        }
        if (c == ".") return 0;
        if (c == "..") return up();
        if (c.size() > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const bool follow = !last || slash || (flags & OS_PATHAT_FOLLOW);
        int fd = openat(top(), c.c_str(), PATH_O);
        if (fd < 0) {
            if (!last) {
                go_missing(c, errno);
                return 0;
            }
            out->dir = std::move(frames.back().fd);
            out->name = c;
            *done = true;
            return 0;
        }
        os_unique_fd got(fd);
        struct stat st;
        if (fstat(fd, &st) != 0) return -1;
        if (follow && S_ISLNK(st.st_mode)) {
            if (++links > LINKS_MAX) {
                errno = ELOOP;
                return -1;
            }
            std::string target;
            if (link_target(fd, &target) < 0) return -1;
            if (last) last_link = true;
            const size_t before = todo.size();
            split_into(target, &todo, true);
            link_left += todo.size() - before;
            if (target[0] != '/') return 0;
            return start(os_unique_fd(open("/", DIR_O)), "/");
        }
        if (last) {
            out->name = c;
            *done = true;
            if (slash && !S_ISDIR(st.st_mode)) {
                // "file/": names no directory; nothing is held to act on.
                out->err = ENOTDIR;
                return 0;
            }
            out->dir = std::move(frames.back().fd);
            out->obj = std::move(got);
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A file on the way: what follows does not exist.
            go_missing(c, ENOTDIR);
            return 0;
        }
        push(std::move(got), st.st_dev, st.st_ino, c);
        return 0;
    }
};

// The canonical text of a resolved record; walked is the text of the
// directory the walk held (out->dir, or out->base), as it was walked.
int32_t fill_canon(os_pathat *out, const std::string &walked)
{
    std::string c = walked;
    for (const std::string &b : out->below)
        c = join(c, b);
    c = join(c, out->name);
    if (c.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out->canon = std::move(c);
    return 0;
}

void clear(os_pathat *out)
{
    out->dir.reset();
    out->name.clear();
    out->obj.reset();
    out->canon.clear();
    out->err = 0;
    out->base.reset();
    out->below.clear();
    out->slash = false;
    out->slash_link = false;
    out->dots = 0;
    out->link_miss_after = -1;
}

// The walk ended on a directory ("/", ".", "..", or a link to one): the
// result is its entry in the directory walked before it. That entry must
// still be this directory (device and inode); one removed or moved since
// it was reached fails with ENOENT rather than naming another object.
int32_t resolve_dir_itself(walker &w, os_pathat *out)
{
    if (w.at == "/") {
        out->obj.reset(dup(w.top()));
        out->dir = std::move(w.frames.back().fd);
        out->name = ".";
        out->canon = "/";
        return out->obj ? 0 : -1;
    }
    if (w.frames.size() == 1 && w.from_root() != 0) return -1;
    const size_t n = w.frames.size();
    if (w.hold(n - 2) != 0) return -1;
    const frame &held = w.frames[n - 1];
    struct stat named;
    if (fstatat(w.frames[n - 2].fd.get(), held.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        held.dev != named.st_dev || held.ino != named.st_ino) {
        errno = ENOENT;
        return -1;
    }
    if (w.at.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out->name = held.name;
    out->canon = w.at;
    out->obj = std::move(w.frames[n - 1].fd);
    out->dir = std::move(w.frames[n - 2].fd);
    return 0;
}

// A "." or ".." after a name that is missing or no directory: the record
// names nothing (err tells why, as the kernel answers); its canonical text
// is the text with "." and ".." applied, and base and below tell what
// os_pathat_make_parents walks as "mkdir -p" does: the names from base on,
// "." and ".." among them, ".." going back to the directory made or
// walked before.
int32_t resolve_dead(walker &w, os_pathat *out)
{
    std::string text = w.at;
    for (const std::string &t : w.tail)
        text += "/" + t;
    out->canon = normal_text(text);
    if (out->canon.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    out->err = w.miss;
    const bool on_dir = w.tail.back() == "." || w.tail.back() == "..";
    std::vector<std::string> ops(w.tail.begin(), w.tail.end() - (on_dir ? 0 : 1));
    if (on_dir) {
        // Ends on the directory reached itself: its entry in the one before.
        ops.push_back("..");
        size_t sl = out->canon.rfind('/');
        out->name = out->canon == "/" ? "." : out->canon.substr(sl + 1);
    } else {
        out->name = w.tail.back();
    }
    // The lowest directory the names climb to is the base.
    long depth = 0, low = 0;
    for (const std::string &op : ops) {
        if (op == "..")
            low = std::min(low, --depth);
        else if (op != ".")
            ++depth;
    }
    long kb = long(w.frames.size()) - 1;
    if (kb + low < 0 && w.frames[0].name != "/") {
        if (w.from_root() != 0) return 0; // nothing to make from
        kb = long(w.frames.size()) - 1;
    }
    const size_t bi = size_t(std::max(0L, kb + low));
    if (w.hold(bi) != 0) return 0;
    for (size_t i = bi + 1; i <= size_t(kb); i++)
        out->below.push_back(w.frames[i].name);
    out->below.insert(out->below.end(), ops.begin(), ops.end());
    out->base = std::move(w.frames[bi].fd);
    return 0;
}

int32_t resolve(const char *path, uint32_t flags, os_pathat *out)
{
    clear(out);
    if (!path || !path[0]) {
        errno = EINVAL;
        return -1;
    }
    size_t len = strnlen(path, PATH_MAX);
    if (len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::string text(path, len);
    if (text[0] != '/') {
        // A relative path is the working directory's text followed by it,
        // and that whole text is walked from "/": the directory walked is
        // the one its text names, whoever moves the process's working
        // directory meanwhile. None (removed, or too long, or out of
        // reach) gives no text to judge.
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        if (cwd[0] != '/') {
            errno = ENOENT;
            return -1;
        }
        text.insert(0, "/").insert(0, cwd);
    }
    walker w;
    w.flags = flags;
    split_into(text, &w.todo, false);
    // A trailing separator asks for a directory: the last name's link is
    // followed, and a last name that is no directory fails.
    w.slash = !w.todo.empty() && text.back() == '/' && w.todo.back() != "." &&
              w.todo.back() != "..";
    const int dots = w.todo.empty() ? 0 : w.todo.back() == "." ? 1 : w.todo.back() == ".." ? 2 : 0;
    w.text_count = w.text_left = w.todo.size();

    if (os_unique_fd fast = fast_parent(w.todo)) {
        std::string parent = "/";
        for (size_t i = 0; i + 1 < w.todo.size(); i++)
            if (w.todo[i] != ".") parent = join(parent, w.todo[i]);
        std::string last = std::move(w.todo.back());
        w.todo.clear();
        w.todo.push_back(std::move(last));
        w.text_left = 1;
        if (w.start(std::move(fast), parent) != 0) return -1;
    } else if (w.start(os_unique_fd(open("/", DIR_O)), "/") != 0) {
        return -1;
    }

    // A failure leaves the text of the directory the walk had reached, so
    // that a caller can judge where it got before telling why it stopped.
    auto failed = [&](const std::string &reached) {
        const int eno = errno;
        clear(out);
        if (reached.size() < PATH_MAX) out->canon = reached;
        errno = eno;
        return -1;
    };
    bool done = false;
    while (!done && !w.todo.empty()) {
        std::string c = w.take();
        // "." and ".." are never the entry: they make the directory the
        // result.
        bool last = w.todo.empty() && c != "." && c != "..";
        if (w.step(c, last, out, &done) != 0) return failed(w.at);
    }
    std::string walked = w.at;
    if (w.miss_link >= 0) out->link_miss_after = long(w.text_count) - 1 - w.miss_link;
    if (!done) {
        int32_t r = 0;
        if (w.dead)
            r = resolve_dead(w, out);
        else if (w.tail.empty())
            r = resolve_dir_itself(w, out);
        if (r != 0) return failed(walked);
        if (w.dead || w.tail.empty()) {
            out->slash = w.slash;
            out->slash_link = w.slash && w.last_link;
            out->dots = dots;
            return 0;
        }
        out->name = w.tail.back();
        w.tail.pop_back();
        if (w.tail.empty()) {
            out->dir = std::move(w.frames.back().fd);
        } else {
            out->base = std::move(w.frames.back().fd);
            out->below = std::move(w.tail);
            out->err = w.miss ? w.miss : ENOENT;
        }
    }
    if (fill_canon(out, walked) != 0) return failed(walked);
    out->slash = w.slash;
    out->slash_link = w.slash && w.last_link;
    return 0;
}

// A descriptor number of decimal digits only.
bool str_to_fd(const char *text, int *fd)
{
    if (!*text) return false;
    long v = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9' || v > INT_MAX / 10) return false;
        v = v * 10 + (*p - '0');
    }
    if (v > INT_MAX) return false;
    *fd = int(v);
    return true;
}

} // namespace

void os_openat2_use(bool on)
{
    g_openat2_on.store(on, std::memory_order_relaxed);
}

bool os_openat2_available()
{
    if (!g_openat2_on.load(std::memory_order_relaxed)) return false;
    int v = g_openat2.load(std::memory_order_relaxed);
    if (v >= 0) return v == 1;
    int fd = call_openat2(AT_FDCWD, "/", DIR_O, 0, RESOLVE_NO_SYMLINKS);
    bool ok = fd >= 0 || !openat2_missing(errno);
    if (fd >= 0) close(fd);
    g_openat2.store(ok ? 1 : 0, std::memory_order_relaxed);
    return ok;
}

int32_t os_pathat_resolve(const char *path, uint32_t flags, os_pathat *out)
{
    if (!out) {
        errno = EINVAL;
        return -1;
    }
    return resolve(path, flags, out);
}

bool os_pathat_below_has_dots(const os_pathat &p)
{
    return std::any_of(p.below.begin(), p.below.end(),
                       [](const std::string &n) { return n == "." || n == ".."; });
}

int32_t os_pathat_make_parents(os_pathat *p, uint32_t mode, bool exact, int32_t *made)
{
    if (made) *made = 0;
    if (!p) {
        errno = EINVAL;
        return -1;
    }
    if (p->dir) return 0;
    if (p->link_miss_after >= 0) {
        // What is missing lies where a link leads: "mkdir -p" makes none
        // of it, the link's name being taken.
        errno = EEXIST;
        return -1;
    }
    if (!p->base || p->err != ENOENT) {
        errno = p->err ? p->err : ENOENT;
        return -1;
    }
    // The directories made or walked, each inside the one before: ".."
    // goes back one (at the base, which is "/" then, it stays). Without
    // "..", only the last is kept open.
    const bool climbs = std::find(p->below.begin(), p->below.end(), "..") != p->below.end();
    std::vector<os_unique_fd> held;
    auto at = [&] { return held.empty() ? p->base.get() : held.back().get(); };
    for (const std::string &name : p->below) {
        if (name == ".") continue;
        if (name == "..") {
            if (!held.empty()) held.pop_back();
            continue;
        }
        if (mkdirat(at(), name.c_str(), mode) == 0) {
            if (made) ++*made;
            if (exact) fchmodat(at(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
        } else if (errno != EEXIST) {
            return -1;
        }
        // A name that became a link or a file meanwhile stops the walk.
        os_unique_fd fd(openat(at(), name.c_str(), PATH_O));
        if (!fd) return -1;
        if (is_link(fd.get())) {
            errno = ELOOP;
            return -1;
        }
        if (!is_dir(fd.get())) {
            errno = ENOTDIR;
            return -1;
        }
        if (!climbs) held.clear();
        held.push_back(std::move(fd));
    }
    p->dir = held.empty() ? std::move(p->base) : std::move(held.back());
    p->base.reset();
    p->below.clear();
    p->err = 0;
    return 0;
}

namespace
{

// The canonical texts of the directories that entry texts were made for,
// by descriptor number, with the directory's device and inode: a number
// used again for another object is told apart and never named by the old
// text. Bounded by the process's descriptor numbers.
struct entry_dir {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string canon;
};
std::mutex g_entry_mu;
std::unordered_map<int, entry_dir> g_entry_dirs;

void note_entry_dir(int fd, const std::string &canon)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> lk(g_entry_mu);
    g_entry_dirs[fd] = entry_dir{st.st_dev, st.st_ino, canon};
}

// The canonical text noted for the directory fd, when fd still holds it.
bool noted_entry_dir(int fd, std::string *canon)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    std::lock_guard<std::mutex> lk(g_entry_mu);
    auto it = g_entry_dirs.find(fd);
    if (it == g_entry_dirs.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino)
        return false;
    *canon = it->second.canon;
    return true;
}

} // namespace

std::string os_pathat_entry_text(const os_pathat &p)
{
    if (!p.dir) return "";
    std::string t = os_fd_text(p.dir.get());
    if (p.name == ".") return t;
    // The directory's own text: the canonical text less "/name".
    std::string dir = p.canon.size() > p.name.size() + 1
                          ? p.canon.substr(0, p.canon.size() - p.name.size() - 1)
                          : std::string("/");
    if (!p.canon.empty() && p.canon[0] == '/') note_entry_dir(p.dir.get(), dir);
    return t + "/" + p.name;
}

std::string os_pathat_reach_text(const os_pathat &p)
{
    if (p.obj) return os_fd_text(p.obj.get());
    if (p.dir) return os_fd_text(p.dir.get());
    if (p.base) return os_fd_text(p.base.get());
    return p.canon;
}

bool os_path_is_entry_text(const char *path)
{
    static const char HEAD[] = "/proc/";
    if (!path || strncmp(path, HEAD, sizeof HEAD - 1) != 0) return false;
    const char *p = path + sizeof HEAD - 1;
    if (!strncmp(p, "self/", 5)) {
        p += 5;
    } else {
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p++ != '/') return false;
    }
    if (strncmp(p, "fd/", 3) != 0) return false;
    p += 3;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9')
        ++p;
    if (*p != '/' || !p[1]) return false;
    return !strchr(p + 1, '/') && strcmp(p + 1, ".") != 0 && strcmp(p + 1, "..") != 0;
}

std::string os_entry_text_real(const char *text)
{
    if (!text) return "";
    std::string t = text;
    size_t q = t.find('?');
    std::string path = t.substr(0, q);
    if (!os_path_is_entry_text(path.c_str())) return t;
    size_t slash = path.rfind('/');
    // Only an entry text of this process, for a directory it noted.
    std::string head = path.substr(0, slash);
    size_t num = head.rfind('/');
    std::string own = os_fd_text(0);
    own.resize(own.size() - 1);
    if (head.compare(0, num + 1, own) != 0 && head.compare(0, num + 1, "/proc/self/fd/") != 0)
        return t;
    int fd = -1;
    if (!str_to_fd(head.c_str() + num + 1, &fd)) return t;
    std::string dir;
    if (!noted_entry_dir(fd, &dir)) return t;
    if (dir.size() > 1) dir += '/';
    return dir + path.substr(slash + 1) + (q == std::string::npos ? "" : t.substr(q));
}

std::string os_fd_text(int fd)
{
    // By the process id rather than "self": the text stays good for the
    // programs this process runs (they reach the descriptor as root may).
    char buf[64];
    snprintf(buf, sizeof buf, "/proc/%d/fd/%d", int(getpid()), fd);
    return buf;
}

int os_open_beneath(int root, const char *rel, int flags, uint32_t mode)
{
    if (!rel) {
        errno = EINVAL;
        return -1;
    }
    if (rel[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    std::deque<std::string> comps;
    split_into(rel, &comps, false);
    for (const std::string &c : comps) {
        if (c == "..") {
            errno = EXDEV;
            return -1;
        }
    }
    if (comps.empty()) return openat(root, ".", flags | O_CLOEXEC, mode);
    if (os_openat2_available()) {
        int fd = call_openat2(root, rel, uint64_t(flags | O_CLOEXEC), mode,
                              RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0 || !openat2_missing(errno)) return fd;
    }
    os_unique_fd held;
    int at = root;
    while (!comps.empty()) {
        std::string c = std::move(comps.front());
        comps.pop_front();
        if (c == ".") continue;
        if (comps.empty()) {
            int fd = openat(at, c.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            struct stat st;
            if (fd < 0 && (errno == ENOTDIR || errno == ELOOP) &&
                fstatat(at, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                errno = ELOOP;
            return fd;
        }
        int fd = openat(at, c.c_str(), PATH_O);
        if (fd < 0) return -1;
        held.reset(fd);
        if (is_link(fd)) {
            errno = ELOOP;
            return -1;
        }
        at = fd;
    }
    return openat(at, ".", flags | O_CLOEXEC, mode);
}

// ---- acts ----

namespace
{

// The directory of an act, or -1 with errno when it could not be reached.
int dir_of(const os_pathat &p)
{
    if (p.dir) return p.dir.get();
    errno = p.err ? p.err : ENOENT;
    return -1;
}

// The directory of an act that changes the tree: none for a record that
// reached its entry by following a link written with a trailing separator
// (ENOTDIR, as the kernel answers "link/").
int tree_dir_of(const os_pathat &p)
{
    if (p.slash_link) {
        errno = ENOTDIR;
        return -1;
    }
    return dir_of(p);
}

// The name written before a trailing separator was found (the record then
// names what it leads to, or nothing for a name that is no directory): a
// link followed, or a name that is anything but a directory.
bool slash_name_taken(const os_pathat &p)
{
    return p.slash && (p.slash_link || (!p.dir && !p.base && p.err == ENOTDIR));
}

// A record that names a directory by "." or "..", or "/" itself.
bool is_dots(const os_pathat &p)
{
    return p.dots || p.name == ".";
}

int obj_of(const os_pathat &p)
{
    if (p.obj) return p.obj.get();
    if (!p.dir) {
        errno = p.err ? p.err : ENOENT;
        return -1;
    }
    // Made since the walk, or still missing: looked up once more, never
    // through a link.
    errno = ENOENT;
    return -1;
}

} // namespace

int32_t os_pathat_nondir_check(const os_pathat &p, bool by_open)
{
    if (!p.slash) return 0;
    const bool taken = slash_name_taken(p);
    if (!taken && !p.dir) {
        // A directory on the way is missing: its error comes first.
        errno = p.err ? p.err : ENOENT;
        return -1;
    }
    if (by_open)
        errno = EISDIR;
    else
        errno = taken || p.obj ? EEXIST : ENOENT;
    return -1;
}

int32_t os_pathat_record_check(const os_pathat &p, const os_file_setstat *rec)
{
    if (!rec || (rec->type & 0x1FF) == OS_FT_DIR) return 0;
    if (p.dots && p.obj) {
        // "dir/." or "dir/..": the name is a directory that stands; a
        // restore never replaces it with another kind of entry.
        errno = (rec->type & OS_FT_MARK_LINK) ? EEXIST : EISDIR;
        return -1;
    }
    return os_pathat_nondir_check(p, !(rec->type & OS_FT_MARK_LINK));
}

int os_pathat_open(const os_pathat &p, int flags, uint32_t mode)
{
    if ((flags & O_CREAT) && os_pathat_nondir_check(p, true) != 0) return -1;
    int d = dir_of(p);
    if (d < 0) return -1;
    return openat(d, p.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

os_file *os_pathat_file_open(const os_pathat &p, uint32_t flags)
{
    if ((flags & PL_OF_CREAT) && os_pathat_nondir_check(p, true) != 0) return nullptr;
    if ((!p.dir && !p.err) || !os_file_is_local_name(p.canon.c_str()))
        return os_file_open(p.canon.c_str(), flags);
    int d = dir_of(p);
    if (d < 0) return nullptr;
    return os_file_open_at(d, p.name.c_str(), flags, p.canon.c_str());
}

int32_t os_pathat_mkdir(const os_pathat &p, uint32_t mode)
{
    if (p.slash_link) {
        // "link/": the name is taken, by the link (as mkdir(2) answers).
        errno = EEXIST;
        return -1;
    }
    if (slash_name_taken(p)) {
        // "file/": taken by the file.
        errno = EEXIST;
        return -1;
    }
    int d = tree_dir_of(p);
    return d < 0 ? -1 : mkdirat(d, p.name.c_str(), mode);
}

int32_t os_pathat_mknod(const os_pathat &p, uint32_t mode, uint64_t dev)
{
    if (os_pathat_nondir_check(p, false) != 0) return -1;
    int d = tree_dir_of(p);
    return d < 0 ? -1 : mknodat(d, p.name.c_str(), mode, dev_t(dev));
}

int32_t os_pathat_symlink(const char *target, const os_pathat &p)
{
    if (os_pathat_nondir_check(p, false) != 0) return -1;
    int d = tree_dir_of(p);
    return d < 0 || !target ? -1 : symlinkat(target, d, p.name.c_str());
}

int32_t os_pathat_link(const os_pathat &existing, const os_pathat &p)
{
    int e = tree_dir_of(existing);
    if (e < 0 || os_pathat_nondir_check(p, false) != 0) return -1;
    int d = tree_dir_of(p);
    return d < 0 ? -1 : linkat(e, existing.name.c_str(), d, p.name.c_str(), 0);
}

int32_t os_pathat_rename(const os_pathat &from, const os_pathat &to, bool overwrite)
{
    int f = tree_dir_of(from);
    if (f < 0) return -1;
    int t = tree_dir_of(to);
    if (t < 0) return -1;
    if (is_dots(from) || is_dots(to)) {
        errno = EBUSY;
        return -1;
    }
    struct stat src;
    if (to.slash && fstatat(f, from.name.c_str(), &src, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(src.st_mode)) {
        // "name/" as the new name of anything but a directory.
        errno = ENOTDIR;
        return -1;
    }
    if (overwrite) return renameat(f, from.name.c_str(), t, to.name.c_str());
    // One step: no window in which a name made meanwhile gets replaced.
    if (renameat2(f, from.name.c_str(), t, to.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st;
    if (fstatat(t, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(f, from.name.c_str(), t, to.name.c_str());
}

int32_t os_pathat_remove(const os_pathat &p, bool dirs, bool any)
{
    int d = tree_dir_of(p);
    if (d < 0) return -1;
    if (is_dots(p)) {
        // A directory named by "." or ".." (or "/"): unlink answers
        // EISDIR, rmdir by the last name.
        errno = !dirs && !any ? EISDIR : p.dots == 2 ? ENOTEMPTY : p.dots == 1 ? EINVAL : EBUSY;
        return -1;
    }
    if (any) {
        if (unlinkat(d, p.name.c_str(), 0) == 0) return 0;
        if (errno != EISDIR) return -1;
        return unlinkat(d, p.name.c_str(), AT_REMOVEDIR);
    }
    return unlinkat(d, p.name.c_str(), dirs ? AT_REMOVEDIR : 0);
}

int32_t os_pathat_chmod(const os_pathat &p, uint32_t mode)
{
    int d = dir_of(p);
    return d < 0 ? -1 : fchmodat(d, p.name.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

int32_t os_pathat_chown(const os_pathat &p, uint32_t uid, uint32_t gid)
{
    int d = dir_of(p);
    return d < 0 ? -1 : fchownat(d, p.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
}

int32_t os_pathat_utime(const os_pathat &p, const os_file_times *t)
{
    int d = dir_of(p);
    if (d < 0) return -1;
    if (!t) {
        errno = EINVAL;
        return -1;
    }
    struct timespec ts[2] = {
        t->atime.sec ? timespec{time_t(t->atime.sec), long(t->atime.nsec)}
                     : timespec{0, UTIME_OMIT},
        t->mtime.sec ? timespec{time_t(t->mtime.sec), long(t->mtime.nsec)}
                     : timespec{0, UTIME_OMIT},
    };
    return utimensat(d, p.name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

int32_t os_pathat_stat(const os_pathat &p, os_file_stat *out)
{
    int d = dir_of(p);
    if (d < 0) return -1;
    struct stat st;
    if (fstatat(d, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    os_file_stat_from_os(&st, out);
    return 0;
}

int32_t os_pathat_readlink(const os_pathat &p, char *buf, size_t size)
{
    int d = dir_of(p);
    if (d < 0) return -1;
    if (!buf || size == 0) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n = readlinkat(d, p.name.c_str(), buf, size - 1);
    if (n < 0) return -1;
    buf[n] = '\0';
    return int32_t(n);
}

int32_t os_pathat_truncate(const os_pathat &p, int64_t len)
{
    int o = obj_of(p);
    return o < 0 ? -1 : truncate64(os_fd_text(o).c_str(), len);
}

int32_t os_pathat_access(const os_pathat &p, int32_t mode)
{
    int o = obj_of(p);
    return o < 0 ? -1 : access(os_fd_text(o).c_str(), mode);
}

int32_t os_pathat_statvfs(const os_pathat &p, uint64_t *out)
{
    int o = obj_of(p);
    return o < 0 ? -1 : os_statvfs(os_fd_text(o).c_str(), out);
}
