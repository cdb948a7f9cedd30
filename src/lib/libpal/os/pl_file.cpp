// The descriptor layer.
#include "libpal/os/pl_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "libpal/basic/pl_array.h"
#include "libpal/comm/verr.h"
#include "libpal/os/assert.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/vfile/yxfile.h"

os_file *g_pl_stdin = nullptr;
os_file *g_pl_stdout = nullptr;
os_file *g_pl_stderr = nullptr;

namespace
{

const pl_file_ops g_default_ops = {
    os_file_open, os_file_close_cb, nullptr,       os_file_seek,
    os_file_read, os_file_write,    os_file_pread, os_file_pwrit,
};

std::atomic<const pl_file_ops *> g_cur_ops{&g_default_ops};

// Descriptor number = slot index.
pl_slot_array g_fd_table = {nullptr, 0, 0, 1, nullptr};
// Files opened while another table is current.
pl_slot_array g_foreign_table = {nullptr, 0, 0, 1, nullptr};
bool g_ready = false;

const pl_file_ops *cur()
{
    return g_cur_ops.load(std::memory_order_acquire);
}

bool is_default()
{
    return cur() == &g_default_ops;
}

bool is_std_file(const os_file *file)
{
    return file && (file == g_pl_stdin || file == g_pl_stdout || file == g_pl_stderr);
}

// The os_file behind a file of the current table.
os_file *os_file_of(os_file *file)
{
    const pl_file_ops *ops = cur();
    return (!is_default() && ops->handle) ? ops->handle(file) : file;
}

// Closes a file that leaves the table: the standard streams let go of it
// first, and the other table forgets it.
int32_t close_file(os_file *file)
{
    yxfile_std_drop_handle(os_file_of(file));
    if (g_foreign_table.slots) pl_slot_array_remove(&g_foreign_table, file);
    const pl_file_ops *ops = cur();
    return ops->close ? ops->close(file) : 0;
}

// ---- redirection ----

std::mutex g_redir_mu;
std::condition_variable g_redir_cv;
std::thread::id g_redir_owner;
// One record of three saves per active pl_std_redirect of the owner; a
// NULL file means that descriptor was left alone.
std::vector<std::array<std::pair<os_file *, os_file_io_save>, 3>> g_redir_stack;

void flush_std_out()
{
    if (yxf_stdout) yxfflush(yxf_stdout);
    if (yxf_stderr) yxfflush(yxf_stderr);
}

} // namespace

int32_t pl_file_init()
{
    if (g_ready) return 0;
    const pl_file_ops *ops = cur();
    g_pl_stdin = ops->open("/dev/stdin", PL_OF_RO);
    // clang-format off
    PL_ASSERT(g_pl_stdin!=NULL);
    // clang-format on
    g_pl_stdout = ops->open("/dev/stdout", PL_OF_WO);
    // clang-format off
    PL_ASSERT(g_pl_stdout!=NULL);
    // clang-format on
    g_pl_stderr = ops->open("/dev/stderr", PL_OF_WO);
    // clang-format off
    PL_ASSERT(g_pl_stderr!=NULL);
    // clang-format on
    g_fd_table.locked = 1;
    PL_ASSERT(pl_slot_array_init(&g_fd_table) == 0);
    pl_slot_array_add(&g_fd_table, g_pl_stdin);
    pl_slot_array_add(&g_fd_table, g_pl_stdout);
    pl_slot_array_add(&g_fd_table, g_pl_stderr);
    g_foreign_table.locked = 1;
    PL_ASSERT(pl_slot_array_init(&g_foreign_table) == 0);
    if (!is_default()) {
        pl_slot_array_add(&g_foreign_table, g_pl_stdin);
        pl_slot_array_add(&g_foreign_table, g_pl_stdout);
        pl_slot_array_add(&g_foreign_table, g_pl_stderr);
    }
    g_ready = true;
    return 0;
}

