// The image libraries' operation tables and the table registry.
#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "libblock/bd_smif.h"
#include "libpal/log/log2.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

namespace
{

smif_ops g_vmdk = [] {
    smif_ops o{};
    o.id = SMIF_VMDK;
    o.name = "vmdk";
    o.patterns = "*.vmdk";
    o.version = libvmdk_get_version;
    o.error_sprint = libvmdk_error_sprint;
    o.error_backtrace_sprint = libvmdk_error_backtrace_sprint;
    o.error_free = libvmdk_error_free;
    o.handle_init = libvmdk_handle_initialize;
    o.handle_free = libvmdk_handle_free;
    o.open = libvmdk_handle_open;
    o.open_extents = libvmdk_handle_open_extent_data_files;
    o.close = libvmdk_handle_close;
    o.set_extent_path = libvmdk_handle_set_extent_data_files_path;
    o.media_size = libvmdk_handle_get_media_size;
    o.read_at = libvmdk_handle_read_buffer_at_offset;
    return o;
}();

smif_ops g_vhdi = [] {
    smif_ops o{};
    o.id = SMIF_VHDI;
    o.name = "vhdi";
    o.patterns = "*.vhd;*.vhdx";
    o.version = libvhdi_get_version;
    o.error_sprint = libvhdi_error_sprint;
    o.error_backtrace_sprint = libvhdi_error_backtrace_sprint;
    o.error_free = libvhdi_error_free;
    o.handle_init = libvhdi_file_initialize;
    o.handle_free = libvhdi_file_free;
    o.open = libvhdi_file_open;
    o.close = libvhdi_file_close;
    o.bytes_per_sector = libvhdi_file_get_bytes_per_sector;
    o.media_size = libvhdi_file_get_media_size;
    o.read_at = libvhdi_file_read_buffer_at_offset;
    return o;
}();

// Debian's libewf reads and writes at an offset through its "random" calls
// and knows no compression method but deflate.
smif_ops g_ewf = [] {
    smif_ops o{};
    o.id = SMIF_EWF;
    o.name = "ewf";
    o.patterns = "*.s01;*.e01;*.ex01";
    o.version = libewf_get_version;
    o.error_sprint = libewf_error_sprint;
    o.error_backtrace_sprint = libewf_error_backtrace_sprint;
    o.error_free = libewf_error_free;
    o.handle_init = libewf_handle_initialize;
    o.handle_free = libewf_handle_free;
    o.glob_fmt = libewf_glob;
    o.glob_free = libewf_glob_free;
    o.open_list = libewf_handle_open;
    o.close = libewf_handle_close;
    o.bytes_per_sector = libewf_handle_get_bytes_per_sector;
    o.media_size = libewf_handle_get_media_size;
    o.read_at = libewf_handle_read_random;
    o.write_at = libewf_handle_write_random;
    o.set_media_size = libewf_handle_set_media_size;
    o.write_finalize = libewf_handle_write_finalize;
    o.get_header_value = libewf_handle_get_utf8_header_value;
    o.set_header_value = libewf_handle_set_utf8_header_value;
    o.get_hash_value = libewf_handle_get_utf8_hash_value;
    o.set_hash_value = libewf_handle_set_utf8_hash_value;
    o.set_maximum_segment_size = libewf_handle_set_maximum_segment_size;
    o.get_offset = libewf_handle_get_offset;
    o.set_bytes_per_sector = libewf_handle_set_bytes_per_sector;
    o.set_compression_values = libewf_handle_set_compression_values;
    o.set_format = libewf_handle_set_format;
    o.checksum_errors = libewf_handle_get_number_of_checksum_errors;
    o.checksum_error = libewf_handle_get_checksum_error;
    o.segments_corrupted = libewf_handle_segment_files_corrupted;
    return o;
}();

smif_ops g_smraw = [] {
    smif_ops o{};
    o.id = SMIF_SMRAW;
    o.name = "smraw";
    o.patterns = "*.000;*.001";
    o.version = libsmraw_get_version;
    o.error_sprint = libsmraw_error_sprint;
    o.error_backtrace_sprint = libsmraw_error_backtrace_sprint;
    o.error_free = libsmraw_error_free;
    o.handle_init = libsmraw_handle_initialize;
    o.handle_free = libsmraw_handle_free;
    o.glob = libsmraw_glob;
    o.glob_free = libsmraw_glob_free;
    o.open_list = libsmraw_handle_open;
    o.close = libsmraw_handle_close;
    o.media_size = libsmraw_handle_get_media_size;
    o.read_at = libsmraw_handle_read_buffer_at_offset;
    return o;
}();

smif_ops g_qcow = [] {
    smif_ops o{};
    o.id = SMIF_QCOW;
    o.name = "qcow";
    o.patterns = "*.qcow;*.qcow2;*.qcow3";
    o.version = libqcow_get_version;
    o.error_sprint = libqcow_error_sprint;
    o.error_backtrace_sprint = libqcow_error_backtrace_sprint;
    o.error_free = libqcow_error_free;
    o.handle_init = libqcow_file_initialize;
    o.handle_free = libqcow_file_free;
    o.open = libqcow_file_open;
    o.close = libqcow_file_close;
    o.media_size = libqcow_file_get_media_size;
    o.read_at = libqcow_file_read_buffer_at_offset;
    return o;
}();

std::mutex g_mu;
const smif_ops *g_slots[SMIF_OPS_MAX];

// One of the ';'-separated patterns matches the whole path, without case.
bool match_patterns(const char *patterns, const char *path)
{
    char one[256];
    for (const char *p = patterns; *p;) {
        const char *end = strchr(p, ';');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n && n < sizeof(one)) {
            memcpy(one, p, n);
            one[n] = '\0';
            if (pl_glob_match(one, path, true, false)) return true;
        }
        if (!end) break;
        p = end + 1;
    }
    return false;
}

} // namespace

