// The crash-point sweep's counting: a library preloaded into torvik by the
// crash-point sweep (crash_sweep_test.cpp), before fault_shim.cpp where a
// way needs a named fault too, to number each file-system call on the
// output side and to end the process, or fail the call, at call N.
//
// The counting is on when TORVIK_SWEEP_LOG is the number of an open
// descriptor: each file-system call on the output side is numbered from 1
// and logged there, by the write system call itself, before it is made, one
// line each ("7 write 5 EIO ENOSPC EINTR": its number, the call, its path or
// descriptor, and the errors it may be made to fail with). With
// TORVIK_SWEEP_AT=N, TORVIK_SWEEP_DO=kill ends the process with SIGKILL
// before call N is made, TORVIK_SWEEP_DO=term sends it SIGTERM there (then
// makes the call, if the signal is blocked or handled), and
// TORVIK_SWEEP_DO=EIO (ENOSPC, EINTR) makes call N fail with that error
// instead (a close still closes, as Linux's does).
// The output side: every open the program makes but the read-only ones of
// the system's files under /usr, /etc and /lib (locale data) and of the
// input, named by TORVIK_SWEEP_INPUT; every call on a descriptor such an
// open returned (logged after the open as "= 5 2049:1234 file": the
// descriptor, the file's device and inode, and "file", "folder", or "path"
// for one opened O_PATH) or on a dup of one (logged as "= dup 5 6"); and
// every link, rename and unlink (logged with both names, and a link's or
// rename's result as "= 0" or "= -1"). The standard streams and the input
// are never counted.
//
// Replaced here, to count them: open, open64, openat, openat64 and the
// _FORTIFY_SOURCE forms __open_2 and the like, creat, creat64; write,
// pwrite, pwrite64, copy_file_range, fallocate, fallocate64, ftruncate,
// ftruncate64, fsync, fdatasync, close; fchmod, fchown, fchmodat, fchownat,
// fsetxattr; link, linkat, rename, renameat, renameat2, unlink, unlinkat;
// and dup, dup2, dup3 and fcntl, fcntl64 (for F_DUPFD, F_DUPFD_CLOEXEC),
// which count nothing but tell which descriptors are on the output side.
// glibc makes the system calls of its stdio, mkstemp, remove and
// posix_fallocate inside the library, where no preloaded symbol sees them.
// So mkstemp and its kin, remove and posix_fallocate are replaced and
// counted as the call each makes, and a stream for writing on the output
// side (fopen, fopen64, fdopen) is made with fopencookie, with the buffer
// size the C library would give it, so that its writes and its close are
// the counted write and close, as many and as large as the C library's
// own; fileno and fileno_unlocked give its descriptor.

// Both open and open64 are defined here, so neither may stand for the other.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The crash-point sweep: see the head of this file.
struct sweep_state {
    int log = -1;          // the log's descriptor; -1 while the sweep is off
    long at = 0;           // the call to act at, 0 for none
    int action = 0;        // -1 for SIGKILL, -2 for SIGTERM, else the error to fail with
    long calls = 0;        // numbered so far
};

sweep_state &sweep()
{
    static sweep_state state = [] {
        sweep_state s;
        const char *log = getenv("TORVIK_SWEEP_LOG");
        const char *at = getenv("TORVIK_SWEEP_AT");
        const char *action = getenv("TORVIK_SWEEP_DO");
        if (log == nullptr || *log == '\0')
            return s;
        s.log = atoi(log);
        s.at = at != nullptr ? atol(at) : 0;
        if (action == nullptr || strcmp(action, "kill") == 0)
            s.action = -1;
        else if (strcmp(action, "term") == 0)
            s.action = -2;
        else if (strcmp(action, "EIO") == 0)
            s.action = EIO;
        else if (strcmp(action, "ENOSPC") == 0)
            s.action = ENOSPC;
        else if (strcmp(action, "EINTR") == 0)
            s.action = EINTR;
        else
            s.at = 0;  // nothing to do
        return s;
    }();
    return state;
}

