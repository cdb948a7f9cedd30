// The buffered file layer: set-up, the standard streams, buffer size of new
// streams and mountable volumes. Includes the rest of the layer.
#pragma once

#include <cstdint>

#include "libpal/vfile/yxfcrypt.h"
#include "libpal/vfile/yxfile_comm.h"
#include "libpal/vfile/yxfopen.h"
#include "libpal/vfile/yxfread.h"

// The standard streams (not owning their files).
extern yxfile *yxf_stdin;
extern yxfile *yxf_stdout;
extern yxfile *yxf_stderr;
// Buffer size of streams created from now on.
extern uint32_t yxfile_bsize;

// Driver table, write list, volume list and the standard streams over the
// descriptor layer's standard files (unbuffered standard error). 0.
int32_t yxfile_init();
// Flushes everything, closes the standard streams, frees the lists. 0.
int32_t yxfile_exit();
// The write list and the default driver when missing.
void yxfile_lazy_init();
// Points a standard stream (0, 1, 2) at another local file: pending output
// goes to the old file first. -1 for another slot, else 0.
int32_t yxfile_set_std(int32_t slot, void *handle);
// Points every standard stream whose file is handle back at the standard
// file of its slot (before that file is closed). 0.
int32_t yxfile_std_drop_handle(void *handle);
// Forgets a standard stream that is being closed.
void yxfile_clear_std(yxfile *f);
// Re-creates missing standard streams and clears their flags.
void yxfile_init_std_env();
// Below 0x40000 a warning is logged; the size is taken anyway. 0.
int32_t yxfile_set_rw_bsize(uint32_t size);

// ---- the write list walked by yxfflush(NULL) ----
// Lock order: the list's lock before a stream's lock, never the reverse.
void yxfile_wr_add(yxfile *f);
// Leaves the list and waits until no flusher holds the stream. Never with
// the stream's lock held.
void yxfile_wr_leave(yxfile *f);
// Joins or leaves the list as the stream's YXF_NOWR flag says.
void yxfile_wr_sync(yxfile *f);
// yxfflush of each listed stream in turn, one stream lock at a time.
void yxfile_flush_all();

// ---- mountable volumes ----

// Installs the volume driver (mount and umount required: fatal assertion).
void yxfile_vfs_set_drv(const yxfile_drv *drv);
// Mounts a source; its index as "%d" in out (4096 bytes). 0 or -1.
int32_t yxfile_vfs_mount(const char *source, char *out);
int32_t yxfile_vfs_umount(const char *index);
void yxfile_vfs_umount_all();
// Volume and archive resolution of a path open: a handle (drv and volume
// set), NULL for failure, or (void *)-1 when the caller opens the path.
void *yxfile_vfs_open(const char *path, uint32_t open_flags, const yxfile_drv **drv, void **volume);
