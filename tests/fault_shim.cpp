// A library preloaded into torvik by the end-to-end tests (LD_PRELOAD) to
// make one system call fail on purpose, chosen by TORVIK_FAULT:
//   fsync       fsync fails with EIO, as on a failing disk;
//   fclose      fclose of a regular file open for writing (the output)
//               closes it, then reports EIO, as NFS reports a write-back
//               error at close;
//   no-tmpfile  open with O_TMPFILE fails with EOPNOTSUPP, as on a file
//               system without unnamed temporaries;
//   no-modes    fchmod fails with ENOSYS and fchown with EPERM, as on a
//               file system without modes or owners (FAT);
//   modes-refused, modes-unsupported, modes-failing
//               fchmod fails with EPERM, EOPNOTSUPP or EIO;
//   no-named-temporary
//               openat cannot make a ".torvik-" file (EACCES);
//   rename-busy renameat fails with EBUSY, as over a bind-mounted file;
//   rename-failing
//               renameat fails with EIO, as on a failing disk;
//   full-disk   fallocate fails with ENOSPC, as on a full disk;
//   no-fallocate fallocate fails with EOPNOTSUPP, as where room cannot be
//               reserved;
//   no-proc     readlink and stat of a descriptor's name in /proc/self/fd
//               fail with ENOENT, as where /proc is not mounted;
//   xattr-unsupported, xattr-list-failing
//               flistxattr fails with ENOTSUP (a file system without
//               extended attributes) or EIO;
//   xattr-set-unsupported, xattr-refused
//               fsetxattr fails with ENOTSUP or EPERM;
//   security-xattr-refused, security-xattr-failing
//               fsetxattr of a security.* attribute fails with EPERM, as
//               for a user who may not set it, or with EIO;
//   failing-read, empty-read
//               pread fails with EIO, as on a failing disk, or reads
//               nothing, as from a file cut short;
//   folder-fsync
//               fsync of a folder fails with EIO;
//   hangup-at-create, hangup-at-link
//               SIGHUP comes right after openat has made a ".torvik-"
//               file, or right after linkat has named one;
//   failing-link
//               linkat fails with EIO;
//   name-taken  the first ".torvik-" name that openat or linkat is to make
//               exists already (EEXIST), as when two runs pick the same;
//   failing-close
//               close of a regular file open for writing closes it, then
//               reports EIO, as fclose does above;
//   kill-at-link, kill-at-rename
//               linkat or renameat ends the process by SIGKILL instead,
//               as a kill at that moment would;
//   no-memory-while-blocked
//               operator new throws std::bad_alloc while SIGTERM is
//               blocked (while the output's clean-up signals are).
// Several are joined by "+" ("no-tmpfile+fsync"; qemu's -E takes commas).
// Everything else goes to the C library unchanged.

// Both open and open64 are defined here, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

typedef int openat_function(int, const char *, int, ...);

// Raises SIGHUP when fault is on and name is a ".torvik-" file just made.
void hangup_after(const char *fault, const char *name)
{
    const char *base = name != nullptr ? strrchr(name, '/') : nullptr;
    base = base != nullptr ? base + 1 : name;
    if (base != nullptr && strncmp(base, ".torvik-", 8) == 0 && fault_is(fault))
        raise(SIGHUP);
}

// Whether the name-taken fault takes this name: the first asked for only.
bool first_name_taken()
{
    static bool taken;
    if (taken || !fault_is("name-taken"))
        return false;
    taken = true;
    return true;
}