// The errors a call may be made to fail with, ending in 0: EIO for all;
// ENOSPC where it may allocate (a create, a write, a reservation, a sync,
// a new name or attribute, a close on NFS); EINTR where it may wait (an
// open, a write, a reservation, a truncation, a close).
const int eio_enospc_eintr[] = {EIO, ENOSPC, EINTR, 0};  // creating open, write, fallocate, close
const int eio_enospc[] = {EIO, ENOSPC, 0};               // fsync, link, rename, fsetxattr
const int eio_eintr[] = {EIO, EINTR, 0};                 // other open, ftruncate
const int eio[] = {EIO, 0};                              // fchmod, fchown, unlink

// The output side's descriptors.
constexpr int sweep_fds = 4096;
bool output_fd[sweep_fds];

bool on_output_side(int fd)
{
    return fd >= 0 && fd < sweep_fds && output_fd[fd];
}

void set_output_side(int fd, bool is)
{
    if (fd >= 0 && fd < sweep_fds)
        output_fd[fd] = is;
}

void append(char *line, size_t size, const char *text)
{
    size_t used = strlen(line);
    snprintf(line + used, size - used, "%s", text);
}

// By the write system call itself: no shim sees it, nor shortens it.
void sweep_log(const char *line)
{
    long logged = syscall(SYS_write, sweep().log, line, strlen(line));
    (void)logged;  // a lost line shows as a wrong count
}

// Numbers and logs one call on the output side (what: its path or
// descriptor); then ends the process if this is the call to kill at.
// Returns 0 to make the call, or the error it must fail with.
int sweep_point(const char *call, const char *what, const int *errors)
{
    sweep_state &s = sweep();
    if (s.log < 0)
        return 0;
    long n = ++s.calls;
    char line[2 * 4096 + 128];
    snprintf(line, sizeof line, "%ld %s %s", n, call, what);
    for (const int *e = errors; *e != 0; e++)
        append(line, sizeof line, *e == EIO ? " EIO" : *e == ENOSPC ? " ENOSPC" : " EINTR");
    append(line, sizeof line, "\n");
    sweep_log(line);
    if (n != s.at)
        return 0;
    if (s.action == -1)
        kill(getpid(), SIGKILL);
    if (s.action == -2) {
        kill(getpid(), SIGTERM);  // handled now, or once unblocked
        return 0;
    }
    for (const int *e = errors; *e != 0; e++)
        if (*e == s.action)
            return s.action;
    return 0;
}

int sweep_fd_point(const char *call, int fd, const int *errors)
{
    if (!on_output_side(fd))
        return 0;
    char what[32];
    snprintf(what, sizeof what, "%d", fd);
    return sweep_point(call, what, errors);
}

// A call on a path, or from one path to another: always on the output side.
int sweep_path_point(const char *call, const char *path, const int *errors)
{
    return sweep().log < 0 ? 0 : sweep_point(call, path, errors);
}

int sweep_path_point(const char *call, const char *from, const char *to, const int *errors)
{
    if (sweep().log < 0)
        return 0;
    char what[2 * 4096 + 2];
    snprintf(what, sizeof what, "%s %s", from, to);
    return sweep_point(call, what, errors);
}

// Marks copy as on the output side if fd is, and logs it.
void sweep_copied(int fd, int copy)
{
    if (copy < 0 || sweep().log < 0)
        return;
    set_output_side(copy, on_output_side(fd));
    if (!on_output_side(fd))
        return;
    char line[48];
    snprintf(line, sizeof line, "= dup %d %d\n", fd, copy);
    sweep_log(line);
}

// Logs what a link or rename returned ("= 0", "= -1") and returns it.
int sweep_result(int result)
{
    if (sweep().log >= 0) {
        char line[32];
        snprintf(line, sizeof line, "= %d\n", result);
        sweep_log(line);
    }
    return result;
}

