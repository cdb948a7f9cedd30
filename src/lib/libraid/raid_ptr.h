// Release by scope for the set-up arguments of a set (see
// libpal/memory/unique.h).
#pragma once

#include "libpal/memory/unique.h"
#include "libraid/raid.h"

// Holds a raid_open_args variable: raid_open_args_free(&args) when the
// holder goes.
using raid_open_args_in_place = std::unique_ptr<raid_open_args, pl_closer<raid_open_args_free>>;
