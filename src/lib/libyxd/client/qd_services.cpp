// The client's side of the server's services: the remote listing, the batch
// commands, the remote shell and the linking of two sessions.
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_tools.h"
#include "libyxd/client/qd_client.h"

namespace
{

constexpr size_t ESC_SIZE = 8192;

// The tab escape of text (NULL: empty); false (record set) when it is
// longer than limit or memory runs out.
bool escape_into(yxd_cli *cli, const char *text, size_t limit, std::string *out)
{
    char *e = str_escape_tab(text ? text : "");
    if (!e) {
        yxd_cli_set_last_error(cli, CLI_NO_MEMORY);
        return false;
    }
    bool ok = strlen(e) < limit;
    if (ok)
        out->assign(e);
    else
        ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "argument text too long");
    os_free(e);
    return ok;
}

int32_t send2(yxd_cli *cli, int32_t cmd, const std::string &text)
{
    return yxd_cli_ioctl2(cli, cmd, text.c_str(), -1, nullptr, 0, nullptr);
}

} // namespace

// ---- remote listing ----

int32_t yxd_cli_rdir_open(yxd_cli *cli, const char *path, const yxd_cli_rdir_opts *o)
{
    if (!cli || !path || !o || !yxd_cli_ver_gate(cli, "1.8.5")) return -1;
    if ((o->flags & 0x10) && !yxd_cli_ver_gate(cli, "1.8.8")) return -1;
    std::string p, lists[5];
    const char *src[5] = {o->fil, o->fel, o->dil, o->del, o->more};
    if (!escape_into(cli, path, ESC_SIZE, &p)) return -1;
    for (int i = 0; i < 5; i++)
        if (!escape_into(cli, src[i], SIZE_MAX, &lists[i])) return -1;
    char num[64];
    std::string text = p;
    snprintf(num, sizeof num, "\t%x\t%d", o->flags, o->read_timeout);
    text += num;
    for (const auto &l : lists)
        text += "\t" + l;
    snprintf(num, sizeof num, "\t%d", o->hash_limit);
    text += std::string("\t") + (o->hash_name ? o->hash_name : "") + num;
    return send2(cli, YXD_IOCTL2_RDIR_OPEN, text);
}

int32_t yxd_cli_rdir_close(yxd_cli *cli)
{
    return cli ? yxd_cli_ioctl2(cli, YXD_IOCTL2_RDIR_CLOSE, nullptr, 0, nullptr, 0, nullptr) : -1;
}

int32_t yxd_cli_rdir_enum_dir(yxd_cli *cli, const char *path)
{
    return cli && path ? send2(cli, YXD_IOCTL2_RDIR_ENUM_DIR, path) : -1;
}

int32_t yxd_cli_rdir_read_dlist(yxd_cli *cli, char *out, int32_t size)
{
    int32_t n = 0;
    if (!cli || yxd_cli_ioctl2(cli, YXD_IOCTL2_RDIR_READ_DLIST, nullptr, 0, out, size, &n) < 0)
        return -1;
    return n;
}

// ---- batch commands ----

int32_t yxd_cli_mfile_open(yxd_cli *cli, const yxd_cli_mfile_opts *o)
{
    if (!cli || !o) return -1;
    char text[64];
    snprintf(text, sizeof text, "%d\t%d\t%d\t%x\t%x\t%x\t%x", o->max_msg, o->reply_timeout,
             o->remove, o->uid, o->gid, o->file_mode, o->dir_mode);
    return send2(cli, YXD_IOCTL2_MFILE_OPEN, text);
}

int32_t yxd_cli_mfile_close(yxd_cli *cli)
{
    return cli ? yxd_cli_ioctl2(cli, YXD_IOCTL2_MFILE_CLOSE, nullptr, 0, nullptr, 0, nullptr) : -1;
}

int32_t yxd_cli_mfile_get_list_ret(yxd_cli *cli, char *out, int32_t size, const char *text)
{
    int32_t n = 0;
    if (!cli ||
        yxd_cli_ioctl2(cli, YXD_IOCTL2_MFILE_GET_LIST_RET, text ? text : "", -1, out, size, &n) < 0)
        return -1;
    return n;
}

