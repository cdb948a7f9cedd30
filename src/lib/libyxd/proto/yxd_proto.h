// The file-RPC protocol's codes, named once for the server, the client and
// the tests: the request codes of a frame's head, the sub-commands of the
// ioctl and ioctl2 requests, and the reply values both sides read. The frame
// itself is libpack/msg/yx_frame.h; the status codes a reply's "errno"
// carries are libpal/comm/verr.h.
//
// Every number here is on the wire: peers of other versions send and expect
// it, so none is ever renumbered or given a second meaning. The python peers
// of the tests spell them again (tests/lib/libyxd/yxd_wire.py), and a test
// compares the two.
#pragma once

#include <cstdint>

// ---- request codes: byte 3 of a request's head ----
enum : uint8_t {
    YXD_REQ_INIT = 1, // login with user and password digest
    YXD_REQ_EXIT = 2, // logout: no reply, the session ends
    YXD_REQ_LSBLK = 3,
    YXD_REQ_INFO = 4,
    YXD_REQ_STATFS = 5,
    YXD_REQ_STAT = 6,
    YXD_REQ_STAT2 = 7,
    YXD_REQ_IOCTL2 = 8, // sub-commands that answer with data (YXD_IOCTL2_*)
    YXD_REQ_LSETXATTR = 9,
    YXD_REQ_OPEN = 10,
    YXD_REQ_CLOSE = 11,
    YXD_REQ_READ = 12,
    YXD_REQ_WRITE = 13,
    YXD_REQ_FSYNC = 14,
    YXD_REQ_SEEK = 15,
    YXD_REQ_FTRUNCATE = 16,
    YXD_REQ_FINFO = 19,
    YXD_REQ_IOCTL = 20, // sub-commands that answer only errno (YXD_IOCTL_*)
    YXD_REQ_FSTAT = 21,
    YXD_REQ_FUTIME = 22,
    YXD_REQ_FLOCK = 23,
    YXD_REQ_WOPEN = 24,
    YXD_REQ_OPEN2 = 25,
    YXD_REQ_FSTAT2 = 26,
    YXD_REQ_FUTIME2 = 27,
    YXD_REQ_LSTAT2 = 28,
    YXD_REQ_PREAD = 29,
    YXD_REQ_PWRITE = 30,
    YXD_REQ_OPENDIR = 41,
    YXD_REQ_READDIR = 42,
    YXD_REQ_CLOSEDIR = 43,
    YXD_REQ_READDIR2 = 44,
    YXD_REQ_OPENDIR2 = 45,
    YXD_REQ_PWRITX = 50,
    YXD_REQ_INIT2 = 90, // challenge login: the challenge
    YXD_REQ_INIT3 = 91, // challenge login: the answer
};

// ---- reply values ----
// "errno" of the reply to a request code the server does not know; the
// session goes on.
constexpr int32_t YXD_ERRNO_UNKNOWN_REQUEST = 1;
// "errno_str" of that reply, and of the refusal (VERR_NOT_SUPPORTED) of an
// ioctl or ioctl2 sub-command the server does not know.
constexpr const char *YXD_UNSUPPORTED_TEXT =
    "unsupported commands, please upgrade yxd to the latest version";
// "errno" of a refused login request (init, init2, init3): the account
// store's own results (libpwd), handed on as they are.
constexpr int32_t YXD_LOGIN_REFUSED = 1;
constexpr int32_t YXD_LOGIN_LOCKED_OUT = 2;

// ---- ioctl sub-commands ("cmd" of YXD_REQ_IOCTL) ----
// Their "data" texts are tab-separated fields, numbers decimal.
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

