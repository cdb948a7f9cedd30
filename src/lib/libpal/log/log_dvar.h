// The log's debug variable: "log.level", the default context's level by its
// configuration name, read and set through a variable registry.
#pragma once

#include <cstdint>

struct dvar_mgr;

// Registers "log.level" with the registry (once per registry): the result of
// dvar_mgr_add.
int32_t log_dvar_register(dvar_mgr *mgr);
