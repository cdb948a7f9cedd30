// Named pipes: a pair of FIFOs in the temporary directory ("<name>_0" the
// server reads and the client writes, "<name>_1" the other way) that gives a
// local two-way channel addressed by a name.
#pragma once

#include <cstddef>
#include <cstdint>

struct os_name_pipe_srv {
    char *path0;
    char *path1;
    int32_t rfd; // descriptor + 1 of path0 opened for reading; 0 without a client
    int32_t wfd; // descriptor + 1 of path1 opened for writing; 0 without a client
};

struct os_name_pipe_cli {
    int32_t wfd; // descriptor + 1 of path0 opened for writing
    int32_t rfd; // descriptor + 1 of path1 opened for reading
};

// "/tmp".
const char *os_tmp_dir();
int32_t os_stub_ok();
int32_t os_stub_fail();

// Creates both FIFOs (mode 0600; an existing FIFO is used as it is, any
// other file there refuses the name) and the record; no descriptor is open
// yet. NULL on failure.
os_name_pipe_srv *os_name_pipe_srv_open(const char *name);
// Waits up to timeout_ms (-1: no limit) for a client; true when one is
// connected afterwards.
bool os_name_pipe_srv_accept(os_name_pipe_srv *srv, int32_t timeout_ms);
// Closes the descriptors of the current client; the next accept waits for
// another.
void os_name_pipe_srv_disconnect(os_name_pipe_srv *srv);
// A read that waits up to timeout_ms (-1: no limit): the count, 0 on timeout
// or at the end of the client's input, -1 on error.
int32_t os_name_pipe_srv_read(os_name_pipe_srv *srv, void *buf, size_t len, int32_t timeout_ms);
// Writes all bytes: the length, or -1.
int32_t os_name_pipe_srv_write(os_name_pipe_srv *srv, const void *buf, size_t len);
// Closes what is open and frees the record; the FIFO files stay.
void os_name_pipe_srv_close(os_name_pipe_srv *srv);

// Opens the ends of a server's pipes (each open waits until the server has
// its end open); NULL on failure.
os_name_pipe_cli *os_name_pipe_cli_open(const char *name);
int32_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buf, size_t len, int32_t timeout_ms);
int32_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *buf, size_t len);
void os_name_pipe_cli_close(os_name_pipe_cli *cli);