// ---- ioctl2 sub-commands ("cmd" of YXD_REQ_IOCTL2) ----
// "data" is the argument (a NUL-ended text unless said otherwise), "olen"
// the room for the answer, which comes back as "data".
enum : int32_t {
    // Settings and variables.
    YXD_IOCTL2_CONF_GET = 10, // -> "allow_add_user=%d\nallow_set_readonly=%d"
    YXD_IOCTL2_CONF_SET = 11, // a settings text
    YXD_IOCTL2_VAR_GET = 12,  // "uid" or "gid", tab, a name -> "%u"
    // Sessions kept for a resume, by the id GET_CTX_ID hands out.
    YXD_IOCTL2_SET_FREE_ON_EXIT = 101, // flag: 0 keeps the session after its connection
    YXD_IOCTL2_GET_CTX_ID = 102,       // -> "%llu": this session's id
    YXD_IOCTL2_GET_LAST_CMD_IDX = 103, // session id (0 this one) -> "%llu": its reply count
    YXD_IOCTL2_ATTACH_CTX = 104,       // session id: take it over
    YXD_IOCTL2_ATTACH_CTX_REPLY = 105, // session id: its last reply is the answer
    YXD_IOCTL2_CTX_RUN_STATUS = 106,   // session id -> "%d": 1 while its thread runs
    YXD_IOCTL2_CTX_REQ_STOP = 107,     // session id
    // Path queries, directory positions, tools.
    YXD_IOCTL2_STATVFS = 10001,       // path -> eleven "%llu" in statvfs order
    YXD_IOCTL2_READLINK = 10002,      // path -> the link target
    YXD_IOCTL2_LLSXATTR = 10003,      // path -> the names, each with its NUL
    YXD_IOCTL2_LGETXATTR = 10004,     // path, tab, name -> the value
    YXD_IOCTL2_LRMXATTR = 10005,      // path, tab, name
    YXD_IOCTL2_FILE_LDIRENT = 10006,  // path, tab, flags (hex) -> its entry line
    YXD_IOCTL2_CDIR_MT = 10007,       // base, tab, path -> the directory, with "/"
    YXD_IOCTL2_REALPATH_MT = 10008,   // base, tab, path -> the resolved path
    YXD_IOCTL2_UMASK = 10009,         // new mask (hex) -> the previous one "%x"
    YXD_IOCTL2_GET_CRC32 = 10010,     // path -> "%x"
    YXD_IOCTL2_SEEKDIR = 10050,       // position (decimal), directory handle "fd"
    YXD_IOCTL2_TELLDIR = 10051,       // -> "%llu", directory handle "fd"
    YXD_IOCTL2_SMCTL = 10100,         // tool arguments -> the tool's output
    YXD_IOCTL2_RUN_SHELL_CMD = 10101, // a command line -> its output
    // Hashing, byte counts, pattern writes and chained I/O on the handle "fd".
    YXD_IOCTL2_QHASH_INIT = 10103,
    YXD_IOCTL2_QHASH_CAL = 10104,
    YXD_IOCTL2_QHASH_GET = 10105,
    YXD_IOCTL2_BCOUNT_INIT = 10106,
    YXD_IOCTL2_BCOUNT_CAL = 10107,
    YXD_IOCTL2_PWRITEX_EXEC = 10108,
    YXD_IOCTL2_PWRITEX_INIT = 10109,
    YXD_IOCTL2_GET_CAPS = 10110,
    // Sent by the client for servers that offer them; this server answers
    // both as unsupported.
    YXD_IOCTL2_VSS_MOUNT = 10111,
    YXD_IOCTL2_10112 = 10112,
    YXD_IOCTL2_QHASH_GET2 = 10113,
    YXD_IOCTL2_CHAIN_READ = 10114,  // data: the ranges, raw bytes
    YXD_IOCTL2_CHAIN_WRITE = 10115, // data: the ranges and their bytes
    // Recursive listings.
    YXD_IOCTL2_RDIR_OPEN = 10120,
    YXD_IOCTL2_RDIR_CLOSE = 10121,
    YXD_IOCTL2_RDIR_ENUM_DIR = 10122,
    YXD_IOCTL2_RDIR_READ_DLIST = 10123,
    // Batch file commands: each list "directory\tlist".
    YXD_IOCTL2_MFILE_OPEN = 10130,
    YXD_IOCTL2_MFILE_CLOSE = 10131,
    YXD_IOCTL2_MFILE_GET_LIST_RET = 10132,
    YXD_IOCTL2_MFILE_READ_LIST = 10133,
    YXD_IOCTL2_MFILE_MKDIR_LIST = 10134,
    YXD_IOCTL2_MFILE_WRITE_LIST = 10135,
    YXD_IOCTL2_MFILE_DEL_LIST = 10136,
    YXD_IOCTL2_MFILE_DEL_DIR_FILES = 10138,
    YXD_IOCTL2_MFILE_INIT_SYNC = 10140,
    YXD_IOCTL2_MFILE_HARDLINK_LIST = 10141,
    // rsync-style jobs.
    YXD_IOCTL2_RSYNC_INIT = 10150, // "strong_len\tbs"
    YXD_IOCTL2_RSYNC_EXIT = 10151,
    YXD_IOCTL2_RSYNC_SIG_OPEN = 10152, // "path\tblock_len" (path C-escaped)
    YXD_IOCTL2_RSYNC_SIG_CLOSE = 10153,
    YXD_IOCTL2_RSYNC_SIG_READ = 10154,   // answer: signature bytes; empty at the end
    YXD_IOCTL2_RSYNC_DELTA_OPEN = 10155, // "path"
    YXD_IOCTL2_RSYNC_DELTA_CLOSE = 10156,
    YXD_IOCTL2_RSYNC_DELTA_WRITE = 10157, // data: signature bytes; empty ends them
    YXD_IOCTL2_RSYNC_DELTA_READ = 10158,  // answer: delta bytes; empty at the end
    YXD_IOCTL2_RSYNC_PATCH_OPEN = 10159,  // "path"
    YXD_IOCTL2_RSYNC_PATCH_CLOSE = 10160, // "" or a stat text
    YXD_IOCTL2_RSYNC_PATCH_WRITE = 10161, // data: delta bytes; empty ends them
};
