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
    case 0: return 0;
    case EPERM:
    case EACCES: return -38;
    case ENOENT:
    case ENODEV: return -102;
    case ESRCH:
    case ECHILD: return -50;
    case EINTR:
    case ERESTART: return -39;
    case EIO: return -250;
    case ENXIO: return -258;
    case E2BIG:
    case EOVERFLOW: return -42;
    case ENOEXEC: return -608;
    case EBADF:
    case EBADFD: return -4;
    case EAGAIN: return -52;
    case ENOMEM: return -8;
    case EFAULT: return -6;
    case EBUSY: return -138;
    case EEXIST: return -105;
    case EXDEV: return -119;
    case ENOTDIR: return -103;
    case EISDIR: return -127;
    case EINVAL:
    case EDOM:
    case ERANGE: return -2;
    case ENFILE:
    case EMFILE: return -106;
    case ENOTTY: return -36;
    case ETXTBSY: return -114;
    case EFBIG: return -128;
    case ENOSPC:
    case EDQUOT: return -152;
    case ESPIPE: return -109;
    case EROFS: return -113;
    case EPIPE: return -301;
    case EDEADLK: return -365;
    case ENAMETOOLONG: return -120;
    case ENOLCK: return -115;
    case ENOSYS: return -12;
    case ENOTEMPTY: return -125;
    case ELOOP: return -156;
    case ENODATA: return -304;
    case ENONET: return -405;
    case EPROTO: return -466;
    case ENOTUNIQ: return -406;
    case EILSEQ: return -58;
    case ENOTSOCK: return -438;
    case EDESTADDRREQ: return -439;
    case EMSGSIZE: return -440;
    case EPROTOTYPE: return -441;
    case ENOPROTOOPT: return -442;
    case EPROTONOSUPPORT: return -443;
    case ESOCKTNOSUPPORT: return -444;
    case EOPNOTSUPP: return -37;
    case EPFNOSUPPORT: return -446;
    case EAFNOSUPPORT: return -447;
    case EADDRINUSE: return -448;
    case EADDRNOTAVAIL: return -449;
    case ENETDOWN: return -450;
    case ENETUNREACH: return -451;
    case ENETRESET: return -452;
    case ECONNABORTED: return -453;
    case ECONNRESET: return -454;
    case ENOBUFS: return -455;
    case EISCONN: return -456;
    case ENOTCONN: return -457;
    case ESHUTDOWN: return -458;
    case ETOOMANYREFS: return -459;
    case ETIMEDOUT: return -40;
    case ECONNREFUSED: return -461;
    case EHOSTDOWN: return -464;
    case EHOSTUNREACH: return -465;
    case EALREADY: return -437;
    case EINPROGRESS: return -436;
    case ENOMEDIUM: return -121;
    case EMEDIUMTYPE: return -122;
    case ECANCELED: return -14;
    default:
        log_warn("unkown eno=%d\n", eno);
        return -1;
    }
}

int32_t verr_2_posix(int32_t code)
{
    // -438 .. -459 follow the socket errno values 88 .. 109 in order.
    static_assert(ENOTSOCK == 88 && ETOOMANYREFS == 109);
    if (code <= -438 && code >= -459)
        return ENOTSOCK + (-438 - code);
    switch (code) {
    case 0: return 0;
    case -1: return EPERM;
    case -2: return EINVAL;
    case -4: return EBADF;
    case -6: return EFAULT;
    case -8: return ENOMEM;
    case -12: return ENOSYS;
    case -14: return ECANCELED;
    case -36: return ENOTTY;
    case -37: return EOPNOTSUPP;
    case -38: return EPERM;
    case -39: return EINTR;
    case -40: return ETIMEDOUT;
    case -42: return E2BIG;
    case -50: return ESRCH;
    case -52: return EAGAIN;
    case -58: return EILSEQ;
    case -70: return ECANCELED;
    case -102: return ENOENT;
    case -103: return ENOTDIR;
    case -105: return EEXIST;
    case -106: return EMFILE;
    case -109: return ESPIPE;
    case -113: return EROFS;
    case -114: return ETXTBSY;
    case -115: return ENOLCK;
    case -119: return EXDEV;
    case -120: return ENAMETOOLONG;
    case -121: return ENOMEDIUM;
    case -122: return EMEDIUMTYPE;
    case -125: return ENOTEMPTY;
    case -127: return EISDIR;
    case -128: return EFBIG;
    case -138: return EBUSY;
    case -152: return ENOSPC;
    case -156: return ELOOP;
    case -250: return EIO;
    case -252: return ENXIO;
    case -258: return ENXIO;
    case -301: return EPIPE;
    case -304: return ENODATA;
    case -365: return EDEADLK;
    case -405: return ENONET;
    case -406: return ENOTUNIQ;
    case -436: return EINPROGRESS;
    case -437: return EALREADY;
    case -461: return ECONNREFUSED;
    case -464: return EHOSTDOWN;
    case -465: return EHOSTUNREACH;
    case -466: return EPROTO;
    case -608: return ENOEXEC;
    default:
        log_warn("unkown verrno = %d\n", code);
        return EPERM;
    }
}
