// Moved to the POSIX folder; kept so that older includes still build.
#pragma once

#include "libpal/os/posix/os_signal.h"