// Logs the descriptor a counted open with these flags returned and what it
// is ("= 5 2049:1234 file": the file's device and inode, and "file",
// "folder", "path" for an O_PATH descriptor of either, or "other"), and
// marks it.
void sweep_opened(int fd, int flags)
{
    if (fd < 0)
        return;
    set_output_side(fd, true);
    struct stat st = {};
    const char *kind = fstat(fd, &st) != 0      ? "other"
                       : (flags & O_PATH) != 0  ? "path"
                       : S_ISDIR(st.st_mode)    ? "folder"
                       : S_ISREG(st.st_mode)    ? "file"
                                                : "other";
    char line[96];
    snprintf(line, sizeof line, "= %d %llu:%llu %s\n", fd, (unsigned long long)st.st_dev,
             (unsigned long long)st.st_ino, kind);
    sweep_log(line);
}

// Whether an open (or a mkstemp, a creat, an fopen for writing) is on the
// output side: all but the read-only ones of the system's files and the
// input.
bool sweep_counts_open(const char *path, int flags)
{
    if (sweep().log < 0)
        return false;
    bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
#ifdef O_TMPFILE
    writes = writes || (flags & O_TMPFILE) == O_TMPFILE;
#endif
    const char *input = getenv("TORVIK_SWEEP_INPUT");
    bool other_file = strncmp(path, "/usr/", 5) == 0 || strncmp(path, "/etc/", 5) == 0 ||
                      strncmp(path, "/lib", 4) == 0 ||
                      (input != nullptr && strcmp(path, input) == 0);
    return writes || !other_file;
}

typedef int openat_function(int, const char *, int, ...);

// An open or openat through the sweep; name is the C library's symbol.
int sweep_open(const char *name, int dirfd, const char *path, int flags, mode_t mode)
{
    bool counted = sweep_counts_open(path, flags);
    if (counted) {
        bool creates = (flags & O_CREAT) != 0;
#ifdef O_TMPFILE
        creates = creates || (flags & O_TMPFILE) == O_TMPFILE;
#endif
        if (int error = sweep_point("open", path, creates ? eio_enospc_eintr : eio_eintr)) {
            errno = error;
            return -1;
        }
    }
    int fd = strncmp(name, "openat", 6) == 0
                 ? next<openat_function *>(name)(dirfd, path, flags, mode)
                 : next<int (*)(const char *, int, ...)>(name)(path, flags, mode);
    if (counted)
        sweep_opened(fd, flags);
    return fd;
}

// The mode argument of an open with these flags (0 where it has none).
mode_t mode_of(int flags, va_list args)
{
    bool creates = (flags & O_CREAT) != 0;
#ifdef O_TMPFILE
    creates = creates || (flags & O_TMPFILE) == O_TMPFILE;
#endif
    return creates ? (mode_t)va_arg(args, unsigned int) : 0;
}

// The sweep's streams: a stream for writing on the output side is one of
// fopencookie, whose writes and close are the counted ones.
struct sweep_stream {
    FILE *file = nullptr;
    int fd = -1;
};
constexpr int sweep_stream_count = 16;
sweep_stream streams[sweep_stream_count];

ssize_t counted_write(int fd, const void *buffer, size_t size)
{
    if (int error = sweep_fd_point("write", fd, eio_enospc_eintr)) {
        errno = error;
        return -1;
    }
    return next<ssize_t (*)(int, const void *, size_t)>("write")(fd, buffer, size);
}

int counted_close(int fd)
{
    int error = sweep_fd_point("close", fd, eio_enospc_eintr);
    set_output_side(fd, false);
    int result = next<int (*)(int)>("close")(fd);  // closed even when it fails
    if (error != 0) {
        errno = error;
        return -1;
    }
    return result;
}

// As the C library writes a stream's buffer: until all of it is written or
// a write fails.
ssize_t stream_write(void *cookie, const char *buffer, size_t size)
{
    int fd = static_cast<sweep_stream *>(cookie)->fd;
    size_t done = 0;
    while (done < size) {
        ssize_t n = counted_write(fd, buffer + done, size - done);
        if (n < 0)
            break;
        done += (size_t)n;
    }
    return done > 0 ? (ssize_t)done : (size == 0 ? 0 : -1);
}

ssize_t stream_read(void *cookie, char *buffer, size_t size)
{
    return read(static_cast<sweep_stream *>(cookie)->fd, buffer, size);
}

int stream_seek(void *cookie, off64_t *offset, int whence)
{
    off64_t at = lseek64(static_cast<sweep_stream *>(cookie)->fd, *offset, whence);
    if (at < 0)
        return -1;
    *offset = at;
    return 0;
}

