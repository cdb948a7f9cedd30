// Help texts of the line editor (NULL-terminated line lists).
#pragma once

extern const char *const lined_key_help[];
extern const char *const lined_pattern_help[];
