// Signals, child reaping and descriptor reading.
#pragma once

#include <cstdint>

// Reaps the detached children (os_system3 without waiting) that have
// ended, handing each status to os_waitpid_status_2_eno, which logs how it
// ended. Children that someone else waits for are never touched here, so a
// concurrent os_waitpid keeps its child. Returns 0, or -1 when a wait
// failed for another reason than the child being gone.
int32_t os_reap_children();

// Reads the descriptor to its end (4096 bytes at a time, retrying
// interrupted reads) and returns everything as a heap text (os_free); an
// empty text when there was nothing; NULL when memory runs out. A read
// error ends the text early.
char *os_fd_read_all(int32_t fd);
