// The log call lives in the platform library (libpal/log/log2.h); this
// header stays so that every library above it includes the log the same way.
#pragma once

#include "libpal/log/log2.h"
