// Release by scope for listings and batch-command workers (see
// libpal/memory/unique.h).
#pragma once

#include "libpal/memory/unique.h"
#include "librdir/librdir.h"
#include "librdir/mfile.h"

using rdir_ptr = std::unique_ptr<rdir, pl_closer<librdir_close>>;
using mfile_ptr = std::unique_ptr<mfile, pl_closer<libmfile_close>>;
