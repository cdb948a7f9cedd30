// Portable status codes, their message table and the error record.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstddef>

// Every status code by name, made from the rows of verr_list.h (the same rows
// make the message table in verr_msg.cpp).
enum : int32_t {
#define VERR_ROW(name, code, text) name = (code),
#include "libpal/comm/verr_list.h"
#undef VERR_ROW
};

struct verr_msg_row {
    const char *msg;
    int32_t code;
};

// The message table, in its fixed order, closed by a row whose msg is NULL.
extern const verr_msg_row verr_msg[];

// Text of a status code; "Invalid error code" for a code without a row.
const char *verr2str(int32_t code);

constexpr size_t ERRP_MSG_SIZE = 4096;

// The error record filled by reporting calls; owned by the caller.
struct errp {
    const char *file;
    const char *func;
    int32_t line;
    int32_t code;
    char msg[ERRP_MSG_SIZE];
};

void errp_reset(errp *e);
void errp_set(errp *e, const char *file, int32_t line, const char *func, int32_t code,
              const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void errp_vset(errp *e, const char *file, int32_t line, const char *func, int32_t code,
               const char *fmt, va_list ap) __attribute__((format(printf, 6, 0)));
void errp_set_msg(errp *e, const char *file, int32_t line, const char *func, int32_t code,
                  const char *detail, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
const char *errp_str(const errp *e);
void errp_copy_from(errp *dst, const errp *src);
char *errp_dump(const errp *e, char *buf, uint32_t len);

// Fill a record with the calling site's own file, line and function.
#define ERRP_SET(e, code, ...) errp_set((e), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
#define ERRP_SET_MSG(e, code, detail, ...) \
    errp_set_msg((e), __FILE__, __LINE__, __func__, (code), (detail), __VA_ARGS__)

// POSIX errno texts.
char *os_errno_str(int32_t eno, char *buf, uint32_t len);
const char *os_strerror(int32_t eno);
const char *os_strerror_last();
// Further names of os_strerror_last, with the same text: callers of each
// name are kept.
const char *os_strerror_last2();
const char *os_strerror_last3();

// errno from a status code (through verr_2_posix).
void os_set_verr(int32_t code);
int32_t os_set_verr2(int32_t code);
int32_t os_verr_to_errno(int32_t code);
void os_noop();
