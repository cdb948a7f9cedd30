// A record made by a C-style open that reports through an errp: allocated
// without exceptions, its failure told in the caller's error record.
#pragma once

#include <new>

#include "libpal/comm/verr.h"

// A new, value-initialised T, or NULL with e (when given) set to "no memory".
template <class T> T *pl_new_errp(errp *e)
{
    T *p = new (std::nothrow) T();
    if (!p && e) ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return p;
}
