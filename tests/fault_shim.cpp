// The named faults: a library preloaded into torvik by the end-to-end tests
// (LD_PRELOAD) to make one system call fail, or answer otherwise, on purpose,
// as a file system, a disk or the system may; chosen by TORVIK_FAULT:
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
//   name-gone   the first open with O_CREAT (and without O_EXCL) of a name
//               that is there finds it gone: it is removed just before, as
//               another process may remove it between a look and the open;
//   rename-busy renameat fails with EBUSY, as over a bind-mounted file;
//   rename-refused
//               renameat fails with EPERM, as where the kernel refuses to
//               replace the name;
//   rename-failing
//               renameat fails with EIO, as on a failing disk;
//   full-disk   fallocate fails with ENOSPC, as on a full disk;
//   no-fallocate fallocate fails with EOPNOTSUPP, as where room cannot be
//               reserved;
//   no-proc     readlink and stat of a descriptor's name in /proc/self/fd
//               fail with ENOENT, as where /proc is not mounted;
//   no-sys      open of a name in /sys fails with ENOENT, as where /sys is
//               not mounted;
//   xattr-unsupported, xattr-list-failing
//               flistxattr fails with ENOTSUP (a file system without
//               extended attributes) or EIO;
//   flags-unsupported, flags-failing
//               the ioctls that read inode flags and fsxattr
//               (FS_IOC_GETFLAGS, FS_IOC_FSGETXATTR) fail with EINVAL, as on
//               a file system without them, or with EIO;
//   flags-set-refused, fsx-set-refused
//               FS_IOC_SETFLAGS or FS_IOC_FSSETXATTR fails with EPERM, as
//               for a user who may not set what is asked;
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
//               blocked (while the output's clean-up signals are);
//   fclose-input  fclose of a file open for reading only (the input)
//               closes it, then reports EIO;
//   short-write write and pwrite into a regular file write at most half of
//               what they are asked (at least a byte), as a write that a
//               signal or a nearly full disk cuts short.
// Several are joined by "+" ("no-tmpfile+fsync"; qemu's -E takes commas).
// Everything else goes on unchanged to the next library (the C library).
// The crash-point sweep preloads its counting (sweep_shim.cpp) before this
// one, so that it counts each call the program makes, faulted or not.
//
// Each fault records that it acted, so that a test can tell a fault that
// fired from one that no longer meets its call: when TORVIK_FAULT_LOG is the
// number of an open descriptor, the fault's name and a line break are
// written there, by the write system call itself (no stdio, no call that a
// shim sees), each time it acts. no-memory-while-blocked acts on every
// span with SIGTERM blocked, from the block on, whether or not anything is
// then allocated: it records the block.
//
// Replaced here, each for the faults named above: open, open64, openat,
// openat64 and the _FORTIFY_SOURCE forms __open_2 and the like (name-gone
// takes open and open64 alone, which the output's open is); fchmod,
// fchown, readlink, stat, stat64, fsetxattr, flistxattr, ioctl, pread,
// pread64, linkat, renameat, fallocate, fallocate64, fsync, close, fclose, write,
// pwrite, pwrite64, sigprocmask, pthread_sigmask, and the C++ operator new
// and delete.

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
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Records that the fault name acted (see the head of this file).
void fired(const char *name)
{
    const char *log = getenv("TORVIK_FAULT_LOG");
    if (log == nullptr || *log == '\0')
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%s\n", name);
    long written = syscall(SYS_write, atoi(log), line, (size_t)n);
    (void)written;  // a lost line shows as a fault that did not fire
}

// Whether the fault name is on; if so, records that it acts.
bool acts(const char *name)
{
    if (!fault_is(name))
        return false;
    fired(name);
    return true;
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Fails the call with error (-1 returned, errno set).
int fail(int error)
{
    errno = error;
    return -1;
}

// Whether an open with these flags makes an unnamed temporary.
bool is_tmpfile(int flags)
{
#ifdef O_TMPFILE
    return (flags & O_TMPFILE) == O_TMPFILE;
#else
    (void)flags;
    return false;
#endif
}

// The mode argument of an open with these flags (0 where it has none).
mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || is_tmpfile(flags) ? (mode_t)va_arg(args, unsigned int) : 0;
}

// Whether the no-tmpfile fault refuses an open with these flags (errno set).
bool tmpfile_refused(int flags)
{
    if (!is_tmpfile(flags) || !acts("no-tmpfile"))
        return false;
    errno = EOPNOTSUPP;
    return true;
}

// Raises SIGHUP when fault is on and name is a ".torvik-" file just made.
void hangup_after(const char *fault, const char *name)
{
    const char *base = name != nullptr ? strrchr(name, '/') : nullptr;
    base = base != nullptr ? base + 1 : name;
    if (base != nullptr && strncmp(base, ".torvik-", 8) == 0 && acts(fault))
        raise(SIGHUP);
}

