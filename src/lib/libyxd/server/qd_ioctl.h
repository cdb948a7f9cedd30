// The ioctl request (code 20): small operations named by a sub-command.
#pragma once

#include <cstdint>

struct qd_ctx;

// Sub-commands: their texts are tab-separated fields, numbers decimal.
enum : int32_t {
    YXD_IOCTL_PACK = 10001,              // the session's codec, by name
    YXD_IOCTL_PING = 10002,              // nothing; succeeds
    YXD_IOCTL_GCONF = 10003,             // "read_timeout=S\nwrite_timeout=S" of later opens
    YXD_IOCTL_GETCWD = 10010,            // the working directory fits "len"
    YXD_IOCTL_CHDIR = 10011,             // path (shell right)
    YXD_IOCTL_TOUCH = 10012,             // path: an empty file, parents made
    YXD_IOCTL_MKDIR = 10013,             // path
    YXD_IOCTL_RMDIR = 10014,             // path
    YXD_IOCTL_REMOVE = 10015,            // path: a file or an empty directory
    YXD_IOCTL_RENAME = 10016,            // from, to, replace flag
    YXD_IOCTL_SET_ATTRIB = 10018,        // path, attributes: nothing here
    YXD_IOCTL_ACCESS = 10019,            // path, access mode bits
    YXD_IOCTL_MKDIR2 = 10020,            // path, mode
    YXD_IOCTL_MKNOD = 10021,             // path, mode with type, major, minor
    YXD_IOCTL_MKFIFO = 10022,            // path, mode
    YXD_IOCTL_LINK = 10023,              // new name, existing file
    YXD_IOCTL_SYMLINK = 10024,           // link name, target
    YXD_IOCTL_CHMOD = 10025,             // path, mode
    YXD_IOCTL_LCHMOD = 10026,            // path, mode; a link itself
    YXD_IOCTL_CHOWN = 10027,             // path, uid, gid
    YXD_IOCTL_LCHOWN = 10028,            // path, uid, gid; a link itself
    YXD_IOCTL_UTIME = 10029,             // path, a, m, c seconds, then their ns
    YXD_IOCTL_LUTIME = 10030,            // the same on a link itself
    YXD_IOCTL_TRUNCATE = 10035,          // path, length
    YXD_IOCTL_RMDIR2 = 10036,            // path, flag
    YXD_IOCTL_REMOVE2 = 10037,           // path, flag
    YXD_IOCTL_SET_FILE_STAT = 10038,     // not offered
    YXD_IOCTL_SET_FILE_FSTAT = 10039,    // stat text onto the open file
    YXD_IOCTL_CREATE_FILE_STAT = 10040,  // an entry from a create text
    YXD_IOCTL_CREATE_FILE_STAT2 = 10041, // the same, the path a spec name
    YXD_IOCTL_MKDIRS = 10042,            // path and every missing parent
    YXD_IOCTL_SET_FILE_LSTAT = 10043,    // close, then stat text onto the path
    YXD_IOCTL_SET_READ_TIMEOUT = 10100,  // ms, of the handle "fd"
    YXD_IOCTL_SET_NAME = 10101,          // name, flag, of the open file "fd"
    YXD_IOCTL_FCHMOD = 10102,            // mode of the open file "fd"
    YXD_IOCTL_FCHOWN = 10103,            // uid, gid of the open file "fd"
    YXD_IOCTL_FCLOSE_DEL = 10104,        // flag: remove the file of "fd" at its close
    YXD_IOCTL_SET_WRITE_TIMEOUT = 10105, // ms, of the handle "fd"
    YXD_IOCTL_UPDATE = 10200,            // starts the self-update (shell right)
    YXD_IOCTL_SHELL = 10201,             // hands the connection to a remote shell
    YXD_IOCTL_LINK_CTX_ITEM = 10202,     // session id, "rsync": borrows its jobs
};

// {"fd" int64, "cmd" int32, "len" int32, "data" binary} -> {"errno",
// "errno_str"}.
int32_t srv_ioctl(qd_ctx *ctx);
// 10201: runs a remote shell on the session's connection until it ends
// ("user\tunused\tshell\twdir\tpty\tcommand", the command C-escaped);
// the session ends after it. 0, or -1 when the shell did not start.
int32_t srv_shell(qd_ctx *ctx, const char *text);
// Selects the session's codec by name. 0 or -1.
int32_t srv_pack(qd_ctx *ctx, const char *name);
// "key=value" lines (values C-escaped): "read_timeout" and "write_timeout"
// in seconds set the timeouts of the handles the session opens later;
// other keys are skipped. 0, or -1 (-2 in the session's error record, the
// timeouts unchanged) for a value that is no whole number of seconds.
int32_t srv_gconf(qd_ctx *ctx, const char *text);
// Starts "yxd-update.sh -f" of the executable's directory on a thread of
// its own unless one runs (then nothing starts). 0, or -1 when the thread
// did not start.
int32_t yxd_srv_update(const char *data);
