// The ring of last lines lives with the log call in the platform library.
#pragma once

#include "libpal/log/log_ring.h"
