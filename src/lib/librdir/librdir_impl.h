// The listing object, shared by the worker's two listing modes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "librdir/filter.h"
#include "librdir/librdir.h"
#include "libpal/memory/unique.h"

struct cmder;
struct os_dirent;
struct qbuf;

struct rdir {
    std::string root;   // canonical, without a trailing "/"
    os_unique_fd root_fd;      // the root directory: every directory opens below it
    uint32_t flags = 0; // request bits
    int32_t mode = 1;
    uint32_t dir_flags = 0; // walker flags
    std::string hash_algo;
    int32_t hash_max = 0;
    int32_t read_timeout = 3000;
    rdir_filter filter;
    rdir_check_proc check = nullptr;
    void *check_user = nullptr;
    rdir_gone_proc gone = nullptr;
    void *gone_user = nullptr;
    qbuf *dq = nullptr; // mode 1 directories
    qbuf *fq = nullptr; // mode 1 other entries; every mode-2 record
    cmder *worker = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> cancelled{false}; // librdir_cancel: no more work
    // A message in progress on the worker, and a close that could not wait
    // for it: the worker then frees the listing when it is done (both under
    // life_mu).
    std::mutex life_mu;
    bool busy = false;
    bool orphaned = false;
    std::atomic<int32_t> failed{0}; // a write that can never succeed, or a cancel: its status
    std::string line;               // reused for every line
    std::string path_buf, rel_buf;  // the entry judge's paths
    bool dq_ended = false, fq_ended = false;
};

// Writes one block, waiting while the queue is full; false once the listing
// is stopping or the block can never be queued (failed is then set).
bool rdir_qbuf_write(rdir *r, qbuf *q, const char *data, uint32_t len);
// Whether an entry of dir (a path below the root, or the root) passes the
// rules and the filter; the directory flag is for a directory that is not
// a link.
bool rdir_accept(rdir *r, const char *dir, const char *name, bool is_dir);
// Whether the worker's reads and walks end now (an os_dir_cancel_proc
// whose user is the listing): the listing is closing or cancelled.
bool rdir_ending(void *r);
// Appends text escaped for a record (str_escape_tab_buf: backslash, tab,
// CR, LF and the other control characters as C escapes), so that no name
// can end a record or a field, nor begin another.
void rdir_append_escaped(std::string &out, const char *text);
// The entry line of e into r->line after prefix ("" or "D " / "F ").
void rdir_format_line(rdir *r, const os_dirent *e, const char *prefix);
// The directory path (the root or below it) opened for reading below the
// root's descriptor: the descriptor, or -1 with errno.
int rdir_open_dir(rdir *r, const char *path);
// Worker messages.
void librdir_cmd_lsdir(rdir *r, const char *path);
void librdir_cmd_lsdir2(rdir *r, const char *path);