int stream_close(void *cookie)
{
    sweep_stream *s = static_cast<sweep_stream *>(cookie);
    int fd = s->fd;
    s->file = nullptr;
    s->fd = -1;
    return counted_close(fd);
}

// A stream on fd, which is on the output side, for mode, buffered as the
// C library would buffer it; null with errno set.
FILE *sweep_stream_on(int fd, const char *mode)
{
    for (sweep_stream &s : streams) {
        if (s.file != nullptr)
            continue;
        cookie_io_functions_t io = {stream_read, stream_write, stream_seek, stream_close};
        s.fd = fd;
        s.file = fopencookie(&s, mode, io);
        if (s.file == nullptr) {
            s.fd = -1;
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_blksize > 0)
            setvbuf(s.file, nullptr, _IOFBF, (size_t)st.st_blksize);
        return s.file;
    }
    errno = EMFILE;
    return nullptr;
}

int stream_flags(const char *mode)
{
    int flags = strchr(mode, '+') != nullptr ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (mode[0] == 'w')
        flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a')
        flags |= O_CREAT | O_APPEND;
    if (strchr(mode, 'x') != nullptr)
        flags |= O_EXCL;
    if (strchr(mode, 'e') != nullptr)
        flags |= O_CLOEXEC;
    return flags;
}

// fopen and fopen64: a stream for writing is opened through the sweep.
FILE *sweep_fopen(const char *name, const char *path, const char *mode)
{
    int flags = stream_flags(mode);
    if (sweep().log < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return next<FILE *(*)(const char *, const char *)>(name)(path, mode);
    int fd = sweep_open("open64", AT_FDCWD, path, flags, 0666);
    if (fd < 0)
        return nullptr;
    if (!on_output_side(fd))
        return fdopen(fd, mode);
    FILE *file = sweep_stream_on(fd, mode);
    if (file == nullptr) {
        int error = errno;
        counted_close(fd);
        errno = error;
    }
    return file;
}

int sweep_fileno(const char *name, FILE *stream)
{
    for (const sweep_stream &s : streams)
        if (s.file != nullptr && s.file == stream)
            return s.fd;
    return next<int (*)(FILE *)>(name)(stream);
}

// mkstemp and its kin: an open that creates.
int sweep_mkstemp(const char *name, char *path, int flags, int suffix)
{
    bool counted = sweep_counts_open(path, O_RDWR | O_CREAT | O_EXCL);
    if (counted) {
        if (int error = sweep_point("open", path, eio_enospc_eintr)) {
            errno = error;
            return -1;
        }
    }
    int fd;
    if (strcmp(name, "mkstemp") == 0 || strcmp(name, "mkstemp64") == 0)
        fd = next<int (*)(char *)>(name)(path);
    else if (strcmp(name, "mkostemp") == 0 || strcmp(name, "mkostemp64") == 0)
        fd = next<int (*)(char *, int)>(name)(path, flags);
    else if (strcmp(name, "mkstemps") == 0 || strcmp(name, "mkstemps64") == 0)
        fd = next<int (*)(char *, int)>(name)(path, suffix);
    else
        fd = next<int (*)(char *, int, int)>(name)(path, suffix, flags);
    if (counted)
        sweep_opened(fd, O_RDWR);
    return fd;
}

// Fails with -1 and errno set when the sweep says so.
#define SWEEP_FD(call, fd, errors)                          \
    do {                                                    \
        if (int sweep_error = sweep_fd_point(call, fd, errors)) { \
            errno = sweep_error;                            \
            return -1;                                      \
        }                                                   \
    } while (0)
#define SWEEP_PATHS(call, from, to, errors)                          \
    do {                                                             \
        if (int sweep_error = sweep_path_point(call, from, to, errors)) { \
            errno = sweep_error;                                     \
            return -1;                                               \
        }                                                            \
    } while (0)
#define SWEEP_PATH(call, path, errors)                          \
    do {                                                        \
        if (int sweep_error = sweep_path_point(call, path, errors)) { \
            errno = sweep_error;                                \
            return -1;                                          \
        }                                                       \
    } while (0)

}  // namespace