int32_t pl_file_exit()
{
    if (!g_ready) return 0;
    const pl_file_ops *ops = cur();
    std::vector<os_file *> closed;
    for (uint32_t i = 0; i < g_fd_table.used_end; i++) {
        void *file = nullptr;
        pl_slot_array_take(&g_fd_table, i, &file);
        if (!file) continue;
        closed.push_back(static_cast<os_file *>(file));
        if (ops->close) ops->close(static_cast<os_file *>(file));
    }
    // Standard files whose descriptors were closed are closed as well.
    for (os_file *s : {g_pl_stdin, g_pl_stdout, g_pl_stderr})
        if (s && std::find(closed.begin(), closed.end(), s) == closed.end() && ops->close)
            ops->close(s);
    pl_slot_array_exit(&g_fd_table);
    pl_slot_array_exit(&g_foreign_table);
    g_pl_stdin = g_pl_stdout = g_pl_stderr = nullptr;
    g_ready = false;
    return 0;
}

const pl_file_ops *pl_file_set_ops(const pl_file_ops *ops)
{
    if (!ops) {
        const pl_file_ops *old = cur();
        if (old != &g_default_ops && g_foreign_table.slots) {
            for (uint32_t i = 0; i < g_foreign_table.used_end; i++) {
                void *p = nullptr;
                pl_slot_array_take(&g_foreign_table, i, &p);
                auto *file = static_cast<os_file *>(p);
                // The standard files live as long as the process.
                if (!file || is_std_file(file)) continue;
                pl_slot_array_remove(&g_fd_table, file);
                yxfile_std_drop_handle(old->handle ? old->handle(file) : file);
                if (old->close) old->close(file);
            }
        }
        ops = &g_default_ops;
    }
    g_cur_ops.store(ops, std::memory_order_release);
    return ops;
}

// ---- descriptors ----

int32_t pl_open(const char *name, uint32_t oflags)
{
    if (!g_ready || !name) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    const pl_file_ops *ops = cur();
    os_file *file = ops->open(name, os_oflags_to_pflags(oflags));
    if (!file) return -1;
    uint32_t idx = 0;
    if (pl_slot_array_add_idx(&g_fd_table, file, &idx) != 0) {
        if (ops->close) ops->close(file);
        errno = EMFILE;
        return -1;
    }
    if (!is_default()) pl_slot_array_add(&g_foreign_table, file);
    if (idx <= 2) yxfile_set_std(int32_t(idx), os_file_of(file));
    return int32_t(idx);
}

int32_t pl_close(int32_t fd)
{
    if (!g_ready || fd < 0) return -1;
    void *p = nullptr;
    if (pl_slot_array_take(&g_fd_table, uint32_t(fd), &p) != 0) return -1;
    auto *file = static_cast<os_file *>(p);
    // A standard file is never closed here, wherever it stands, so that the
    // process keeps its standard streams.
    if (!file || is_std_file(file)) return 0;
    return close_file(file);
}

os_file *pl_fd_get(int32_t fd)
{
    void *file = (g_ready && fd >= 0) ? pl_slot_array_get(&g_fd_table, uint32_t(fd)) : nullptr;
    if (!file) os_set_verr(VERR_INVALID_HANDLE);
    return static_cast<os_file *>(file);
}

int32_t pl_fd_find(const os_file *file)
{
    if (!g_ready || !file) return -1;
    return pl_slot_array_find(&g_fd_table, file);
}

bool pl_fd_is_std(int32_t fd, const os_file *file)
{
    switch (fd) {
    case 0:
        return file && file == g_pl_stdin;
    case 1:
        return file && file == g_pl_stdout;
    case 2:
        return file && file == g_pl_stderr;
    default:
        return false;
    }
}

int32_t pl_read(int32_t fd, void *buf, uint32_t len)
{
    os_file *file = pl_fd_get(fd);
    const pl_file_ops *ops = cur();
    return file && ops->read ? ops->read(file, buf, len) : -1;
}

int32_t pl_write(int32_t fd, const void *buf, uint32_t len)
{
    os_file *file = pl_fd_get(fd);
    const pl_file_ops *ops = cur();
    return file && ops->write ? ops->write(file, buf, len) : -1;
}

int32_t pl_pread(int32_t fd, void *buf, uint32_t len, int64_t off)
{
    os_file *file = pl_fd_get(fd);
    const pl_file_ops *ops = cur();
    return file && ops->pread ? ops->pread(file, buf, len, off) : -1;
}

int32_t pl_pwrite(int32_t fd, const void *buf, uint32_t len, int64_t off)
{
    os_file *file = pl_fd_get(fd);
    const pl_file_ops *ops = cur();
    return file && ops->pwrit ? ops->pwrit(file, buf, len, off) : -1;
}

