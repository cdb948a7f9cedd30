// Table of character-set names (see str_charset_to_codepage).
#pragma once

#include <cstdint>

struct str_charset_row {
    const char *name; // NULL ends the table
    int32_t codepage;
};
extern const str_charset_row str_charset_rows[];
