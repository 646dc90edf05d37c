// The table of the POSIX layer's system calls; see system_calls.h.
#include "system_calls.h"

#include <cstdlib>

#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

// The calls whose C library functions take a variable argument.
static int open_file(const char *path, int flags, mode_t mode)
{
    return open(path, flags, mode);
}

static int open_file_at(int folder, const char *path, int flags, mode_t mode)
{
    return openat(folder, path, flags, mode);
}

static int control(int fd, unsigned long request, void *argument)
{
    return ioctl(fd, request, argument);
}

// In the order of the struct's entries.
// clang-format off
system_calls sys = {
    open_file,
    open_file_at,
    mkostemp,
    dup,
    close,
    fclose,
    fstat,
    fstatat,
    stat,
#ifdef STATX_ATTR_APPEND
    statx,
#endif
    statfs,
    fstatfs,
    fpathconf,
    faccessat,
    readlink,
    linkat,
    renameat,
    unlinkat,
    unlink,
    read,
    write,
    pread,
    pwrite,
    ftruncate,
    fallocate,
    fsync,
    fchown,
    fchmod,
    flistxattr,
    fgetxattr,
    fsetxattr,
    fremovexattr,
    control,
    sigprocmask,
};
// clang-format on