// The interposers.
extern "C" {

// What _FORTIFY_SOURCE calls for an open without a mode.
int __open_2(const char *path, int flags)
{
    return sweep_open("open", AT_FDCWD, path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
    return sweep_open("open64", AT_FDCWD, path, flags, 0);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    return sweep_open("openat", dirfd, path, flags, 0);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    return sweep_open("openat64", dirfd, path, flags, 0);
}

int creat(const char *path, mode_t mode)
{
    return sweep_open("open", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char *path, mode_t mode)
{
    return sweep_open("open64", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int mkstemp(char *path)
{
    return sweep_mkstemp("mkstemp", path, 0, 0);
}

int mkstemp64(char *path)
{
    return sweep_mkstemp("mkstemp64", path, 0, 0);
}

int mkostemp(char *path, int flags)
{
    return sweep_mkstemp("mkostemp", path, flags, 0);
}

int mkostemp64(char *path, int flags)
{
    return sweep_mkstemp("mkostemp64", path, flags, 0);
}

int mkstemps(char *path, int suffix)
{
    return sweep_mkstemp("mkstemps", path, 0, suffix);
}

int mkstemps64(char *path, int suffix)
{
    return sweep_mkstemp("mkstemps64", path, 0, suffix);
}

int mkostemps(char *path, int suffix, int flags)
{
    return sweep_mkstemp("mkostemps", path, flags, suffix);
}

int mkostemps64(char *path, int suffix, int flags)
{
    return sweep_mkstemp("mkostemps64", path, flags, suffix);
}

FILE *fopen(const char *path, const char *mode)
{
    return sweep_fopen("fopen", path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    return sweep_fopen("fopen64", path, mode);
}

FILE *fdopen(int fd, const char *mode)
{
    if (on_output_side(fd) && (stream_flags(mode) & O_ACCMODE) != O_RDONLY)
        return sweep_stream_on(fd, mode);
    return next<FILE *(*)(int, const char *)>("fdopen")(fd, mode);
}

int fileno(FILE *stream)
{
    return sweep_fileno("fileno", stream);
}

int fileno_unlocked(FILE *stream)
{
    return sweep_fileno("fileno_unlocked", stream);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    return counted_write(fd, buffer, size);
}

ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    SWEEP_FD("pwrite", fd, eio_enospc_eintr);
    return next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off64_t offset)
{
    SWEEP_FD("pwrite", fd, eio_enospc_eintr);
    return next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64")(fd, buffer, size,
                                                                             offset);
}

ssize_t copy_file_range(int from, loff_t *from_offset, int to, loff_t *to_offset, size_t size,
                        unsigned int flags)
{
    SWEEP_FD("copy_file_range", to, eio_enospc_eintr);
    return next<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned int)>(
        "copy_file_range")(from, from_offset, to, to_offset, size, flags);
}

// posix_fallocate returns its error instead of setting errno.
int posix_fallocate(int fd, off_t offset, off_t length)
{
    if (int error = sweep_fd_point("posix_fallocate", fd, eio_enospc_eintr))
        return error;
    return next<int (*)(int, off_t, off_t)>("posix_fallocate")(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length)
{
    if (int error = sweep_fd_point("posix_fallocate", fd, eio_enospc_eintr))
        return error;
    return next<int (*)(int, off64_t, off64_t)>("posix_fallocate64")(fd, offset, length);
}

int ftruncate(int fd, off_t length)
{
    SWEEP_FD("ftruncate", fd, eio_eintr);
    return next<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    SWEEP_FD("ftruncate", fd, eio_eintr);
    return next<int (*)(int, off64_t)>("ftruncate64")(fd, length);
}

int fdatasync(int fd)
{
    SWEEP_FD("fdatasync", fd, eio_enospc);
    return next<int (*)(int)>("fdatasync")(fd);
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
    SWEEP_PATH("fchmodat", path, eio);
    return next<int (*)(int, const char *, mode_t, int)>("fchmodat")(dirfd, path, mode, flags);
}

int fchownat(int dirfd, const char *path, uid_t owner, gid_t group, int flags)
{
    SWEEP_PATH("fchownat", path, eio);
    return next<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat")(dirfd, path, owner,
                                                                            group, flags);
}

int link(const char *from, const char *to)
{
    SWEEP_PATHS("link", from, to, eio_enospc);
    return sweep_result(next<int (*)(const char *, const char *)>("link")(from, to));
}

int rename(const char *from, const char *to)
{
    SWEEP_PATHS("rename", from, to, eio_enospc);
    return sweep_result(next<int (*)(const char *, const char *)>("rename")(from, to));
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    SWEEP_PATHS("renameat2", from, to, eio_enospc);
    return sweep_result(next<int (*)(int, const char *, int, const char *, unsigned int)>(
        "renameat2")(from_dir, from, to_dir, to, flags));
}

int unlink(const char *path)
{
    SWEEP_PATH("unlink", path, eio);
    return next<int (*)(const char *)>("unlink")(path);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    SWEEP_PATH("unlinkat", path, eio);
    return next<int (*)(int, const char *, int)>("unlinkat")(dirfd, path, flags);
}

int remove(const char *path)
{
    SWEEP_PATH("remove", path, eio);
    return next<int (*)(const char *)>("remove")(path);
}

// A copy of a descriptor on the output side is on it too, logged ("= dup
// 5 6") but not counted: it changes nothing on disk.
int dup(int fd)
{
    int copy = next<int (*)(int)>("dup")(fd);
    sweep_copied(fd, copy);
    return copy;
}

int dup2(int fd, int to)
{
    int copy = next<int (*)(int, int)>("dup2")(fd, to);
    if (copy != fd)
        sweep_copied(fd, copy);
    return copy;
}

int dup3(int fd, int to, int flags)
{
    int copy = next<int (*)(int, int, int)>("dup3")(fd, to, flags);
    sweep_copied(fd, copy);
    return copy;
}

// And fcntl's F_DUPFD and F_DUPFD_CLOEXEC, its dups (under either of its
// names). Its argument is taken as the C library takes it.
static int sweep_fcntl(const char *name, int fd, int command, void *argument)
{
    int result = next<int (*)(int, int, ...)>(name)(fd, command, argument);
    if (command == F_DUPFD || command == F_DUPFD_CLOEXEC)
        sweep_copied(fd, result);
    return result;
}

int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return sweep_fcntl("fcntl", fd, command, argument);
}

int fcntl64(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void *argument = va_arg(args, void *);
    va_end(args);
    return sweep_fcntl("fcntl64", fd, command, argument);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return sweep_open("open", AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return sweep_open("open64", AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return sweep_open("openat", dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_of(flags, args);
    va_end(args);
    return sweep_open("openat64", dir, path, flags, mode);
}

int fchmod(int fd, mode_t mode)
{
    SWEEP_FD("fchmod", fd, eio);
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    SWEEP_FD("fchown", fd, eio);
    return next<int (*)(int, uid_t, gid_t)>("fchown")(fd, owner, group);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    SWEEP_FD("fsetxattr", fd, eio_enospc);
    return next<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr")(fd, name, value,
                                                                                   size, flags);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    SWEEP_PATHS("linkat", from, to, eio_enospc);
    return sweep_result(next<int (*)(int, const char *, int, const char *, int)>("linkat")(
        from_dir, from, to_dir, to, flags));
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    SWEEP_PATHS("renameat", from, to, eio_enospc);
    return sweep_result(next<int (*)(int, const char *, int, const char *)>("renameat")(
        from_dir, from, to_dir, to));
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
    SWEEP_FD("fallocate", fd, eio_enospc_eintr);
    return next<int (*)(int, int, off_t, off_t)>("fallocate")(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    SWEEP_FD("fallocate", fd, eio_enospc_eintr);
    return next<int (*)(int, int, off64_t, off64_t)>("fallocate64")(fd, mode, offset, length);
}

int fsync(int fd)
{
    SWEEP_FD("fsync", fd, eio_enospc);
    return next<int (*)(int)>("fsync")(fd);
}

int close(int fd)
{
    return counted_close(fd);
}

}  // extern "C"
