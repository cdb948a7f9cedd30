// Signals, crash handling, core dumps, daemonising, child reaping and
// descriptor reading.
//
// The handler of the exit signals and of SIGUSR1 and SIGCHLD only records
// the signal (a pending bit and one byte on a self-pipe); the signal thread
// (os_sig_thread_start) acts on it outside the handler: it offers the
// signal to the application's sig_exit, ends the process with status 253
// on an exit signal nobody handled, reaps detached children on SIGCHLD and
// logs the rest as unprocessed. Signals recorded before the thread runs are
// acted on once it starts; only an exit signal in a process that has
// neither a sig_exit callback nor ever started the thread ends it at once
// (253) from the handler, with async-signal-safe calls only. The crash signals are handled in the handler
// itself: the last log lines and an identification are logged (a watchdog
// bounds every wait there), then the process ends with status 254, or,
// with core dumps set up, dies by the signal so that a core file is left.
#pragma once

#include <cstdint>

// Close the descriptors inherited at process start when daemonising
// (key setting "daemon_close_all_fd"); 0 by default.
extern int32_t daemon_close_all_fd;

// Installs the handler for SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGUSR1, SIGCHLD and SIGXCPU (logged as
// unprocessed: past the CPU time limit's soft value the process goes on)
// and creates the self-pipe. SIGXFSZ is ignored (a write past the file size
// limit fails with EFBIG), and so is SIGIO unless a handler was installed
// before (the read-lease module handles it as a sign of lost notices).
// SIGPIPE is ignored by os_socket_init_env; SIGURG, SIGWINCH and SIGCONT do
// nothing by default, and the others come only where the process asks.
// SIGCHLD is blocked in the calling thread (and so in the threads it
// starts later); only the signal thread takes it. Called by pl_init. 0.
int32_t os_panic_init_signals();
// The handler (async-signal-safe except on the crash path).
void app_sig_handler(int32_t signo);
// What the signal thread does with one recorded signal.
void os_sig_dispatch(int32_t signo);
// Starts the thread that acts on recorded signals (once; a later call while
// it runs does nothing). Must not run before daemonising. 0, or -1.
int32_t os_sig_thread_start();
// Stops it and waits for it (from the thread itself: only marks it).
void os_sig_thread_stop();
bool os_sig_thread_running();

// True for SIGINT, SIGQUIT and SIGTERM.
bool os_sig_is_exit(int32_t signo);
// "SIGTERM" and so on; "SIG?" for an unknown number.
const char *os_sig_name(int32_t signo);

// Core dumps into dir for root: -1 when the process is not root; with a
// non-empty dir, os_panic_init_core_dump and at most 10 "*.core" files left
// there (the oldest by modification time removed). 0.
int32_t os_painc_set_dump_dir(const char *dir, const char *app_name);
// Core size limit unlimited, dir followed by "/%e-%p-%t-%c.core" written to
// the core-pattern file, core dumps marked enabled. 0, or -1 when the limit
// cannot be raised or the pattern would be cut by the kernel (127 chars).
int32_t os_panic_init_core_dump(const char *dir);
// Removes "*.core" regular files of dir, the oldest by modification time
// first, until keep are left. The number removed, or -1 when dir cannot be
// read.
int32_t os_panic_remove_old_cores(const char *dir, int32_t keep);
// A procedure run on a crash before the process ends.
void os_panic_set_exit_func(void (*fn)());
// The directory of core files ("" before set-up).
const char *os_panic_get_dump_dir();
bool os_panic_core_enabled();
// The core-pattern file ("/proc/sys/kernel/core_pattern"; NULL restores
// it). A seam for tests: the file changes the whole host.
void os_panic_set_core_pattern_path(const char *path);

// Notes the descriptors open at process start (above 2), so that
// os_daemonize can close exactly those. Runs when the program is loaded
// and again (doing nothing then) first thing in pl_init.
void os_fd_note_inherited();
// Turns the process into a daemon: fork, setsid, SIGHUP ignored, fork
// again; the file-creation mask stays as it is; with daemon_close_all_fd
// the noted inherited descriptors that still refer to the same files are
// closed; 0-2 point at "/dev/null". The calling and intermediate processes
// end with status 0. 0 in the daemon, -1 when a fork fails. The signal
// thread, when it runs, is stopped before and started again in the daemon.
int32_t os_daemonize();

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
