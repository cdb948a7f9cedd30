// The process environment.
#include "libpal/env/env.h"

#include <cstdlib>

#include "libpal/memory/mem.h"
#include "libpal/string/str_size.h"

const char *os_getenv(const char *name)
{
    return name ? getenv(name) : nullptr;
}

char *os_getenv_dup(const char *name)
{
    const char *v = os_getenv(name);
    return v ? os_strdup(v) : nullptr;
}

uint64_t os_getenv_size(const char *name)
{
    const char *v = os_getenv(name);
    return v ? str_size_parse(v) : 0;
}