int32_t yxd_cli_mfile_add_list(yxd_cli *cli, int32_t cmd, const char *base, const char *list)
{
    if (!cli) return -1;
    std::string l, b;
    if (!escape_into(cli, list, SIZE_MAX, &l)) return -1;
    std::string text;
    if (base) {
        if (!escape_into(cli, base, ESC_SIZE, &b)) return -1;
        text = list ? b + "\t" + l : b;
    } else {
        text = "\t" + l;
    }
    return send2(cli, cmd, text);
}

int32_t yxd_cli_mfile_read_file_list(yxd_cli *cli, const char *base, const char *list)
{
    return yxd_cli_mfile_add_list(cli, YXD_IOCTL2_MFILE_READ_LIST, base, list);
}

int32_t yxd_cli_mfile_create_dir_list(yxd_cli *cli, const char *base, const char *list)
{
    return yxd_cli_mfile_add_list(cli, YXD_IOCTL2_MFILE_MKDIR_LIST, base, list);
}

int32_t yxd_cli_mfile_write_file_list(yxd_cli *cli, const char *base, const char *list)
{
    return yxd_cli_mfile_add_list(cli, YXD_IOCTL2_MFILE_WRITE_LIST, base, list);
}

int32_t yxd_cli_mfile_del_file_list(yxd_cli *cli, const char *base, const char *list)
{
    return yxd_cli_mfile_add_list(cli, YXD_IOCTL2_MFILE_DEL_LIST, base, list);
}

int32_t yxd_cli_mfile_init_sync_list(yxd_cli *cli, const char *base, const char *list)
{
    return yxd_cli_mfile_add_list(cli, YXD_IOCTL2_MFILE_INIT_SYNC, base, list);
}

int32_t yxd_cli_mfile_create_hardlink_list(yxd_cli *cli, const char *base, const char *list)
{
    return yxd_cli_mfile_add_list(cli, YXD_IOCTL2_MFILE_HARDLINK_LIST, base, list);
}

int32_t yxd_cli_mfile_del_dir_files(yxd_cli *cli, const char *dir)
{
    return yxd_cli_mfile_add_list(cli, YXD_IOCTL2_MFILE_DEL_DIR_FILES, dir, "");
}

// ---- remote shell and linked sessions ----

net_conn *yxd_cli_shell_loop(void *obj, const char *user, const char *second, const char *shell,
                             const char *cwd, int32_t tty, const char *cmd)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    if (!cli || !yxd_cli_ver_gate(cli, "1.8.7")) return nullptr;
    if (!cli->allow_shell) {
        ERRP_SET(cli->err, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
        return nullptr;
    }
    char *ecmd = str_escape_tab(cmd ? cmd : "");
    if (!ecmd) {
        yxd_cli_set_last_error(cli, CLI_NO_MEMORY);
        return nullptr;
    }
    auto part = [](const char *s) { return std::string(s ? s : ""); };
    std::string text = part(user) + "\t" + part(second) + "\t" + part(shell) + "\t" + part(cwd) +
                       "\t" + std::to_string(tty) + "\t" + ecmd;
    uint32_t st = cli_file_ioctl_send(cli, 0, YXD_IOCTL_SHELL, text.c_str(), -1);
    str_wipe(text.data());
    str_wipe(ecmd);
    os_free(ecmd);
    if (yxd_cli_set_last_error(cli, st)) return nullptr;
    return &cli->nc;
}

int32_t yxd_cli_link_ctx_item(yxd_cli *cli, yxd_cli *other, const char *item)
{
    if (!cli || !other || !item) return -1;
    char id[4096];
    uint32_t st = cli_ioctl2_text(other, 0, YXD_IOCTL2_GET_CTX_ID, nullptr, id, sizeof id);
    if (yxd_cli_set_last_error(other, st)) {
        if (other->err != cli->err) errp_copy_from(cli->err, other->err);
        return -1;
    }
    std::string text = std::string(id) + "\t" + item;
    return yxd_cli_set_last_error(cli,
                                  cli_file_ioctl(cli, 0, YXD_IOCTL_LINK_CTX_ITEM, text.c_str(), -1))
               ? -1
               : 0;
}