// Whether the name-taken fault takes this name: the first asked for only.
bool first_name_taken()
{
    static bool taken;
    if (taken || !fault_is("name-taken"))
        return false;
    taken = true;
    fired("name-taken");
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

bool is_folder(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether path is in /proc/self/fd and the no-proc fault hides it (errno
// set). Other names in /proc stay, for a wrapper such as valgrind.
bool in_missing_proc(const char *path)
{
    if (strncmp(path, "/proc/self/fd/", 14) != 0 || !acts("no-proc"))
        return false;
    errno = ENOENT;
    return true;
}

// fallocate and fallocate64 share this: the error to fail with, or 0.
int fallocate_fault()
{
    return acts("full-disk") ? ENOSPC : acts("no-fallocate") ? EOPNOTSUPP : 0;
}

// pread and pread64 share this: the error to fail with, -1 to read
// nothing, or 0.
int read_fault()
{
    return acts("failing-read") ? EIO : acts("empty-read") ? -1 : 0;
}

// How much of size a write into fd may write.
size_t write_size(int fd, size_t size)
{
    if (size < 2 || fd <= 2 || !fault_is("short-write") || !writing_a_file(fd))
        return size;
    fired("short-write");
    return size / 2;
}

int shimmed_openat(const char *name, int dir, const char *path, int flags, va_list args)
{
    mode_t mode = mode_of(flags, args);
    if (tmpfile_refused(flags))
        return -1;
    if ((flags & O_EXCL) != 0 && strncmp(path, ".torvik-", 8) == 0) {
        if (acts("no-named-temporary"))
            return fail(EACCES);
        if (first_name_taken())
            return fail(EEXIST);
    }
    int fd = next<int (*)(int, const char *, int, ...)>(name)(dir, path, flags, mode);
    hangup_after("hangup-at-create", fd >= 0 && (flags & O_CREAT) != 0 ? path : nullptr);
    return fd;
}

// Removes path first where the name-gone fault takes this open.
void remove_if_gone(const char *path, int flags)
{
    static bool gone;
    struct stat st;
    if (gone || (flags & (O_CREAT | O_EXCL)) != O_CREAT || is_tmpfile(flags) ||
        !fault_is("name-gone") || lstat(path, &st) != 0)
        return;
    gone = true;
    if (unlink(path) == 0)
        fired("name-gone");
}

int shimmed_open(const char *name, const char *path, int flags, va_list args)
{
    mode_t mode = mode_of(flags, args);
    if (tmpfile_refused(flags))
        return -1;
    if (strncmp(path, "/sys/", 5) == 0 && acts("no-sys"))
        return fail(ENOENT);
    remove_if_gone(path, flags);
    return next<int (*)(const char *, int, ...)>(name)(path, flags, mode);
}

// Whether a change of the signal mask by how to set blocks SIGTERM: then
// the no-memory-while-blocked fault acts from here on.
void note_mask(int how, const sigset_t *set)
{
    if (set != nullptr && how != SIG_UNBLOCK && sigismember(set, SIGTERM) == 1)
        acts("no-memory-while-blocked");
}

}  // namespace

extern "C" {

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

// What _FORTIFY_SOURCE calls for an open without a mode.
int __open_2(const char *path, int flags)
{
    return tmpfile_refused(flags) ? -1 : next<int (*)(const char *, int)>("__open_2")(path, flags);
}

int __open64_2(const char *path, int flags)
{
    return tmpfile_refused(flags) ? -1
                                  : next<int (*)(const char *, int)>("__open64_2")(path, flags);
}

int __openat_2(int dir, const char *path, int flags)
{
    return tmpfile_refused(flags)
               ? -1
               : next<int (*)(int, const char *, int)>("__openat_2")(dir, path, flags);
}

int __openat64_2(int dir, const char *path, int flags)
{
    return tmpfile_refused(flags)
               ? -1
               : next<int (*)(int, const char *, int)>("__openat64_2")(dir, path, flags);
}

int fchmod(int fd, mode_t mode)
{
    if (acts("no-modes"))
        return fail(ENOSYS);
    if (acts("modes-refused"))
        return fail(EPERM);
    if (acts("modes-unsupported"))
        return fail(EOPNOTSUPP);
    if (acts("modes-failing"))
        return fail(EIO);
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    if (acts("no-modes"))
        return fail(EPERM);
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
    if (acts("xattr-set-unsupported"))
        return fail(ENOTSUP);
    if (acts("xattr-refused"))
        return fail(EPERM);
    if (security && acts("security-xattr-refused"))
        return fail(EPERM);
    if (security && acts("security-xattr-failing"))
        return fail(EIO);
    return next<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                   size, flags);
}

ssize_t flistxattr(int fd, char *names, size_t size)
{
    if (acts("xattr-unsupported"))
        return fail(ENOTSUP);
    if (acts("xattr-list-failing"))
        return fail(EIO);
    return next<ssize_t (*)(int, char *, size_t)>("flistxattr")(fd, names, size);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == FS_IOC_GETFLAGS || request == FS_IOC_FSGETXATTR) {
        if (acts("flags-unsupported"))
            return fail(EINVAL);
        if (acts("flags-failing"))
            return fail(EIO);
    }
    if (request == FS_IOC_SETFLAGS && acts("flags-set-refused"))
        return fail(EPERM);
    if (request == FS_IOC_FSSETXATTR && acts("fsx-set-refused"))
        return fail(EPERM);
    return next<int (*)(int, unsigned long, ...)>("ioctl")(fd, request, argument);
}

ssize_t pread(int fd, void *buffer, size_t size, off_t offset)
{
    if (int error = read_fault())
        return error < 0 ? 0 : fail(error);
    return next<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void *buffer, size_t size, off64_t offset)
{
    if (int error = read_fault())
        return error < 0 ? 0 : fail(error);
    return next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64")(fd, buffer, size, offset);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    return next<ssize_t (*)(int, const void *, size_t)>("write")(fd, buffer, write_size(fd, size));
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    return next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(
        fd, buffer, write_size(fd, size), offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off64_t offset)
{
    return next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64")(
        fd, buffer, write_size(fd, size), offset);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    if (acts("kill-at-link"))
        raise(SIGKILL);
    if (acts("failing-link"))
        return fail(EIO);
    if (strncmp(to, ".torvik-", 8) == 0 && first_name_taken())
        return fail(EEXIST);
    int result = next<int (*)(int, const char *, int, const char *, int)>("linkat")(
        from_dir, from, to_dir, to, flags);
    hangup_after("hangup-at-link", result == 0 ? to : nullptr);
    return result;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    if (acts("kill-at-rename"))
        raise(SIGKILL);
    if (acts("rename-failing"))
        return fail(EIO);
    if (acts("rename-busy"))
        return fail(EBUSY);
    if (acts("rename-refused"))
        return fail(EPERM);
    return next<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir,
                                                                          to);
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (int error = fallocate_fault())
        return fail(error);
    return next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    if (int error = fallocate_fault())
        return fail(error);
    return next<int (*)(int, int, off64_t, off64_t)>("fallocate64")(fd, mode, offset, length);
}

