// Loading a JSON document from a file through the platform file layer.
#include "libjson/json/json_file.h"

#include <json-c/json_object.h>
#include <json-c/json_tokener.h>
#include <json-c/printbuf.h>

#include <cerrno>

#include "libpal/log/log2.h"
#include "libpal/os/os_file.h"

json_object *json_object_from_file(const char *path)
{
    if (!path) return nullptr;
    printbuf *pb = printbuf_new();
    if (!pb) {
        log_debug("printbuf_new failed\n");
        return nullptr;
    }
    os_file *f = os_file_open(path, PL_OF_RO);
    if (!f) {
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "reading file %s error: ", path);
        printbuf_free(pb);
        return nullptr;
    }
    char buf[4096];
    int32_t n;
    while ((n = os_file_read(f, buf, sizeof buf)) > 0) {
        if (printbuf_memappend(pb, buf, n) < 0) {
            errno = ENOMEM;
            n = -1;
            break;
        }
    }
    if (n < 0) {
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "reading file %s error: ", path);
        os_file_close(f);
        printbuf_free(pb);
        return nullptr;
    }
    os_file_close(f);
    // The terminating NUL goes in too: it ends a top-level number.
    json_tokener *tok = json_tokener_new();
    json_object *o = nullptr;
    if (tok) {
        o = json_tokener_parse_ex(tok, pb->buf, pb->bpos + 1);
        json_tokener_error err = json_tokener_get_error(tok);
        if (err != json_tokener_success) {
            log_debug("parse [%s] error: %s\n", path, json_tokener_error_desc(err));
            json_object_put(o);
            o = nullptr;
        }
        json_tokener_free(tok);
    }
    printbuf_free(pb);
    return o;
}
