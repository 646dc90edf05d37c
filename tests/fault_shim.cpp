// A library preloaded into torvik by the end-to-end tests (LD_PRELOAD) to
// make one system call fail on purpose, chosen by TORVIK_FAULT:
//   fsync       fsync fails with EIO, as on a failing disk;
//   fclose      fclose of a regular file open for writing (the output)
//               closes it, then reports EIO, as NFS reports a write-back
//               error at close;
//   no-tmpfile  open with O_TMPFILE fails with EOPNOTSUPP, as on a file
//               system without unnamed temporaries.
//   fclose-input  fclose of a file open for reading only (the input)
//               closes it, then reports EIO.
// Several are joined by "+" ("no-tmpfile+fsync"; qemu's -E takes commas).
// Everything else goes to the C library unchanged.

// Both open and open64 are defined here, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

bool fault_is(const char *name)
{
    const char *fault = getenv("TORVIK_FAULT");
    size_t n = strlen(name);
    for (const char *p = fault; p != nullptr;) {
        if (strncmp(p, name, n) == 0 && (p[n] == '+' || p[n] == '\0'))
            return true;
        p = strchr(p, '+');
        if (p != nullptr)
            p++;
    }
    return false;
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

typedef int open_function(const char *, int, ...);

int shimmed_open(const char *name, const char *path, int flags, va_list args)
{
    mode_t mode = 0;
#ifdef O_TMPFILE
    bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
#else
    bool tmpfile = false;
#endif
    if ((flags & O_CREAT) != 0 || tmpfile)
        mode = (mode_t)va_arg(args, unsigned int);
    if (tmpfile && fault_is("no-tmpfile")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<open_function *>(name)(path, flags, mode);
}

}  // namespace

extern "C" {

int fsync(int fd)
{
    if (fault_is("fsync")) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int)>("fsync")(fd);
}

int fclose(FILE *stream)
{
    bool fail = false;
    if (fault_is("fclose")) {
        int fd = fileno(stream);
        struct stat st;
        int flags = fcntl(fd, F_GETFL);
        fail = flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 &&
               S_ISREG(st.st_mode);
    }
    if (fault_is("fclose-input")) {
        int flags = fcntl(fileno(stream), F_GETFL);
        fail = flags != -1 && (flags & O_ACCMODE) == O_RDONLY;
    }
    int result = next<int (*)(FILE *)>("fclose")(stream);
    if (fail) {
        errno = EIO;
        return EOF;
    }
    return result;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = shimmed_open("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = shimmed_open("open64", path, flags, args);
    va_end(args);
    return fd;
}

}  // extern "C"
