// Recursive listings: a worker thread walks a directory tree and streams
// one line per entry through bounded queues, which the session drains in
// chunks as large as the client's buffer.
//
// Mode 1: the client names each directory to list; entries go to a
// directory queue and a file queue, each ended by "\r%d" (the status).
// Mode 2: the worker walks the whole tree breadth-first, each directory's
// subdirectories then its other entries, each group in byte order, with
// records "O <path>\n", "R %d\r", "E %d\r", "X %lld\r" and a closing "\r".
#pragma once

#include <cstdint>

#include "libpal/comm/verr.h"

struct rdir;

// Judges the canonical path of an entry (the root's plus the entry's path
// below it) for reading; false hides the entry (and what is below it).
using rdir_check_proc = bool (*)(void *user, const char *path, bool is_dir);
// Asked by a read between its waits, on the reading thread: true (its
// client has gone) ends the read at once with nothing.
using rdir_gone_proc = bool (*)(void *user);

// Request bits of an open.
enum : uint32_t {
    RDIR_F_WALK = 0x200,    // mode 2
    RDIR_F_DEBUG = 0x20000, // log the filter's decisions
};

// Bytes one queue holds before its writer waits for the reader.
constexpr uint32_t RDIR_QUEUE_MAX = 4u << 20;
// The nice value a listing's walker runs at: walks of huge trees yield the
// processors to the threads that answer requests and logins.
constexpr int32_t RDIR_WORKER_NICE = 10;

struct rdir_open_param {
    uint32_t flags;                    // request bits
    int32_t timeout_ms;                // how long a read waits for data; 0: 3000
    int32_t hash_max_size;             // size limit of the content hashes
    const char *hash_algo;             // "" or NULL: none
    const char *fil, *fel, *dil, *del; // tab-separated item lists, or NULL
    errp *e;
    rdir_check_proc check; // NULL: every entry may be read
    void *check_user;
    rdir_gone_proc gone; // NULL: a read waits out its time
    void *gone_user;
    // Descriptor + 1 of the root directory (an O_PATH one will do), taken
    // over by the open also when it fails; 0: the root is opened by its text.
    int32_t root_h;
};

// Opens a listing of root (a canonical directory path): the first directory
// (mode 1) or the whole walk (mode 2) is queued. NULL with e filled. Every
// directory the listing reads is opened below the root's descriptor by its
// path relative to the root, never through a link or "..": the listing
// stays in the tree its root names, however the names change meanwhile.
rdir *librdir_open(const char *root, const rdir_open_param *p);
// Queues one more directory of a mode-1 listing; path must be the root or
// lie below it. 0, or negative (-2 for a path outside the root).
int32_t librdir_enum_dir(rdir *r, const char *path);
// The same with a walk of the tree below path.
int32_t librdir_enum_dir2(rdir *r, const char *path);
// Copies the next whole blocks into buf: the bytes (mode 1: with the "F" or
// "D" before them), 0 when nothing came within the read timeout, or -2
// when the next block needs a buffer of *need bytes (it stays queued).
int32_t librdir_read_item(rdir *r, char *buf, uint32_t size, uint32_t *need);
// Stops the worker (an unfinished walk ends at once), then frees all. 0.
int32_t librdir_close(rdir *r);
// Ends the listing's work for a reader that has gone but may come back:
// the walk in progress ends at once, and it and every directory asked for
// later end with the status VERR_CANCELLED ("R" before the end records of
// a walk); what was queued stays for the reader.
void librdir_cancel(rdir *r);
// Whether the listing walks on its own (mode 2).
bool librdir_is_walk(const rdir *r);
