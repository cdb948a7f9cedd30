// Server file handles: the files and directories a session opened.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_file;
struct os_dir;
struct qd_ctx;

struct vf_handle {
    os_file *file; // an open file, or NULL
    os_dir *dir;   // an open directory, or NULL
    char *name;    // display name (os_malloc)
};

// A session's handles of one kind.
struct vf_list;

// Starts the file-handle layer: the block layer behind device opens. 0,
// or -1.
int32_t vf_init();
int32_t vf_exit();

vf_list *vf_list_new();
// Closes every handle of the list and frees it.
void vf_list_free(vf_list *l);
// Takes the handle; its index + 1 (the handle number), or 0.
uint32_t vf_list_add(vf_list *l, vf_handle *h);
size_t vf_list_count(const vf_list *l);
// The handle of a number, or NULL.
vf_handle *vf_list_get(const vf_list *l, uint32_t num);
// Closes one handle. 0, or -1 for a number that is not open.
int32_t vf_list_close(vf_list *l, uint32_t num);
// The display name of the i-th open handle (in order), or NULL.
const char *vf_list_name_at(const vf_list *l, size_t i);
// Closes every directory, then every file of the session.
void vf_close_all(qd_ctx *ctx);
