// Whole-file replacement for files that hold secrets: the new content goes
// to a temporary file in the target's directory that has its final mode from
// its first byte, is synced, and is renamed over the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes and syncs the content into a new temporary file beside path; its
// name into tmp. 0, or -1 with errno (nothing left behind). With mkdirs
// the missing parent directories are created first.
int32_t net_file_stage(const char *path, const void *data, size_t len, uint32_t mode, bool mkdirs,
                       std::string *tmp);
// Renames a staged file over path (0), or removes it (-1 with errno).
int32_t net_file_commit(const std::string &tmp, const char *path);
void net_file_discard(const std::string &tmp);