int64_t pl_lseek(int32_t fd, int64_t off, int32_t whence)
{
    os_file *file = pl_fd_get(fd);
    const pl_file_ops *ops = cur();
    return file && ops->seek ? ops->seek(file, off, whence) : -1;
}

int32_t pl_dup2(int32_t old_fd, int32_t new_fd)
{
    os_file *from = pl_fd_get(old_fd);
    if (!from) return -1;
    if (old_fd == new_fd) return new_fd;
    os_file *held = pl_fd_get(new_fd);
    if (!held) return -1;
    if (pl_slot_array_set(&g_fd_table, uint32_t(new_fd), from) != 0) return -1;
    pl_slot_array_remove_at(&g_fd_table, uint32_t(old_fd));
    if (new_fd <= 2) yxfile_set_std(new_fd, os_file_of(from));
    if (held != from && !is_std_file(held)) close_file(held);
    return new_fd;
}

// ---- redirection ----

bool pl_std_redirect(void *in_handle, os_file_read_fn in_read, void *out_handle,
                     os_file_writ_fn out_write, void *err_handle, os_file_writ_fn err_write)
{
    {
        std::unique_lock<std::mutex> g(g_redir_mu);
        std::thread::id me = std::this_thread::get_id();
        g_redir_cv.wait(g, [me] { return g_redir_stack.empty() || g_redir_owner == me; });
        g_redir_owner = me;
        g_redir_stack.emplace_back();
    }
    // What is pending for the old targets goes there first.
    flush_std_out();
    auto &rec = g_redir_stack.back();
    void *handles[3] = {in_handle, out_handle, err_handle};
    for (int32_t fd = 0; fd < 3; fd++) {
        rec[fd].first = nullptr;
        bool given = fd == 0   ? in_read != nullptr
                     : fd == 1 ? out_write != nullptr
                               : err_write != nullptr;
        if (!given) continue;
        os_file *file = pl_fd_get(fd);
        if (!file) continue;
        file = os_file_of(file);
        if (!file) continue;
        bool ok = fd == 0 ? os_file_swap_io(file, handles[fd], in_read, nullptr, &rec[fd].second)
                          : os_file_swap_io(file, handles[fd], nullptr,
                                            fd == 1 ? out_write : err_write, &rec[fd].second);
        if (ok) rec[fd].first = file;
    }
    return true;
}

bool pl_std_restore()
{
    {
        std::lock_guard<std::mutex> g(g_redir_mu);
        if (g_redir_stack.empty() || g_redir_owner != std::this_thread::get_id()) return false;
    }
    // What was written under the redirection reaches its target first.
    flush_std_out();
    auto rec = g_redir_stack.back();
    for (int32_t fd = 2; fd >= 0; fd--) {
        auto &[file, save] = rec[fd];
        if (file) os_file_swap_io(file, save.handle, save.read, save.writ, nullptr);
    }
    {
        std::lock_guard<std::mutex> g(g_redir_mu);
        g_redir_stack.pop_back();
        if (g_redir_stack.empty()) g_redir_owner = std::thread::id();
    }
    g_redir_cv.notify_all();
    return true;
}

// ---- path operations ----

int32_t pl_access(const char *path, int32_t mode)
{
    return os_access(path, mode);
}

int32_t pl_unlink(const char *path)
{
    return os_unlink(path);
}

int32_t pl_remove(const char *path)
{
    return os_remove(path);
}

int32_t pl_rename(const char *from, const char *to)
{
    return os_rename(from, to);
}

int32_t pl_link(const char *existing, const char *path)
{
    return os_link(existing, path);
}

int32_t pl_symlink(const char *target, const char *path)
{
    return os_symlink(target, path);
}

int32_t pl_mkdir(const char *path, uint32_t mode)
{
    return os_mkdir2(path, mode);
}

int32_t pl_rmdir(const char *path)
{
    return os_rmdir(path);
}

int32_t pl_stat(const char *path, os_file_stat *st)
{
    (void)path;
    (void)st;
    log_error("no imp!");
    return -1;
}

int32_t pl_lstat(const char *path, os_file_stat *st)
{
    (void)path;
    (void)st;
    log_error("no imp!");
    return -1;
}
