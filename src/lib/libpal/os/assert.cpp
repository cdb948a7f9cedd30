// The assertion trap, the stack dump and a few process-level functions.
#include "libpal/os/assert.h"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

// The text of the current call stack, or NULL when the platform gives none.
// This build has no stack walker; pl_dump_stack stays the one place that
// would print one.
static const char *pl_stack_text()
{
    return nullptr;
}

void pl_assert_trap()
{
    // A SIGSEGV reaches the panic handler, which logs the last lines and ends
    // the process; should a handler return, the undefined instruction ends it.
    raise(SIGSEGV);
    __builtin_trap();
}

void pl_dump_stack()
{
    const char *text = pl_stack_text();
    if (text)
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__, "[%s]\n", text);
}

void os_exit(int32_t code)
{
    exit(code);
}

void os_exit_now(int32_t code)
{
    _exit(code);
}

void pl_noop() {}

int32_t pl_call_cmp(const pl_cmp_pair *pair, const void *a, const void *b)
{
    return pair->proc(a, b, pair->data);
}

long double pl_percent_past(const pl_percent_rec *rec)
{
    if (rec->total == 0) return 0;
    uint64_t mark = rec->mark > rec->total ? rec->total : rec->mark;
    return static_cast<long double>(rec->total - mark) / rec->total * 100;
}
