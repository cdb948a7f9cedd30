// Mapping between POSIX errno values and the portable status codes.
// The two directions are not inverses: several errno values share one
// status code.
#include "libpal/comm/posix/errno_map.h"

#include <cerrno>

#include "libpal/log/log2.h"
#include "libpal/comm/verr.h"

int32_t os_verr_get(int32_t eno)
{
    switch (eno) {
    case 0: return VERR_SUCCESS;
    case EPERM:
    case EACCES: return VERR_ACCESS_DENIED;
    case ENOENT:
    case ENODEV: return VERR_FILE_NOT_FOUND;
    case ESRCH:
    case ECHILD: return VERR_PROCESS_NOT_FOUND;
    case EINTR:
    case ERESTART: return VERR_INTERRUPTED;
    case EIO: return VERR_IO_ERROR;
    case ENXIO: return VERR_IO_NO_SUCH_DEVICE;
    case E2BIG:
    case EOVERFLOW: return VERR_TOO_MUCH_DATA;
    case ENOEXEC: return VERR_BAD_EXE_FORMAT;
    case EBADF:
    case EBADFD: return VERR_INVALID_HANDLE;
    case EAGAIN: return VERR_TRY_AGAIN;
    case ENOMEM: return VERR_NO_MEMORY;
    case EFAULT: return VERR_INVALID_POINTER;
    case EBUSY: return VERR_RESOURCE_BUSY;
    case EEXIST: return VERR_ALREADY_EXISTS;
    case EXDEV: return VERR_NOT_SAME_DEVICE;
    case ENOTDIR: return VERR_PATH_NOT_FOUND;
    case EISDIR: return VERR_IS_A_DIRECTORY;
    case EINVAL:
    case EDOM:
    case ERANGE: return VERR_INVALID_PARAMETER;
    case ENFILE:
    case EMFILE: return VERR_TOO_MANY_OPEN_FILES;
    case ENOTTY: return VERR_INVALID_FUNCTION;
    case ETXTBSY: return VERR_SHARING_VIOLATION;
    case EFBIG: return VERR_FILE_TOO_BIG;
    case ENOSPC:
    case EDQUOT: return VERR_DISK_FULL;
    case ESPIPE: return VERR_SEEK_ON_DEVICE;
    case EROFS: return VERR_WRITE_PROTECT;
    case EPIPE: return VERR_BROKEN_PIPE;
    case EDEADLK: return VERR_DEADLOCK;
    case ENAMETOOLONG: return VERR_FILENAME_TOO_LONG;
    case ENOLCK: return VERR_FILE_LOCK_FAILED;
    case ENOSYS: return VERR_NOT_IMPLEMENTED;
    case ENOTEMPTY: return VERR_DIR_NOT_EMPTY;
    case ELOOP: return VERR_TOO_MANY_SYMLINKS;
    case ENODATA: return VERR_NO_DATA;
    case ENONET: return VERR_NET_NO_NETWORK;
    case EPROTO: return VERR_NET_PROTOCOL_ERROR;
    case ENOTUNIQ: return VERR_NET_NOT_UNIQUE_NAME;
    case EILSEQ: return VERR_NO_TRANSLATION;
    case ENOTSOCK: return VERR_NET_NOT_SOCKET;
    case EDESTADDRREQ: return VERR_NET_DEST_ADDRESS_REQUIRED;
    case EMSGSIZE: return VERR_NET_MSG_SIZE;
    case EPROTOTYPE: return VERR_NET_PROTOCOL_TYPE;
    case ENOPROTOOPT: return VERR_NET_PROTOCOL_NOT_AVAILABLE;
    case EPROTONOSUPPORT: return VERR_NET_PROTOCOL_NOT_SUPPORTED;
    case ESOCKTNOSUPPORT: return VERR_NET_SOCKET_TYPE_NOT_SUPPORTED;
    case EOPNOTSUPP: return VERR_NOT_SUPPORTED;
    case EPFNOSUPPORT: return VERR_NET_PROTOCOL_FAMILY_NOT_SUPPORTED;
    case EAFNOSUPPORT: return VERR_NET_ADDRESS_FAMILY_NOT_SUPPORTED;
    case EADDRINUSE: return VERR_NET_ADDRESS_IN_USE;
    case EADDRNOTAVAIL: return VERR_NET_ADDRESS_NOT_AVAILABLE;
    case ENETDOWN: return VERR_NET_DOWN;
    case ENETUNREACH: return VERR_NET_UNREACHABLE;
    case ENETRESET: return VERR_NET_CONNECTION_RESET;
    case ECONNABORTED: return VERR_NET_CONNECTION_ABORTED;
    case ECONNRESET: return VERR_NET_CONNECTION_RESET_BY_PEER;
    case ENOBUFS: return VERR_NET_NO_BUFFER_SPACE;
    case EISCONN: return VERR_NET_ALREADY_CONNECTED;
    case ENOTCONN: return VERR_NET_NOT_CONNECTED;
    case ESHUTDOWN: return VERR_NET_SHUTDOWN;
    case ETOOMANYREFS: return VERR_NET_TOO_MANY_REFERENCES;
    case ETIMEDOUT: return VERR_TIMEOUT;
    case ECONNREFUSED: return VERR_NET_CONNECTION_REFUSED;
    case EHOSTDOWN: return VERR_NET_HOST_DOWN;
    case EHOSTUNREACH: return VERR_NET_HOST_UNREACHABLE;
    case EALREADY: return VERR_NET_ALREADY_IN_PROGRESS;
    case EINPROGRESS: return VERR_NET_IN_PROGRESS;
    case ENOMEDIUM: return VERR_MEDIA_NOT_PRESENT;
    case EMEDIUMTYPE: return VERR_MEDIA_NOT_RECOGNIZED;
    case ECANCELED: return VERR_CANCELLED;
    default:
        log_warn("unkown eno=%d\n", eno);
        return VERR_GENERAL_FAILURE;
    }
}