// Whether fd is a regular file open for writing.
bool writing_a_file(int fd)
{
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY && (flags & O_PATH) == 0 &&
           fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the folder-fsync fault fails this fsync (errno set).
bool folder_sync_fails(int fd)
{
    struct stat st;
    if (!fault_is("folder-fsync") || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    errno = EIO;
    return true;
}

int shimmed_openat(const char *name, int dir, const char *path, int flags, va_list args)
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
    if ((flags & O_EXCL) != 0 && strncmp(path, ".torvik-", 8) == 0 &&
        (fault_is("no-named-temporary") || first_name_taken())) {
        errno = fault_is("no-named-temporary") ? EACCES : EEXIST;
        return -1;
    }
    int fd = next<openat_function *>(name)(dir, path, flags, mode);
    hangup_after("hangup-at-create", fd >= 0 && (flags & O_CREAT) != 0 ? path : nullptr);
    return fd;
}

// fallocate and fallocate64 share this: the fault, or -1 with errno 0 to go on.
int fallocate_fault()
{
    if (fault_is("full-disk")) {
        errno = ENOSPC;
        return -1;
    }
    if (fault_is("no-fallocate")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    errno = 0;
    return -1;
}

// Whether path is in /proc/self/fd and the no-proc fault hides it (errno
// set). Other names in /proc stay, for a wrapper such as valgrind.
bool in_missing_proc(const char *path)
{
    if (!fault_is("no-proc") || strncmp(path, "/proc/self/fd/", 14) != 0)
        return false;
    errno = ENOENT;
    return true;
}

}  // namespace

extern "C" {

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = shimmed_openat("openat", dir, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = shimmed_openat("openat64", dir, path, flags, args);
    va_end(args);
    return fd;
}

int fchmod(int fd, mode_t mode)
{
    int error = fault_is("no-modes")            ? ENOSYS
                : fault_is("modes-refused")     ? EPERM
                : fault_is("modes-unsupported") ? EOPNOTSUPP
                : fault_is("modes-failing")     ? EIO
                                                : 0;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    if (fault_is("no-modes")) {
        errno = EPERM;
        return -1;
    }
    return next<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

ssize_t readlink(const char *path, char *to, size_t size)
{
    if (in_missing_proc(path))
        return -1;
    return next<ssize_t (*)(const char *, char *, size_t)>("readlink")(path, to, size);
}

int stat(const char *path, struct stat *st)
{
    if (in_missing_proc(path))
        return -1;
    return next<int (*)(const char *, struct stat *)>("stat")(path, st);
}

int stat64(const char *path, struct stat64 *st)
{
    if (in_missing_proc(path))
        return -1;
    return next<int (*)(const char *, struct stat64 *)>("stat64")(path, st);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    bool security = strncmp(name, "security.", 9) == 0;
    int error = fault_is("xattr-set-unsupported")              ? ENOTSUP
                : fault_is("xattr-refused")                    ? EPERM
                : security && fault_is("security-xattr-refused") ? EPERM
                : security && fault_is("security-xattr-failing") ? EIO
                                                                 : 0;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return next<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                   size, flags);
}

ssize_t flistxattr(int fd, char *names, size_t size)
{
    int error = fault_is("xattr-unsupported") ? ENOTSUP : fault_is("xattr-list-failing") ? EIO : 0;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return next<ssize_t (*)(int, char *, size_t)>("flistxattr")(fd, names, size);
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset)
{
    if (fault_is("failing-read")) {
        errno = EIO;
        return -1;
    }
    if (fault_is("empty-read"))
        return 0;
    return next<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset)
{
    if (fault_is("failing-read")) {
        errno = EIO;
        return -1;
    }
    if (fault_is("empty-read"))
        return 0;
    return next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64")(fd, buffer, size, offset);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    if (fault_is("kill-at-link"))
        raise(SIGKILL);
    if (fault_is("failing-link")) {
        errno = EIO;
        return -1;
    }
    if (strncmp(to, ".torvik-", 8) == 0 && first_name_taken()) {
        errno = EEXIST;
        return -1;
    }
    int result = next<int (*)(int, const char *, int, const char *, int)>("linkat")(
        from_dir, from, to_dir, to, flags);
    hangup_after("hangup-at-link", result == 0 ? to : nullptr);
    return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    if (fault_is("kill-at-rename"))
        raise(SIGKILL);
    if (fault_is("rename-failing")) {
        errno = EIO;
        return -1;
    }
    if (fault_is("rename-busy")) {
        errno = EBUSY;
        return -1;
    }
    return next<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir,
                                                                           to);
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (fallocate_fault() != 0 && errno != 0)
        return -1;
    return next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    if (fallocate_fault() != 0 && errno != 0)
        return -1;
    return next<int (*)(int, int, off64_t, off64_t)>("fallocate64")(fd, mode, offset, length);
}

int fsync(int fd)
{
    if (fault_is("fsync") || folder_sync_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int)>("fsync")(fd);
}

int close(int fd)
{
    bool fail = fault_is("failing-close") && writing_a_file(fd);
    int result = next<int (*)(int)>("close")(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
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

// Outside extern "C": the C++ allocation functions, replaced as a program
// may replace them. Only the plain forms; the others call these.
static bool signals_blocked()
{
    sigset_t now;
    return sigprocmask(SIG_BLOCK, nullptr, &now) == 0 && sigismember(&now, SIGTERM) == 1;
}

void *operator new(size_t size)
{
    if (fault_is("no-memory-while-blocked") && signals_blocked())
        throw std::bad_alloc();
    void *p = malloc(size != 0 ? size : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void operator delete(void *p) noexcept
{
    free(p);
}

void operator delete(void *p, size_t) noexcept
{
    free(p);
}
