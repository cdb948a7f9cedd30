// Configuring a log context from the "log" section of a configuration.
#pragma once

#include "libpal/log/log2.h"

// A loaded configuration as the log layer reads it: get returns the value of
// section/key, NULL (or "") when the key is missing.
struct log_conf_reader {
    void *user;
    const char *(*get)(void *user, const char *section, const char *key);
    void (*close)(void *user);
};

// Loads a configuration source: kind "ini_file" (source is a path) or
// "ini_str" (source is the text). False when it cannot be loaded.
bool log_conf_open(const char *kind, const char *source, log_conf_reader *out);

// Applies the section "log", or "log_<name>" when a name is given, key by key.
void log_conf_apply(log2_ctx *ctx, const log_conf_reader &rd, const char *name);

// The sink's configure slot (log2_init_imp): opens the source with
// log_conf_open and applies it; a source that cannot be loaded is reported
// by log_debug_print only.
void log_conf_load(log2_ctx *ctx, const char *kind, const char *source, const char *name);
