// The message table of the status codes, in its fixed order, made from the
// rows of verr_list.h. The texts travel to clients as "errno_str".
#include "libpal/comm/verr.h"

const verr_msg_row verr_msg[] = {
#define VERR_ROW(name, code, text) {text, name},
#include "libpal/comm/verr_list.h"
#undef VERR_ROW
    {nullptr, 0},
};
