// Release by scope for configuration handles and the ini driver's
// dictionaries (see libpal/memory/unique.h).
#pragma once

#include "libconf/conf.h"
#include "libconf/ini/dictionary.h"
#include "libpal/memory/unique.h"

using conf_ptr = std::unique_ptr<conf_handle, pl_closer<conf_close>>;
using dictionary_ptr = std::unique_ptr<dictionary, pl_closer<dictionary_del>>;
