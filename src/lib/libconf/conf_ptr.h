// Release by scope for configuration handles (see libpal/memory/unique.h).
#pragma once

#include "libconf/conf.h"
#include "libpal/memory/unique.h"

using conf_ptr = std::unique_ptr<conf_handle, pl_closer<conf_close>>;