int32_t libyal_smif_init()
{
    const smif_ops *tables[] = {&g_vmdk, &g_vhdi, &g_ewf, &g_smraw, &g_qcow};
    const char *lines[] = {"libvmdk ver=%s\n", "libvhdi ver=%s\n", "libewf ver=%s\n",
                           "libsmraw ver=%s\n", "libqcow ver=%s\n"};
    int32_t rc = 0;
    for (size_t i = 0; i < sizeof(tables) / sizeof(tables[0]); ++i) {
        log_verb(lines[i], tables[i]->version());
        if (smif_ops_register(tables[i]) < 0) rc = -1;
    }
    return rc;
}

int32_t smif_ops_register(const smif_ops *ops)
{
    if (!ops) return -1;
    std::lock_guard<std::mutex> g(g_mu);
    for (int32_t i = 0; i < SMIF_OPS_MAX; ++i)
        if (!g_slots[i]) {
            g_slots[i] = ops;
            return i;
        }
    return -1;
}

int32_t smif_ops_unregister(const smif_ops *ops)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (auto &s : g_slots)
        if (ops && s == ops) {
            s = nullptr;
            return 0;
        }
    return -1;
}

const smif_ops *smif_ops_find(const char *path)
{
    if (!path) return nullptr;
    std::lock_guard<std::mutex> g(g_mu);
    for (int32_t i = SMIF_OPS_MAX - 1; i >= 0; --i)
        if (g_slots[i] && g_slots[i]->patterns && match_patterns(g_slots[i]->patterns, path))
            return g_slots[i];
    return nullptr;
}

char *smif_ops_patterns(char *buf, size_t size)
{
    if (!buf || !size) return buf;
    buf[0] = '\0';
    std::lock_guard<std::mutex> g(g_mu);
    for (const smif_ops *o : g_slots)
        if (o && o->patterns) {
            str_safecat_trunc(buf, size, ";");
            str_safecat_trunc(buf, size, o->patterns);
        }
    return buf;
}

const char *smif_err_text(const char *text)
{
    if (!text) return "";
    const char *c = strchr(text, ':');
    if (!c) return text;
    ++c;
    while (*c == ' ' || *c == '\t')
        ++c;
    return c;
}
