// RAID projects: the open parameters from a type name or a project file,
// the project's member list (relative members resolve against the project
// file's own directory), and saving projects.
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libconf/conf_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/os/assert.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libraid/raid.h"
#include "libraid/raid_ptr.h"

namespace
{

// The directory of a project, made absolute against the current directory.
std::string project_dir(const char *project)
{
    std::string p = project ? project : "";
    if (p.empty() || p[0] != '/') {
        char cwd[RAID_WORK_DIR_SIZE];
        if (getcwd(cwd, sizeof(cwd))) p = std::string(cwd) + "/" + p;
    }
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash ? slash : 1);
}

} // namespace

int32_t raid_init_option(const char *name, raid_open_args *args)
{
    PL_CHK_ASSERT(args, -1);
    for (size_t i = 0; name && i < raid_type_count; i++) {
        if (strcasecmp(name, raid_type_table[i].name)) continue;
        args->level = raid_type_table[i].level;
        args->layout = raid_type_table[i].layout;
        return 0;
    }
    if (args->e)
        ERRP_SET(args->e, VERR_INVALID_PARAMETER, "invalid raid option: [%s]", name ? name : "");
    return -1;
}

int32_t raid_init_type_conf(conf_handle *conf, const char *project, const char *type,
                            raid_open_args *args)
{
    PL_CHK_ASSERT(conf && args, -1);
    if (type && !strcmp(type, "raid_raw")) {
        args->type = RAID_TYPE_RAW;
        if (raid_init_option(conf_get_string(conf, "raid_conf", "type", "raid5_ls"), args) < 0)
            return -1;
        const char *chunk = conf_get_string(conf, "raid_conf", "chunk", nullptr);
        args->chunk = 0x80000;
        if (chunk) {
            args->chunk = int64_t(str_size_parse(chunk));
            if (args->chunk <= 0) {
                if (args->e) ERRP_SET(args->e, VERR_INVALID_PARAMETER, "invalid chunk [%s]", chunk);
                return -1;
            }
        }
    } else if (type && !strcmp(type, "raid_mdadm")) {
        args->type = RAID_TYPE_MDADM;
    } else {
        if (args->e)
            ERRP_SET(args->e, VERR_INVALID_PARAMETER, "unknown raid type [%s]", type ? type : "");
        return -1;
    }
    std::vector<std::string> disks;
    for (int32_t i = 0; i <= RAID_MAX_DISKS; i++) {
        const char *v = conf_get_string(conf, "raid_dlist", std::to_string(i).c_str(), nullptr);
        if (!v) break;
        disks.emplace_back(v);
    }
    pl_strv v = static_cast<pl_strv>(os_malloc0((disks.size() + 1) * sizeof(char *)));
    if (!v) {
        if (args->e) ERRP_SET(args->e, VERR_NO_MEMORY, "out of memory");
        return -1;
    }
    for (size_t i = 0; i < disks.size(); i++) {
        v[i] = os_strdup(disks[i].c_str());
        if (!v[i]) {
            pl_strv_free(v);
            if (args->e) ERRP_SET(args->e, VERR_NO_MEMORY, "out of memory");
            return -1;
        }
    }
    pl_strv_free(args->disks);
    args->disks = v;
    if (str_safecopy(args->work_dir, sizeof(args->work_dir), project_dir(project).c_str()) != 0) {
        if (args->e) ERRP_SET(args->e, VERR_INVALID_PARAMETER, "project path too long");
        return -1;
    }
    return 0;
}

raid_set *raid_open_project(const char *type, conf_handle *conf, const char *project,
                            uint32_t flags, uint32_t mode, errp *e, raid_path_check_fn path_check,
                            void *path_check_ctx)
{
    (void)mode;
    raid_open_args args{};
    const raid_open_args_in_place hold(&args);
    args.e = e;
    args.flags = flags;
    args.ops = raid_project_io_ops();
    args.path_check = path_check;
    args.path_check_ctx = path_check_ctx;
    if (raid_init_type_conf(conf, project, type, &args) < 0) return nullptr;
    return raid_open(&args);
}

int32_t raid_load_conf(const char *project, const char *type, conf_handle **out, errp *e)
{
    PL_CHK_ASSERT(project && out, -1);
    conf_ptr conf(conf_load(project));
    if (!conf) {
        if (e) ERRP_SET(e, VERR_FILE_NOT_FOUND, "conf_load [%s] failed", project);
        return -1;
    }
    const char *t = conf_get_string(conf.get(), "base", "type", "");
    if (type && strcmp(t, type)) {
        if (e) ERRP_SET(e, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", t);
        return -2;
    }
    *out = conf.release();
    return 0;
}

namespace
{

int32_t save_conf(const char *project, const char *type, const char *type_name, uint64_t chunk,
                  const char *const *disks, errp *e)
{
    PL_CHK_ASSERT(project && disks, -1);
    unlink(project);
    conf_ptr conf(conf_create_load(project));
    if (!conf) {
        if (e)
            ERRP_SET(e, VERR_GENERAL_FAILURE, "conf_create_load [%s] error: %s", project,
                     os_strerror_last());
        return -1;
    }
    conf_set_string(conf.get(), "base", "type", type);
    if (type_name) {
        conf_set_string(conf.get(), "raid_conf", "type", type_name);
        char text[32];
        str_size_text_buf(chunk, 0, text, sizeof(text));
        conf_set_string(conf.get(), "raid_conf", "chunk", text);
    }
    const std::string dir = project_dir(project) + "/";
    for (int32_t i = 0; disks[i]; i++) {
        const char *d = disks[i];
        if (!strncmp(d, dir.c_str(), dir.size())) d += dir.size();
        conf_set_string(conf.get(), "raid_dlist", std::to_string(i).c_str(), d);
    }
    if (conf_save(conf.get()) != 0) {
        if (e)
            ERRP_SET(e, VERR_GENERAL_FAILURE, "conf_save [%s] error: %s", project,
                     os_strerror_last());
        return -1;
    }
    return 0;
}

} // namespace

int32_t raid_save_raw_conf(const char *project, const char *type_name, uint64_t chunk,
                           const char *const *disks, errp *e)
{
    return save_conf(project, "raid_raw", type_name ? type_name : "raid5_ls", chunk, disks, e);
}

int32_t raid_save_mdadm_conf(const char *project, const char *const *disks, errp *e)
{
    return save_conf(project, "raid_mdadm", nullptr, 0, disks, e);
}
