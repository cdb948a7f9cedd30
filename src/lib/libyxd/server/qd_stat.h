// Stat texts of the set-stat requests.
#pragma once

#include <cstdint>

struct os_file_setstat;
struct qd_ctx;

// "type\tmode\tmode2\tctime\tmtime\tatime\tuid\tgid": type decimal, mode and
// mode 2 hexadecimal 32-bit, the times hexadecimal 64-bit seconds, uid and
// gid unsigned decimal. Every value must parse whole and fit, else the
// session's error record gets -2 "Invalid parameter." and nothing is
// stored. 8, or -1. The link target of rec is left as it is.
int32_t qd_scanf_file_set_stat(qd_ctx *ctx, os_file_setstat *rec, const char *text);
