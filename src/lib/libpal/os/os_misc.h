// Working directory, program search, console output and processor facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- working directory ----

// Moves the current-directory text cwd (size bytes, in and out) to target,
// resolved against it without touching the process's working directory: a
// directory becomes the new text, a regular file makes its directory the
// new text; the text always ends with "/". -1 with the text unchanged when
// the target is neither (status -103) or the result does not fit
// (ENAMETOOLONG).
int32_t os_chdir_mt(char *cwd, size_t size, const char *target);
// Changes the process's working directory to the executable's directory.
int32_t os_chdir_exe_dir();
// The working directory in one shared buffer, overwritten by the next call
// ("" when it cannot be read).
char *os_getcwd_static();
// The first of TMPDIR, TMP and TEMP that is set and not empty, else "/tmp",
// without a trailing separator. 0, or -1 (errno ENAMETOOLONG, buf empty)
// when it does not fit: never a part of it.
int32_t os_temp_dir(char *buf, size_t size);

// ---- program search ----

// Finds a program: a name with a '/' is made canonical (copied as it is
// when that fails); a bare name is looked up along PATH (an empty entry is
// the current directory) for an executable regular file, which is made
// canonical. 0 with the path in (out, size); -1 with the name copied when
// nothing is found, -1 with errno ENAMETOOLONG when the path found does not
// fit (never a part of it).
int32_t os_find_exe(const char *name, char *out, size_t size);
// The command line with its program (a double-quoted first word or up to
// the first blank) replaced by the full path os_find_exe gives, quoted
// when it holds a blank, tab or ';'. 0; a line whose program is absolute or
// not found is copied unchanged, with -1 when it was not found.
int32_t os_cmdline_resolve(const char *line, char *out, size_t size);

// ---- console ----

// fgets from standard input: buf, or NULL at the end of input.
char *os_stdin_gets(char *buf, int32_t size);
// Waits until a key is pressed on the terminal of descriptor 0 (canonical
// input and echo off meanwhile, settings restored); the key stays unread.
void os_wait_key();
// The escape sequence of a colour number: 2 inverse, 3 green, 5 cyan,
// 7 bold yellow, 8 bold red, 9 bold inverse red, other numbers white.
const char *os_color_code(int32_t color);
// The text in the colour (colour 0: as it is), then the reset sequence. 0.
int32_t os_fputs_color(FILE *f, int32_t color, const char *text);
// Formats into 8192 bytes (longer output is cut), then os_fputs_color. 0.
int32_t os_fprintf_color(FILE *f, int32_t color, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---- processor ----

// Number of processors online (else configured, else 1); found once.
int32_t os_cpu_count();
// "%s [%u Core]" with the "model name" of the processor table and the
// processor count, "unkown cpu [%u Core]" without one; found once.
const char *os_cpu_model();
const char *os_cpu_info();
// Test seam: the processor table read by os_cpu_model (NULL: "/proc/cpuinfo");
// forgets the kept model.
void os_cpu_set_info_path(const char *path);
