// User identity: user database lookups of the process's users.
#pragma once

#include <cstddef>
#include <cstdint>

// The home directory of the password entry of the real user id into
// (buf, size); 0, or -1 with buf "" when there is no entry, the entry has no
// home directory, or it does not fit (errno ENOENT or ERANGE).
int32_t os_user_home_dir(char *buf, size_t size);
