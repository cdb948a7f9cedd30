// Matcher of JSONPath queries: walks a json-c document along a parsed path.
#pragma once

#include <cstddef>
#include <vector>

#include "libjsonfilter/jsonpath/jp_parse.h"

struct json_object;

// Steps one query may take (elements visited and tests made) before it is
// given up: nested filters over large arrays otherwise grow without bound.
constexpr size_t JP_STEP_MAX = size_t(1) << 22;

// The elements the path reaches from root, in walk order, at most max of
// them (0: no limit). A JSON null is a NULL entry. 0, or -1 when the query
// was given up after JP_STEP_MAX steps (the results so far are kept).
int32_t jp_match(const jp_query *q, json_object *root, size_t max, std::vector<json_object *> *out);
