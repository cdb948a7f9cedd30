// Block-device listing and its blacklist.
#pragma once

#include <cstdint>

// Adds the '|'-separated patterns to the blacklist. Not available yet: -1
// with errno set from -37 (not supported).
int32_t lsblk_set_blacklist(const char *text);
void lsblk_free_blacklist();
// The listing of the host's block devices: a new text (os_free), or NULL
// when nothing was listed (errno 0) or no text could be made.
char *lsblk_list();
