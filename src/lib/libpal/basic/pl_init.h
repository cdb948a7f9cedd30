// Start and stop of the platform library.
#pragma once

// The process-wide socket environment: SIGPIPE is ignored, so that a write
// to a closed socket or pipe fails with EPIPE instead of ending the process.
// Always true.
bool os_socket_init_env();
