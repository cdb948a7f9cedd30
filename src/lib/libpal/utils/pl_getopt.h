// The library's own getopt_long: a reentrant variant whose state lives in
// a caller's record (the shell's commands, possibly on several threads)
// and one with global state of its own (one user at a time). Neither
// touches the C library's option state.
#pragma once

#include <cstdint>

struct pl_getopt_state {
    char *optarg;
    int32_t optind;
    int32_t opterr;
    int32_t optopt;
    char *nextchar;
    char *posixly_correct;
    int32_t first_nonopt;
    int32_t last_nonopt;
    int32_t initialized;
    int32_t ordering; // 0 require order, 1 permute, 2 return in order
};

// A long option; the array ends with a record whose name is NULL.
struct pl_option {
    const char *name;
    int32_t has_arg; // 0 none, 1 required, 2 optional
    int32_t *flag;
    int32_t val;
};

enum : int32_t { pl_no_argument = 0, pl_required_argument = 1, pl_optional_argument = 2 };

void pl_getopt_init(pl_getopt_state *st);
// A state from the C library's malloc, initialised; NULL when out of memory.
pl_getopt_state *pl_getopt_new();
void pl_getopt_free(pl_getopt_state *st);

int32_t pl_getopt_r(pl_getopt_state *st, int32_t argc, char **argv, const char *optstring);
int32_t pl_getopt_long_r(pl_getopt_state *st, int32_t argc, char **argv, const char *optstring,
                         const pl_option *longopts, int32_t *longind);
int32_t pl_getopt_long_only_r(pl_getopt_state *st, int32_t argc, char **argv,
                              const char *optstring, const pl_option *longopts, int32_t *longind);
int32_t pl_getopt_internal(pl_getopt_state *st, int32_t argc, char **argv, const char *optstring,
                           const pl_option *longopts, int32_t *longind, int32_t long_only);
// Moves the skipped non-options behind the options processed so far.
void pl_getopt_exchange(pl_getopt_state *st, char **argv);

// The global-state variant.
extern char *pl_optarg;
extern int32_t pl_optind;
extern int32_t pl_opterr;
extern int32_t pl_optopt;

int32_t pl_getopt(int32_t argc, char **argv, const char *optstring);
int32_t pl_getopt_long(int32_t argc, char **argv, const char *optstring, const pl_option *longopts,
                       int32_t *longind);
int32_t pl_getopt_long_only(int32_t argc, char **argv, const char *optstring,
                            const pl_option *longopts, int32_t *longind);
int32_t pl_getopt_internal2(int32_t argc, char **argv, const char *optstring,
                            const pl_option *longopts, int32_t *longind, int32_t long_only);
void pl_getopt_exchange2(char **argv);
// optind 1, opterr 1, optopt '?', a new scan at the next call.
void pl_getopt_reset();