int fsync(int fd)
{
    if (acts("fsync"))
        return fail(EIO);
    if (fault_is("folder-fsync") && is_folder(fd) && acts("folder-fsync"))
        return fail(EIO);
    return next<int (*)(int)>("fsync")(fd);
}

// Whether an fclose is under way: the close that torvik's output stream
// makes through its table is the stream's, which fclose's faults take.
bool in_fclose;

int close(int fd)
{
    bool failing = !in_fclose && fault_is("failing-close") && writing_a_file(fd);
    int result = next<int (*)(int)>("close")(fd);  // closed even when it fails
    if (failing && acts("failing-close"))
        return fail(EIO);
    return result;
}

int fclose(FILE *stream)
{
    bool failing = false;
    if (fault_is("fclose") || fault_is("fclose-input")) {
        int flags = fcntl(fileno(stream), F_GETFL);
        struct stat st;
        // The output's stream has no descriptor of its own (its writes and
        // close go through torvik's table of system calls).
        bool output =
            fileno(stream) == -1 || (flags != -1 && (flags & O_ACCMODE) != O_RDONLY &&
                                     fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode));
        bool input = flags != -1 && (flags & O_ACCMODE) == O_RDONLY;
        failing = (output && acts("fclose")) || (input && acts("fclose-input"));
    }
    in_fclose = true;
    int result = next<int (*)(FILE *)>("fclose")(stream);
    in_fclose = false;
    if (failing) {
        errno = EIO;
        return EOF;
    }
    return result;
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    note_mask(how, set);
    return next<int (*)(int, const sigset_t *, sigset_t *)>("sigprocmask")(how, set, old);
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old)
{
    note_mask(how, set);
    return next<int (*)(int, const sigset_t *, sigset_t *)>("pthread_sigmask")(how, set, old);
}

}  // extern "C"

// Outside extern "C": the C++ allocation functions, replaced as a program
// may replace them: the plain forms and the one that returns null, so that
// whatever these allocate they also free (a sanitizer's own versions of
// the others would not take memory from free, nor give it to it).
static bool signals_blocked()
{
    sigset_t now;
    return next<int (*)(int, const sigset_t *, sigset_t *)>("sigprocmask")(SIG_BLOCK, nullptr,
                                                                          &now) == 0 &&
           sigismember(&now, SIGTERM) == 1;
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

void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    if (fault_is("no-memory-while-blocked") && signals_blocked())
        return nullptr;
    return malloc(size != 0 ? size : 1);
}

void operator delete(void *p) noexcept
{
    free(p);
}

void operator delete(void *p, size_t) noexcept
{
    free(p);
}
