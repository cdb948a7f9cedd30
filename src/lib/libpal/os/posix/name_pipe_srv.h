// Named pipes, server end: a pair of FIFOs in the temporary directory that
// gives a local two-way channel. "<dir>/<name>_0" carries the client's bytes
// to the server, "<dir>/<name>_1" the server's bytes to the client.
//
// Both ends accept a FIFO only when it belongs to the effective user and
// has mode 0600, and open it without following links, so that no other
// local user can plant a pipe or a link under the agreed names.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_name_pipe_srv {
    char *path0;      // the server reads, the client writes
    char *path1;      // the server writes, the client reads
    int32_t read_fd;  // path0 opened for reading; -1 while no client is connected
    int32_t write_fd; // path1 opened for writing; -1 while no client is connected
};

// Creates the record and both FIFOs (mode 0600; an existing FIFO of this
// user with mode 0600 is used as it is). NULL, with the refusal logged, when
// a name is taken by anything else or cannot be created.
os_name_pipe_srv *os_name_pipe_srv_open(const char *name);
// Opens path0 for reading (waits for a client), then path1 for writing. 0,
// or -1 ("open [%s] error: " logged) with nothing left open.
int32_t os_name_pipe_srv_wait_connect(os_name_pipe_srv *srv);
// Waits for a client when none is connected; true when one is.
bool os_name_pipe_srv_accept(os_name_pipe_srv *srv);
int32_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, uint32_t len);
int32_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *buf, uint32_t len);
// Closes the descriptors that are open and frees the record; the FIFO files
// stay.
int32_t os_name_pipe_srv_close(os_name_pipe_srv *srv);

// ---- shared by both ends ----

// "<os_tmp_dir()>/<name>_<index>" into (out, size); 0, or -1 when it does
// not fit or the name is empty.
int32_t os_name_pipe_path(const char *name, int32_t index, char *out, size_t size);
// 0 when path (not followed) is a FIFO of the effective user with mode
// 0600; else -1 with the refusal logged and errno EPERM (ENOENT when it
// does not exist).
int32_t os_name_pipe_check_path(const char *path);
// The same check on an open descriptor.
int32_t os_name_pipe_check_fd(int32_t fd, const char *path);
