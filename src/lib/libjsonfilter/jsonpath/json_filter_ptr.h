// Release by scope for parsed documents (see libpal/memory/unique.h).
#pragma once

#include "libjsonfilter/jsonpath/json_filter.h"
#include "libpal/memory/unique.h"

using json_filter_ptr = std::unique_ptr<json_filter, pl_closer<json_filter_close>>;
