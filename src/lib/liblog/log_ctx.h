// Inside of the log layer as the outputs see it: the context record and the
// line record (libpal/log/log_ctx.h), the sink table they fill
// (libpal/log/log_sink.h) and the outputs' own functions.
#pragma once

#include "libpal/log/log_ctx.h"
#include "libpal/log/log_sink.h"
#include "liblog/log_outputs.h"
