// Client configuration: the directory of yx_client.ini and yx_proxy.ini,
// the settings of section "conf", the named server connections (sessions,
// sections "session/NAME"), session URLs and the expansion of the short
// form "///name/path".
#pragma once

#include <cstddef>
#include <cstdint>

struct errp;

constexpr size_t YX_CONF_URL_SIZE = 8192;

// Session protocols.
enum : uint32_t {
    YX_CONF_PROT_LOC = 2,
    YX_CONF_PROT_NET = 3,
    YX_CONF_PROT_YXP = 4,
};

struct yx_conf_session {
    uint32_t prot;
    char name[256];
    uint8_t use_ssl;
    char ip[256];
    char port[32];
    char user[256];
    char pwd[256];
    char bs[8];
    char fmod[4];
    char dmod[4];
    char proxy[256];
};

int32_t yx_conf_init();
int32_t yx_conf_set_path(const char *dir);
int32_t yx_conf_try_dir(const char *dir);
void yx_set_conf_env(const char *dir);
// The current client and proxy file paths ("" before a directory is chosen).
const char *yx_conf_client_file();
const char *yx_conf_proxy_file();
int32_t yx_conf_cache_dir(char *out, size_t size);

int32_t yx_conf_get_int(const char *name);
int32_t yx_conf_set_int(const char *name, int32_t value);
// 0, or -1 (out empty) for a value that does not fit: never a part of it.
int32_t yx_conf_get_str(const char *name, char *out, size_t size);
int32_t yx_conf_set_str(const char *name, const char *value);
// url: a buffer of YX_CONF_URL_SIZE bytes.
int32_t yx_conf_add_timeouts(char *url);

int32_t yx_conf_client_get_info(const char *name, yx_conf_session *out, errp *e);
int32_t yx_conf_client_set_info(const char *ignored, const yx_conf_session *s);
int32_t yx_conf_client_is_exist(const char *name);
int32_t yx_conf_client_delete(const char *name);
int32_t yx_conf_client_copy_move(const char *old_name, const char *new_name);
using yx_conf_walk_proc = void (*)(void *user, const char *name, uint32_t prot);
int32_t yx_conf_walk_item(yx_conf_walk_proc proc, void *user);

void yx_conf_session_to_url(const yx_conf_session *s, char *out, size_t size);
// out: YX_CONF_URL_SIZE bytes, or NULL to only check the session.
int32_t yx_conf_session_url(const char *name, char *out, errp *e);
int32_t yx_conf_session_url_opt(const char *name, char *out, errp *e);
// out (and text for the in-place form): YX_CONF_URL_SIZE bytes. A session
// URL takes from the path's query only the block layer's keys; any other
// key fails with -2.
int32_t yx_conf_expand_url(const char *text, char *out, errp *e);
int32_t yx_conf_expand_url_inplace(char *text, errp *e);
