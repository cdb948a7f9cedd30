// The check for a newer release: an ini text fetched over HTTP whose key
// "update:ver" names the newest published version.
#pragma once

#include <cstddef>
#include <cstdint>

// The published version into (out, size): 0; 1 (logged) when the text
// cannot be fetched or parsed, or the value is missing, empty, does not fit
// or is not 1 to 4 dot-separated decimal parts of 0..65535. Writes no file
// and starts no process.
int32_t update_get_new_ver(const char *url, int32_t timeout_ms, char *out, size_t size);

// True for 1 to 4 dot-separated decimal parts, each 0..65535.
bool update_ver_is_valid(const char *ver);
