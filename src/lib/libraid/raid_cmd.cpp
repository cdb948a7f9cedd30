// The raid command over the RAID library. Members open through the
// project operations (raid_project_io_ops): the block layer's, which it
// installs at its start, so that members are any name it opens. Its log
// lines keep the command's own module tag.
#undef LOG_TAG
#define LOG_TAG "tag"

#include "libraid/raid_cmd.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libconf/conf_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/open_flags.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_size.h"
#include "libpal/utils/pl_getopt.h"
#include "libraid/raid.h"

namespace
{

const char *RESULT = "RESULT";

void result(str_buf *out, const char *err)
{
    if (err)
        str_buf_printf(out, "%s\n-1\t%s\n", RESULT, err);
    else
        str_buf_printf(out, "%s\n0\tOK\n", RESULT);
}

void raid_info_block(str_buf *out, raid_set *set)
{
    raid_info info{};
    if (raid_get_info(set, &info) < 0) return;
    char size[32];
    str_size_text_buf(info.size, 0, size, sizeof(size));
    str_buf_printf(out, "\n%s\n%s\t%s\t%d\t%d\t%s\n", "RAID_INFO", info.meta, info.level,
                   int32_t(info.chunk), info.disks, size);
}

void disk_info_block(str_buf *out, const char *table)
{
    if (table) str_buf_printf(out, "\n%s\n%s", "DISK_INFO", table);
}

std::vector<std::string> split(const char *text, char sep)
{
    std::vector<std::string> v;
    std::string cur;
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == sep) {
            v.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    v.push_back(cur);
    return v;
}

void show_info(raid_open_args *args, str_buf *out)
{
    raid_set *set = raid_open(args);
    result(out, set ? nullptr : errp_str(args->e));
    if (set) raid_info_block(out, set);
    disk_info_block(out, args->disk_info);
    raid_close(set);
}

void create_mdadm(raid_open_args *args, const char *params, str_buf *out)
{
    const std::vector<std::string> f = split(params, '|');
    if (f.size() != 3) {
        str_buf_printf(out, "%s\n-1\tneed 3 args\n", RESULT);
        return;
    }
    if (f[0] != "1.2") {
        str_buf_printf(out, "%s\n-1\tmdadm 1.2 only support\n", RESULT);
        return;
    }
    if (raid_init_option(f[1].c_str(), args) < 0) {
        result(out, errp_str(args->e));
        return;
    }
    args->chunk = int64_t(str_size_parse(f[2].c_str()));
    const int32_t rc = mdadm_create(args);
    // A member that could not be opened leaves every member untouched: that
    // is a failure, not an empty success.
    char *table = args->disk_info;
    args->disk_info = nullptr;
    raid_set *set = nullptr;
    if (rc == 0) {
        args->type = RAID_TYPE_MDADM;
        set = raid_open(args);
    }
    result(out, rc == 0 ? (set ? nullptr : errp_str(args->e)) : errp_str(args->e));
    if (set) raid_info_block(out, set);
    disk_info_block(out, table ? table : "");
    raid_close(set);
    os_free(table);
}

} // namespace

void raid_cmd(const char *project, const char *params, const char *mode, str_buf *out)
{
    if (!out) return;
    const char *path = project ? project : "";
    conf_ptr conf(conf_load(path));
    if (!conf) {
        str_buf_printf(out, "%s\n-1\tconf_load [%s] failed", RESULT, path);
        log_error("conf_load [%s] failed", path);
        return;
    }
    const bool create = mode && !strcmp(mode, "create_mdadm");
    if (!create && !(mode && !strcmp(mode, "show_info"))) {
        log_error("error: invalid mode=[%s]\n", mode ? mode : "");
        return;
    }
    errp e;
    errp_reset(&e);
    raid_open_args args{};
    args.e = &e;
    args.flags = create ? PL_OF_BDEV | PL_OF_RW : PL_OF_BDEV | PL_OF_RO;
    args.want_disk_info = 1;
    args.ops = raid_project_io_ops();
    const char *type = conf_get_string(conf.get(), "base", "type", "");
    if (raid_init_type_conf(conf.get(), path, type, &args) < 0) {
        result(out, errp_str(&e));
    } else if (create) {
        create_mdadm(&args, params, out);
    } else {
        show_info(&args, out);
    }
    raid_open_args_free(&args);
}

int32_t raid_main(int32_t argc, char **argv)
{
    pl_getopt_state st;
    pl_getopt_init(&st);
    st.opterr = 0;
    const char *mode = nullptr, *params = nullptr;
    int32_t c;
    while ((c = pl_getopt_r(&st, argc, argv, "m:p:h")) != -1) {
        switch (c) {
        case 'm':
            mode = st.optarg;
            break;
        case 'p':
            params = st.optarg;
            break;
        case 'h':
            fputs("Usage: raid [options] <url>\n\nOptions:\n  -p            Show raid info\n  -h"
                  "            Show this help\n\n",
                  stdout);
            return 1;
        default:
            break;
        }
    }
    if (st.optind >= argc) {
        log_error("error: need url\n");
        return 1;
    }
    str_buf *out = str_buf_new();
    if (!out) return 1;
    // Without a mode the command shows the set.
    raid_cmd(argv[st.optind], params, mode ? mode : "show_info", out);
    if (const char *t = str_buf_data(out)) fputs(t, stdout);
    fflush(stdout);
    str_buf_free(out);
    return 0;
}
