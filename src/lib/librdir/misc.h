// Small helpers of the batch commands: strict fields of a list line, names
// joined below a base directory, and the reply pieces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libpal/comm/verr.h"

struct os_pathat;

// The fields of a line between its tabs.
std::vector<std::string_view> misc_split(std::string_view line, char sep);
// A whole field as a number of the base (10 or 16), at most max; false for
// an empty field, a sign, a stray character or a value out of range.
bool misc_parse_u64(std::string_view field, int base, uint64_t max, uint64_t *out);
// A whole decimal field, possibly negative, within [min, max].
bool misc_parse_i64(std::string_view field, int64_t min, int64_t max, int64_t *out);
// Whether the missing part of a path resolved from text (the names its walk
// would make: at.below and at.name) is other than the text's own last
// names: a link stands on the way there (a dangling one, or one into a
// missing directory), and "mkdir -p" would make nothing.
bool misc_missing_through_link(const os_pathat &at, std::string_view text);
// A C-escaped text decoded; false when it holds a NUL.
bool misc_unescape(std::string_view escaped, std::string *out);

// Status of a name that gives no usable path (empty, a NUL, too long).
constexpr int32_t MFILE_BAD_NAME = VERR_FILENAME_TOO_LONG;
// Status of a refused path: the status of the rule check.
constexpr int32_t MFILE_REFUSED = VERR_PERMISSION_DENIED;

// base "/" the decoded name, in out. 0; MFILE_BAD_NAME; MFILE_REFUSED when
// base is empty or the name would leave it (an absolute name, a ".."
// component).
int32_t misc_join_name(const std::string &base, std::string_view escaped, std::string *out);
// The same for a name already decoded.
int32_t misc_join_plain(const std::string &base, std::string_view name, std::string *out);

// The status code of an errno (-1 for one without a code, 0 for 0).
int32_t misc_status_of(int eno);