int32_t verr_2_posix(int32_t code)
{
    // VERR_NET_NOT_SOCKET .. VERR_NET_TOO_MANY_REFERENCES follow the socket
    // errno values ENOTSOCK .. ETOOMANYREFS in order.
    static_assert(ENOTSOCK == 88 && ETOOMANYREFS == 109);
    static_assert(VERR_NET_NOT_SOCKET - VERR_NET_TOO_MANY_REFERENCES == ETOOMANYREFS - ENOTSOCK);
    if (code <= VERR_NET_NOT_SOCKET && code >= VERR_NET_TOO_MANY_REFERENCES)
        return ENOTSOCK + (VERR_NET_NOT_SOCKET - code);
    switch (code) {
    case VERR_SUCCESS: return 0;
    case VERR_GENERAL_FAILURE: return EPERM;
    case VERR_INVALID_PARAMETER: return EINVAL;
    case VERR_INVALID_HANDLE: return EBADF;
    case VERR_INVALID_POINTER: return EFAULT;
    case VERR_NO_MEMORY: return ENOMEM;
    case VERR_NOT_IMPLEMENTED: return ENOSYS;
    case VERR_CANCELLED: return ECANCELED;
    case VERR_INVALID_FUNCTION: return ENOTTY;
    case VERR_NOT_SUPPORTED: return EOPNOTSUPP;
    case VERR_ACCESS_DENIED: return EPERM;
    case VERR_INTERRUPTED: return EINTR;
    case VERR_TIMEOUT: return ETIMEDOUT;
    case VERR_TOO_MUCH_DATA: return E2BIG;
    case VERR_PROCESS_NOT_FOUND: return ESRCH;
    case VERR_TRY_AGAIN: return EAGAIN;
    case VERR_NO_TRANSLATION: return EILSEQ;
    case VERR_OPERATION_CANCELLED: return ECANCELED;
    case VERR_FILE_NOT_FOUND: return ENOENT;
    case VERR_PATH_NOT_FOUND: return ENOTDIR;
    case VERR_ALREADY_EXISTS: return EEXIST;
    case VERR_TOO_MANY_OPEN_FILES: return EMFILE;
    case VERR_SEEK_ON_DEVICE: return ESPIPE;
    case VERR_WRITE_PROTECT: return EROFS;
    case VERR_SHARING_VIOLATION: return ETXTBSY;
    case VERR_FILE_LOCK_FAILED: return ENOLCK;
    case VERR_NOT_SAME_DEVICE: return EXDEV;
    case VERR_FILENAME_TOO_LONG: return ENAMETOOLONG;
    case VERR_MEDIA_NOT_PRESENT: return ENOMEDIUM;
    case VERR_MEDIA_NOT_RECOGNIZED: return EMEDIUMTYPE;
    case VERR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case VERR_IS_A_DIRECTORY: return EISDIR;
    case VERR_FILE_TOO_BIG: return EFBIG;
    case VERR_RESOURCE_BUSY: return EBUSY;
    case VERR_DISK_FULL: return ENOSPC;
    case VERR_TOO_MANY_SYMLINKS: return ELOOP;
    case VERR_IO_ERROR: return EIO;
    case VERR_IO_NOT_READY: return ENXIO;
    case VERR_IO_NO_SUCH_DEVICE: return ENXIO;
    case VERR_BROKEN_PIPE: return EPIPE;
    case VERR_NO_DATA: return ENODATA;
    case VERR_DEADLOCK: return EDEADLK;
    case VERR_NET_NO_NETWORK: return ENONET;
    case VERR_NET_NOT_UNIQUE_NAME: return ENOTUNIQ;
    case VERR_NET_IN_PROGRESS: return EINPROGRESS;
    case VERR_NET_ALREADY_IN_PROGRESS: return EALREADY;
    case VERR_NET_CONNECTION_REFUSED: return ECONNREFUSED;
    case VERR_NET_HOST_DOWN: return EHOSTDOWN;
    case VERR_NET_HOST_UNREACHABLE: return EHOSTUNREACH;
    case VERR_NET_PROTOCOL_ERROR: return EPROTO;
    case VERR_BAD_EXE_FORMAT: return ENOEXEC;
    default:
        log_warn("unkown verrno = %d\n", code);
        return EPERM;
    }
}
