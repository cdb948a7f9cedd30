// Named pipes, client end (see name_pipe_srv.h).
#pragma once

#include <cstdint>

struct os_name_pipe_cli {
    int32_t write_fd; // "<name>_0" opened for writing
    int32_t read_fd;  // "<name>_1" opened for reading
};

// Opens "<name>_0" for writing, then "<name>_1" for reading, each waiting
// for the server's end; both must be FIFOs of the effective user with mode
// 0600. NULL ("open [%s] error: " logged) with nothing left open.
os_name_pipe_cli *os_name_pipe_cli_open(const char *name);
int32_t os_name_pipe_cli_read(os_name_pipe_cli *cli, void *buf, uint32_t len);
int32_t os_name_pipe_cli_write(os_name_pipe_cli *cli, const void *buf, uint32_t len);
int32_t os_name_pipe_cli_close(os_name_pipe_cli *cli);
