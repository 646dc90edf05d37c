#include "output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

// ---- The clean-up signals

// While a named temporary exists, every signal whose default action ends the
// process removes it before the process ends as the signal would. The
// handler touches only what it may: the folder's descriptor and the name in
// static storage, unlinkat, sigaction and raise.
static volatile sig_atomic_t armed;
static int armed_folder = -1;
static char armed_name[sizeof output_file().temp];
static struct sigaction saved_actions[NSIG];
static bool handled[NSIG];

static sigset_t make_cleanup_set()
{
    static const int fixed[] = {
        SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,
        SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ,
        SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGIO
        SIGIO,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
    };
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fixed)
        sigaddset(&set, sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        sigaddset(&set, sig);
#endif
    return set;
}

// The signals that end a process by default (with or without a core dump),
// made once.
static const sigset_t &cleanup_signals()
{
    static const sigset_t set = make_cleanup_set();
    return set;
}

static void remove_temporary(int sig)
{
    if (armed)
        unlinkat(armed_folder, armed_name, 0);
    armed = 0;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);  // delivered as the handler returns: the default action, as if never caught
}

// Holds the clean-up signals back for as long as it lives: one that arrives
// meanwhile takes effect at the end, with errno kept. Every span that makes,
// names or removes a temporary, or overwrites the output, is one; nothing in
// one allocates.
struct signals_held {
    sigset_t previous;
    bool holding;
    explicit signals_held(bool hold = true) : holding(hold)
    {
        if (hold)
            sigprocmask(SIG_BLOCK, &cleanup_signals(), &previous);
    }
    ~signals_held()
    {
        if (!holding)
            return;
        int saved = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        errno = saved;
    }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;
};

// Call with the signals held, the name existing in folder.
static void arm_cleanup(int folder, const char *name)
{
    armed_folder = folder;
    strcpy(armed_name, name);
    armed = 1;
    for (int sig = 1; sig < NSIG; sig++) {
        if (sigismember(&cleanup_signals(), sig) != 1)
            continue;
        struct sigaction action = {};
        action.sa_handler = remove_temporary;
        sigemptyset(&action.sa_mask);
        // A signal that the process was told to ignore stays ignored.
        handled[sig] = sigaction(sig, nullptr, &saved_actions[sig]) == 0 &&
                       saved_actions[sig].sa_handler != SIG_IGN &&
                       sigaction(sig, &action, nullptr) == 0;
    }
}

// Call with the signals held, once the name is gone or is the output.
static void disarm_cleanup()
{
    armed = 0;
    for (int sig = 0; sig < NSIG; sig++) {
        if (handled[sig])
            sigaction(sig, &saved_actions[sig], nullptr);
        handled[sig] = false;
    }
}

// ---- Descriptors, names and folders

// fd, or where it is a standard stream's number (0 to 2, free because that
// stream is closed) a copy above them, so that nothing printed to the
// stream can reach a file of the output's. -1 with errno set where fd is,
// or where no copy can be made (then fd is closed).
static int above_standard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

// A descriptor's name in /proc.
struct proc_name {
    char path[32];
    explicit proc_name(int fd) { snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
};

static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether base in folder is still the file open as fd.
static bool still_there(int folder, const char *base, int fd)
{
    struct stat at, opened;
    return fstatat(folder, base, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
           same_file(at, opened);
}

// Whether error, from making or finding a temporary's place, says that this
// folder or file system cannot take one, so that another way may be chosen,
// rather than that the system lacks what any way needs (a descriptor,
// memory, room, an inode, a sound disk), which ends the run.
static bool cannot_here(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EISDIR:        // O_TMPFILE on a kernel that does not know it
    case ENOENT:        // no /proc to name an unnamed one; TMPDIR missing
    case ENOTDIR:
    case ENAMETOOLONG:  // TMPDIR's path
    case ELOOP:
        return true;
    default:
        return false;
    }
}

// Splits path at its last '/' into the folder (what comes before, "/" or
// ".") and the last part. Returns 0 where either does not fit.
static int split_path(const char *path, char (&folder)[PATH_MAX], char (&base)[256])
{
    const char *slash = strrchr(path, '/');
    const char *last = slash == nullptr ? path : slash + 1;
    size_t folder_size = slash == nullptr ? 1 : slash == path ? 1 : (size_t)(slash - path);
    if (strlen(last) >= sizeof base || folder_size >= sizeof folder)
        return 0;
    if (slash == nullptr)
        memcpy(folder, ".", 2);
    else if (slash == path)
        memcpy(folder, "/", 2);
    else {
        memcpy(folder, path, folder_size);
        folder[folder_size] = '\0';
    }
    strcpy(base, last);
    return 1;
}

// Opens the folder path as the kernel resolves it: for reading where
// allowed (so that it can be synced), else as a path only (a folder we may
// write and enter but not list). Sets out->folder_syncable.
static int open_folder(const char *path, output_file *out)
{
    int fd = above_standard(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    out->folder_syncable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = above_standard(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd;
}

// Keeps in out the folder of path when its last part there is the opened
// output itself. Returns 1 if so, 0 if not, -1 with errno set when the
// system lacks what it takes to tell.
static int try_folder_of(const char *path, output_file *out)
{
    char folder[PATH_MAX];
    if (!split_path(path, folder, out->base) || out->base[0] == '\0')
        return 0;
    int fd = open_folder(folder, out);
    if (fd < 0)
        return cannot_here(errno) ? 0 : -1;
    if (!still_there(fd, out->base, out->target)) {
        close(fd);
        return 0;
    }
    out->folder = fd;
    return 1;
}

// Finds the folder of the file that out->target reached: the name's own
// folder when its last part is that file, else the folder of the path the
// kernel reports for the descriptor. Leaves out->folder -1 when neither is
// it (no /proc, a path too long to report). Returns 0 with errno set where
// the system lacks what it takes. Allocates nothing.
static int find_folder(const char *name, output_file *out)
{
    int found = try_folder_of(name, out);
    if (found != 0)
        return found > 0;
    char reached[PATH_MAX];
    ssize_t n = readlink(proc_name(out->target).path, reached, sizeof reached);
    if (n <= 0 || (size_t)n >= sizeof reached)
        return 1;
    reached[n] = '\0';
    return try_folder_of(reached, out) >= 0;
}

// Whether the folder is append-only (chattr +a): there a name can be made,
// and an unnamed file linked in, but no name removed or replaced.
static bool append_only(int folder)
{
#ifdef STATX_ATTR_APPEND
    struct statx sx;
    if (statx(folder, "", AT_EMPTY_PATH, 0, &sx) == 0)
        return (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
               (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
    (void)folder;
#endif
    return false;
}

// ---- Temporaries

// Fills name (".torvik-" and six random letters and digits).
static void random_name(char *name)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
        static unsigned counter;
        unsigned x = (unsigned)getpid() * 2654435761u ^ (unsigned)time(nullptr) ^ ++counter * 40503u;
        for (unsigned char &b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = (unsigned char)(x >> 24);
        }
    }
    memcpy(name, ".torvik-", 8);
    for (int i = 0; i < 6; i++)
        name[8 + i] = letters[bytes[i] % (sizeof letters - 1)];
    name[14] = '\0';
}

// An unnamed temporary in folder that can later be given a name (through
// /proc), or -1 with errno set.
static int open_unnamed(int folder, mode_t mode)
{
#ifdef O_TMPFILE
    int fd = above_standard(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (fd < 0)
        return -1;
    struct stat st;
    if (stat(proc_name(fd).path, &st) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
#else
    (void)folder;
    (void)mode;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// A named temporary in out->folder, armed for clean-up, or -1 with errno
// set. Sets out->temp_named.
static int open_named(output_file *out, mode_t mode)
{
    signals_held held;
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
        random_name(out->temp);
        fd = openat(out->folder, out->temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd >= 0 && (fd = above_standard(fd)) < 0) {
        int saved = errno;
        unlinkat(out->folder, out->temp, 0);
        errno = saved;
    }
    out->temp_named = fd >= 0;
    if (fd >= 0)
        arm_cleanup(out->folder, out->temp);
    else
        out->temp[0] = '\0';
    return fd;
}

// A temporary in out->folder: unnamed where the file system allows, else
// named unless the folder is append-only. -1 with errno set.
static int open_temporary(output_file *out, mode_t mode, bool append_only_folder)
{
    int fd = open_unnamed(out->folder, mode);
    if (fd < 0 && cannot_here(errno) && !append_only_folder)
        fd = open_named(out, mode);
    return fd;
}

// Removes the named temporary, if there is one.
static void remove_named(output_file *out)
{
    if (!out->temp_named)
        return;
    signals_held held;
    unlinkat(out->folder, out->temp, 0);
    out->temp[0] = '\0';
    out->temp_named = false;
    disarm_cleanup();
}

// ---- What an existing output carries

// Whether error says that the file system has no such call (an ioctl that
// it does not know), rather than that the call failed.
static bool no_such_call(int error)
{
    return error == ENOTTY || error == EOPNOTSUPP || error == ENOTSUP || error == EINVAL ||
           error == ENOSYS;
}

// The inode flags that a plain write keeps and a file's owner may set with
// chattr: all that FS_FL_USER_MODIFIABLE names but immutable and append-only
// (an output with either cannot be opened for writing), and no-compression,
// data journalling, no-copy-on-write, DAX and project inheritance; not those
// that the file system keeps for itself (extents, inline data, encryption,
// verity).
static unsigned kept_flags()
{
    unsigned flags = FS_FL_USER_MODIFIABLE & ~(unsigned)(FS_IMMUTABLE_FL | FS_APPEND_FL);
#ifdef FS_NOCOMP_FL
    flags |= FS_NOCOMP_FL;
#endif
#ifdef FS_JOURNAL_DATA_FL
    flags |= FS_JOURNAL_DATA_FL;
#endif
#ifdef FS_NOCOW_FL
    flags |= FS_NOCOW_FL;
#endif
#ifdef FS_DAX_FL
    flags |= FS_DAX_FL;
#endif
#ifdef FS_PROJINHERIT_FL
    flags |= FS_PROJINHERIT_FL;
#endif
    return flags;
}

// What of a file's inode a rename would lose and a plain write keeps,
// beside its owner, mode and extended attributes: its inode flags (those
// kept_flags names) and its fsxattr (extended flags, extent-size hints,
// the project ID), each where the file system has the call.
struct inode_flags {
    bool has_flags = false;
    unsigned flags = 0;
    bool has_fsx = false;
#ifdef FS_IOC_FSGETXATTR
    struct fsxattr fsx = {};
#endif
};

#ifdef FS_IOC_FSGETXATTR
// The extended flags kept: all but immutable and append-only, and "has
// attributes", which the file system sets by itself.
static const unsigned kept_xflags = ~(unsigned)(FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND | FS_XFLAG_HASATTR);

static bool same_fsx(const struct fsxattr &a, const struct fsxattr &b)
{
    return (a.fsx_xflags & kept_xflags) == (b.fsx_xflags & kept_xflags) &&
           a.fsx_extsize == b.fsx_extsize && a.fsx_projid == b.fsx_projid &&
           a.fsx_cowextsize == b.fsx_cowextsize;
}
#endif

// FS_IOC_GETFLAGS or FS_IOC_SETFLAGS (request) on fd. They take an int,
// whatever their header says (a long): it goes at the start of a long's
// room, the rest zeroed, so that valgrind, which reads a long, sees it set.
static int flags_call(int fd, unsigned long request, int *flags)
{
    long room = 0;
    memcpy(&room, flags, sizeof *flags);
    int done = ioctl(fd, request, &room);
    memcpy(flags, &room, sizeof *flags);
    return done;
}

// Reads fd's inode flags and fsxattr. Returns 1, or 0 with errno set where
// a call that the file system has fails.
static int read_inode_flags(int fd, inode_flags *f)
{
    int flags = 0;
    f->has_flags = flags_call(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (!f->has_flags && !no_such_call(errno))
        return 0;
    f->flags = f->has_flags ? (unsigned)flags & kept_flags() : 0;
#ifdef FS_IOC_FSGETXATTR
    f->has_fsx = ioctl(fd, FS_IOC_FSGETXATTR, &f->fsx) == 0;
    if (!f->has_fsx && !no_such_call(errno))
        return 0;
#endif
    return 1;
}

// Whether now has every flag that old has, where old has any.
static bool same_inode_flags(const inode_flags &old, const inode_flags &now)
{
    if (old.has_flags && (!now.has_flags || now.flags != old.flags))
        return false;
#ifdef FS_IOC_FSGETXATTR
    if (old.has_fsx && (!now.has_fsx || !same_fsx(old.fsx, now.fsx)))
        return false;
#endif
    return true;
}

// Gives fd old's inode flags, then its fsxattr (in which the flags show
// too), where fd has them otherwise; the read-back tells whether it took.
static void give_inode_flags(int fd, const inode_flags &old)
{
    inode_flags now;
    if (!read_inode_flags(fd, &now))
        return;
    int all = 0;
    if (old.has_flags && now.has_flags && now.flags != old.flags &&
        flags_call(fd, FS_IOC_GETFLAGS, &all) == 0) {
        int want = (int)(((unsigned)all & ~kept_flags()) | old.flags);
        flags_call(fd, FS_IOC_SETFLAGS, &want);
    }
#ifdef FS_IOC_FSGETXATTR
    struct fsxattr fsx;
    if (old.has_fsx && now.has_fsx && ioctl(fd, FS_IOC_FSGETXATTR, &fsx) == 0) {
        struct fsxattr want = fsx;
        want.fsx_xflags = (fsx.fsx_xflags & ~kept_xflags) | (old.fsx.fsx_xflags & kept_xflags);
        want.fsx_extsize = old.fsx.fsx_extsize;
        want.fsx_projid = old.fsx.fsx_projid;
        want.fsx_cowextsize = old.fsx.fsx_cowextsize;
        if (!same_fsx(want, fsx))
            ioctl(fd, FS_IOC_FSSETXATTR, &want);
    }
#endif
}

// The names of fd's extended attributes, each ending in a null ("" where
// the file system has none). Returns 1, or 0 with errno set.
static int list_attributes(int fd, std::string *names)
{
    names->clear();
    ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP || errno == ENOSYS;
    names->resize((size_t)size);
    size = size > 0 ? flistxattr(fd, &(*names)[0], names->size()) : 0;
    if (size < 0)
        return 0;
    names->resize((size_t)size);
    return 1;
}

// Whether the list names holds name.
static bool lists(const std::string &names, const char *name)
{
    for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
        if (strcmp(&names[at], name) == 0)
            return true;
    }
    return false;
}

// The value of fd's attribute name. Returns 1, or 0 with errno set.
static int read_attribute(int fd, const char *name, std::string *value)
{
    ssize_t n = fgetxattr(fd, name, nullptr, 0);
    if (n >= 0) {
        value->resize((size_t)n);
        n = n > 0 ? fgetxattr(fd, name, &(*value)[0], value->size()) : 0;
    }
    if (n < 0)
        return 0;
    value->resize((size_t)n);
    return 1;
}

// Whether fd has exactly the extended attributes of from, with their values.
static bool same_attributes(int from, int fd)
{
    std::string old_names, names, old_value, value;
    if (!list_attributes(from, &old_names) || !list_attributes(fd, &names) ||
        old_names.size() != names.size())
        return false;
    for (size_t at = 0; at < old_names.size(); at += strlen(&old_names[at]) + 1) {
        const char *name = &old_names[at];
        if (!lists(names, name) || !read_attribute(from, name, &old_value) ||
            !read_attribute(fd, name, &value) || value != old_value)
            return false;
    }
    return true;
}

// What fd carries beside its status, to tell later whether it changed: its
// extended attributes with their values, its inode flags and fsxattr, as
// text in *carried. Returns 1, or 0 with errno set.
static int describe_carried(int fd, std::string *carried)
{
    std::string names, value;
    inode_flags flags;
    if (!list_attributes(fd, &names) || !read_inode_flags(fd, &flags))
        return 0;
    carried->clear();
    for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
        if (!read_attribute(fd, &names[at], &value))
            return 0;
        *carried += &names[at];
        *carried += '\0' + std::to_string(value.size()) + ':' + value;
    }
    *carried += " flags " + std::to_string(flags.has_flags) + " " + std::to_string(flags.flags);
#ifdef FS_IOC_FSGETXATTR
    *carried += " fsx " + std::to_string(flags.has_fsx) + " " +
                std::to_string(flags.fsx.fsx_xflags & kept_xflags) + " " +
                std::to_string(flags.fsx.fsx_extsize) + " " + std::to_string(flags.fsx.fsx_projid) +
                " " + std::to_string(flags.fsx.fsx_cowextsize);
#endif
    return 1;
}

// Gives the temporary fd, made 0600 and empty, what the existing output
// from carries (st, flags), before its first byte and never giving anyone
// more than the output gives: its owner and group first (and nothing more
// where they cannot be had: a mode given to a group other than the
// output's would open it to that group); every attribute it lacks removed
// (the ACL that the folder's default gave it among them); its extended
// attributes, the ACL among them (which sets the group bits from its mask);
// the mode, set-ID bits included (which the kernel then clears or keeps as
// the image is written, as on a plain write); the inode flags and fsxattr.
// All of it is then read back. Returns 1, or 0 where the temporary does
// not carry it all, which is then made private again: it is only the
// image's staging copy.
static int give_attributes(int from, int fd, const struct stat &st, const inode_flags &flags)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return 0;
    if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) && fchown(fd, st.st_uid, st.st_gid) != 0)
        return 0;
    std::string old_names, names, value;
    bool given = list_attributes(from, &old_names) && list_attributes(fd, &names);
    for (size_t at = 0; given && at < names.size(); at += strlen(&names[at]) + 1) {
        if (!lists(old_names, &names[at]))
            given = fremovexattr(fd, &names[at]) == 0;
    }
    for (size_t at = 0; given && at < old_names.size(); at += strlen(&old_names[at]) + 1) {
        const char *name = &old_names[at];
        given = read_attribute(from, name, &value) &&
                fsetxattr(fd, name, value.data(), value.size(), 0) == 0;
    }
    const mode_t mode = st.st_mode & 07777;
    if (given) {
        fchmod(fd, mode);  // where the file system has no modes, the read-back tells
        give_inode_flags(fd, flags);
    }
    inode_flags flags_now;
    if (given && fstat(fd, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid &&
        (now.st_mode & 07777) == mode && read_inode_flags(fd, &flags_now) &&
        same_inode_flags(flags, flags_now) && same_attributes(from, fd))
        return 1;
    fremovexattr(fd, "system.posix_acl_access");
    fchmod(fd, 0600);
    return 0;
}

// An unnamed file in the folder for temporary files (TMPDIR, else /tmp)
// to stage the image in, or -1 with errno set.
static int open_staging()
{
    const char *tmp = getenv("TMPDIR");
    const char *folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
#ifdef O_TMPFILE
    int fd = above_standard(open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd >= 0 || !cannot_here(errno))
        return fd;
#endif
    // Named for as long as it takes to remove the name.
    char name[PATH_MAX];
    if ((size_t)snprintf(name, sizeof name, "%s/.torvik-XXXXXX", folder) >= sizeof name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    signals_held held;
    int named = mkostemp(name, O_CLOEXEC);
    if (named >= 0)
        unlink(name);
    return above_standard(named);
}

// ---- Opening

// Gives out a stream over fd, which it then owns. Returns 1, or 0 with
// errno set, the output abandoned.
static int open_stream(output_file *out, int fd, const char *mode)
{
    out->file = fdopen(fd, mode);
    if (out->file != nullptr)
        return 1;
    int saved = errno;
    close(fd);
    abandon_output(out);
    errno = saved;
    return 0;
}

// Gives up what was opened, keeping errno, and returns 0.
static int give_up(output_file *out)
{
    int saved = errno;
    abandon_output(out);
    errno = saved;
    return 0;
}

// A device or a FIFO, open as out->target: written as it is.
static int open_direct(output_file *out)
{
    out->way = OUTPUT_DIRECT;
    int fd = out->target;
    out->target = -1;
    return open_stream(out, fd, "wb");
}

// The output open as out->target, written in place, truncated first where
// it existed.
static int open_in_place(output_file *out)
{
    out->way = OUTPUT_IN_PLACE;
    int fd = above_standard(dup(out->target));
    if (fd < 0 || !open_stream(out, fd, "wb"))
        return give_up(out);
    if (!out->created && ftruncate(out->target, 0) != 0)
        return give_up(out);
    return 1;
}

// An existing regular file, open as out->target, in the state st.
static int open_existing_file(const char *name, output_file *out, const struct stat &st)
{
    out->target_opened = st;
    if (!find_folder(name, out))
        return give_up(out);
    int fd = -1;
    if (out->folder >= 0) {
        bool append = append_only(out->folder);
        // Private until it carries all that the output carries.
        fd = open_temporary(out, 0600, append);
        if (fd < 0 && !cannot_here(errno))
            return give_up(out);
        // Every name of the file reached sees the new image; an append-only
        // folder keeps every name it has.
        out->way = st.st_nlink > 1 || append ? OUTPUT_COPIED : OUTPUT_RENAMED;
        // What the output carries is noted before the temporary is given it,
        // so that a change meanwhile shows at the commit.
        inode_flags flags;
        if (fd >= 0 && out->way == OUTPUT_RENAMED &&
            (!describe_carried(out->target, &out->target_carries) ||
             !read_inode_flags(out->target, &flags) || !give_attributes(out->target, fd, st, flags)))
            out->way = OUTPUT_COPIED;  // the output keeps what it carries in its own inode
    }
    if (fd < 0) {
        fd = open_staging();
        if (fd < 0 && !cannot_here(errno))
            return give_up(out);
        out->way = OUTPUT_STAGED;
    }
    if (fd < 0)
        return open_in_place(out);  // no temporary anywhere: as a plain open would
    return open_stream(out, fd, "w+b");
}

// For the output that the open made: a temporary in its folder to stand in
// for it in *temporary, the name made removed again; -1 there where none
// can (no folder known, an append-only one, none that takes a temporary),
// for the output to be written in place. Call with the signals held.
// Returns 0 with errno set where the system lacks what it takes.
static int stand_in_for_created(const char *name, output_file *out, int *temporary)
{
    *temporary = -1;
    if (!find_folder(name, out))
        return 0;
    if (out->folder < 0 || append_only(out->folder))
        return 1;
    *temporary = open_temporary(out, 0666, false);
    if (*temporary < 0)
        return cannot_here(errno);
    // Made only for the check: the folder stays as it was until the commit
    // links the finished file in (unless someone else has changed the name
    // meanwhile).
    if (still_there(out->folder, out->base, out->target))
        unlinkat(out->folder, out->base, 0);
    out->created = false;
    close(out->target);
    out->target = -1;
    out->way = OUTPUT_LINKED;
    return 1;
}

// What a look at the output's name that follows its links found.
enum look { LOOK_FILE, LOOK_MISSING, LOOK_FAILED };

// Whether the open that found opened made it: a file that the look (seen,
// where it found one) did not see, empty, regular, the caller's and of one
// name. The file seen is told by its inode and its status change time,
// since a file system may give a new file the inode number of one just
// removed. An existing empty output stays an existing output.
static bool made_by_open(look found, const struct stat &seen, const struct stat &opened)
{
    bool seen_it = found == LOOK_FILE && same_file(seen, opened) &&
                   seen.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
                   seen.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
    return found != LOOK_FAILED && !seen_it && S_ISREG(opened.st_mode) && opened.st_size == 0 &&
           opened.st_uid == geteuid() && opened.st_nlink == 1;
}

// A name that is there (or a link to a missing file): opened as a plain
// write opens it, with a create but without truncating, so that the kernel
// applies its protections in sticky folders (protected_regular and
// protected_fifos act only on an open that may create) and its permission
// checks. A file the open made is removed again at once, with the clean-up
// signals held and nothing allocated, and stood in for as a new output;
// the signals are held across the open too where the look found a link to
// a missing file (elsewhere the open may wait for a FIFO's reader, which a
// signal must be able to end).
static int open_existing(const char *name, output_file *out, look found, const struct stat &seen)
{
    struct stat st;
    int fd = -1;
    bool made;
    {
        signals_held held(found == LOOK_MISSING);
        out->target = above_standard(open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
        if (out->target < 0)
            return 0;
        if (fstat(out->target, &st) != 0)
            return give_up(out);
        made = made_by_open(found, seen, st);
        if (made) {
            signals_held removing;
            out->created = true;
            if (!stand_in_for_created(name, out, &fd))
                return give_up(out);
        }
    }
    if (fd >= 0)
        return open_stream(out, fd, "w+b");
    if (made)
        return open_in_place(out);
    if (!S_ISREG(st.st_mode))
        return open_direct(out);
    return open_existing_file(name, out, st);
}

// A name that does not exist at all: a temporary in its folder, with the
// checks of the create that it stands for.
static int open_new(const char *name, output_file *out)
{
    const struct stat none = {};
    char folder[PATH_MAX];
    if (!split_path(name, folder, out->base) || out->base[0] == '\0' ||
        strcmp(out->base, ".") == 0 || strcmp(out->base, "..") == 0)
        return open_existing(name, out, LOOK_MISSING, none);  // the kernel's answer
    out->folder = open_folder(folder, out);
    if (out->folder < 0)
        return give_up(out);
    errno = 0;
    long longest = fpathconf(out->folder, _PC_NAME_MAX);
    if (longest > 0 && strlen(out->base) > (size_t)longest) {
        errno = ENAMETOOLONG;
        return give_up(out);
    }
    bool append = append_only(out->folder);
    int fd = open_temporary(out, 0666, append);
    if (fd < 0 && !cannot_here(errno))
        return give_up(out);  // no room, inode, quota or descriptor: the create fails too
    if (fd < 0) {
        // The folder takes no temporary: the create decides, and the output
        // is written in place.
        abandon_output(out);
        return open_existing(name, out, LOOK_MISSING, none);
    }
    out->way = OUTPUT_LINKED;
    return open_stream(out, fd, "w+b");
}

int open_output(const char *name, output_file *out)
{
    struct stat st;
    if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return open_new(name, out);
    // The look that tells a file the open made from one that was there.
    look found = stat(name, &st) == 0 ? LOOK_FILE : errno == ENOENT ? LOOK_MISSING : LOOK_FAILED;
    return open_existing(name, out, found, st);
}

// ---- Committing

// Copies bytes [begin, end) of from to the same place in to.
static int copy_range(int to, int from, off_t begin, off_t end)
{
    char buffer[1 << 16];
    while (begin < end) {
        size_t want = (size_t)(end - begin < (off_t)sizeof buffer ? end - begin : (off_t)sizeof buffer);
        ssize_t n = pread(from, buffer, want, begin);
        if (n == 0)
            errno = EIO;  // the temporary is shorter than it was
        if (n <= 0)
            return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(to, buffer + done, (size_t)(n - done), begin + done);
            if (w < 0)
                return 0;
            done += w;
        }
        begin += n;
    }
    return 1;
}

// ---- Whether writing over an output takes new blocks

// The file systems known to write over a file's blocks where they lie. btrfs
// does so only for a file marked no-copy-on-write (see file_in_place);
// every other (overlayfs, FUSE, NFS, SMB, F2FS, NILFS2, ZFS, bcachefs, any
// not named here) may take new blocks.
static bool overwrites_in_place(const struct statfs &fs)
{
    switch ((uint32_t)fs.f_type) {
    case (uint32_t)EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case (uint32_t)XFS_SUPER_MAGIC:   // blocks shared with a reflinked copy aside
    case (uint32_t)TMPFS_MAGIC:
    case (uint32_t)MSDOS_SUPER_MAGIC:  // FAT
#ifdef EXFAT_SUPER_MAGIC
    case (uint32_t)EXFAT_SUPER_MAGIC:
#endif
        return true;
    default:
        return false;
    }
}

// The file that the loop device dev (or a part of one) reads and writes, in
// file, as /sys tells. Returns 1 where dev is a loop device, 0 where it is
// another block device or none (tmpfs, NFS), or where /sys is not mounted
// (a chroot: then every device is taken for a disk, as the kernel gives no
// other way but an ioctl of the device that only root may open), -1 where
// it cannot be told.
static int loop_file(dev_t dev, char (&file)[PATH_MAX])
{
    char name[48];
    snprintf(name, sizeof name, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    int block = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (block < 0)
        return errno == ENOENT ? 0 : -1;
    int fd = openat(block, "loop/backing_file", O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && faccessat(block, "partition", F_OK, 0) == 0)
        fd = openat(block, "../loop/backing_file", O_RDONLY | O_CLOEXEC);
    int error = errno;
    close(block);
    if (fd < 0)
        return error == ENOENT ? 0 : -1;
    ssize_t n = read(fd, file, sizeof file - 1);
    close(fd);
    if (n <= 0)
        return -1;
    file[n] = '\0';
    if (file[n - 1] == '\n')
        file[n - 1] = '\0';
    return 1;
}

// Whether the storage under a file system on the device dev writes where it
// is told: a disk or a part of one, or a loop device whose file lies on a
// file system that overwrites in place, on such storage in turn. Where it
// may not (or cannot be told), *fs becomes the last file system found on
// the way, whose room then counts.
static bool device_in_place(dev_t dev, struct statfs *fs, int depth)
{
    char file[PATH_MAX];
    int loop = loop_file(dev, file);
    if (loop <= 0)
        return loop == 0;
    struct statfs host;
    struct stat st;
    if (depth == 8 || statfs(file, &host) != 0 || stat(file, &st) != 0)
        return false;
    if (!overwrites_in_place(host) || !device_in_place(st.st_dev, &host, depth + 1)) {
        *fs = host;
        return false;
    }
    return true;
}

// Whether every device of the btrfs that fd is on is storage that writes
// where it is told (btrfs files have no device number of their own).
static bool btrfs_devices_in_place(int fd, struct statfs *fs)
{
#if defined(BTRFS_IOC_FS_INFO) && defined(BTRFS_IOC_DEV_INFO)
    struct btrfs_ioctl_fs_info_args info;
    memset(&info, 0, sizeof info);
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0)
        return false;
    uint64_t found = 0;
    for (uint64_t id = 1; id <= info.max_id && found < info.num_devices; id++) {
        struct btrfs_ioctl_dev_info_args device;
        memset(&device, 0, sizeof device);
        device.devid = id;
        if (ioctl(fd, BTRFS_IOC_DEV_INFO, &device) != 0) {
            if (errno == ENODEV)
                continue;  // an id no device has (one removed)
            return false;
        }
        found++;
        device.path[sizeof device.path - 1] = '\0';
        struct stat st;
        if (stat((const char *)device.path, &st) != 0 || !S_ISBLK(st.st_mode) ||
            !device_in_place(st.st_rdev, fs, 1))
            return false;
    }
    return found > 0 && found == info.num_devices;
#else
    (void)fd;
    (void)fs;
    return false;
#endif
}

// Whether fd's file is written over where its blocks lie, as far as torvik
// can tell (blocks shared with another file aside): its file system is one
// known to (btrfs only for a file marked no-copy-on-write), on storage that
// is too. Fills *fs with the file system that may take new blocks: fd's
// own, or one under it.
static bool file_in_place(int fd, struct statfs *fs)
{
    memset(fs, 0, sizeof *fs);  // no room known
    struct stat st;
    if (fstatfs(fd, fs) != 0 || fstat(fd, &st) != 0)
        return false;
    if ((uint32_t)fs->f_type == (uint32_t)BTRFS_SUPER_MAGIC) {
        unsigned flags = 0;  // FS_IOC_GETFLAGS takes an int, whatever its header says
        return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0 &&
               btrfs_devices_in_place(fd, fs);
    }
    return overwrites_in_place(*fs) && device_in_place(st.st_dev, fs, 0);
}

// Whether writing over bytes [0, length) of fd needs blocks of its own,
// which a reservation (fallocate over blocks that are allocated already)
// does not give: where the blocks are shared with another file (a reflinked
// copy, a snapshot), and where copies says that the file may not be written
// in place (then every written block counts; blocks reserved but never
// written are written in place).
static bool overwrite_allocates(int fd, off_t length, bool copies)
{
    // The map is read a few extents at a time, through bytes copied in and
    // out (its extents are a flexible array), zeroed first: valgrind does
    // not know that the kernel fills the extents.
    const size_t head = offsetof(struct fiemap, fm_extents), most = 32;
    alignas(struct fiemap) unsigned char buffer[head + most * sizeof(struct fiemap_extent)];
    uint64_t at = 0, end = (uint64_t)length;
    while (at < end) {
        struct fiemap map;
        memset(&map, 0, sizeof map);
        map.fm_start = at;
        map.fm_length = end - at;
        map.fm_flags = FIEMAP_FLAG_SYNC;  // with what is not yet written back
        map.fm_extent_count = most;
        memset(buffer, 0, sizeof buffer);
        memcpy(buffer, &map, sizeof map);
        if (ioctl(fd, FS_IOC_FIEMAP, buffer) != 0)
            return copies;  // no map, so no extent known to be shared
        memcpy(&map, buffer, sizeof map);
        if (map.fm_mapped_extents == 0)
            return false;   // a hole to the end
        for (uint32_t i = 0; i < map.fm_mapped_extents && i < most; i++) {
            struct fiemap_extent e;
            memcpy(&e, buffer + head + i * sizeof e, sizeof e);
            if ((e.fe_flags & FIEMAP_EXTENT_SHARED) != 0 ||
                (copies && (e.fe_flags & FIEMAP_EXTENT_UNWRITTEN) == 0))
                return true;
            if (e.fe_logical + e.fe_length <= at)
                return copies;  // a map that does not go on
            at = e.fe_logical + e.fe_length;
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0)
                return false;
        }
    }
    return false;
}

// Whether the file system fs has room for a second copy of an image of size
// bytes: the image, a thirty-second of it and 4 MiB more, free to the user.
// (Writing over a file on btrfs took up to 1.94 MB of free room beyond its
// size on small disks of mixed blocks, 41 kB on others: see
// bench/copy_on_write_room.)
static bool room_for_copy(const struct statfs &fs, off_t size)
{
    uint64_t unit = fs.f_frsize > 0 ? (uint64_t)fs.f_frsize : (uint64_t)fs.f_bsize;
    uint64_t need = (uint64_t)size + (uint64_t)size / 32 + (UINT64_C(4) << 20);
    return unit > 0 && (uint64_t)fs.f_bavail >= need / unit + 1;
}

// Makes sure that bytes [0, length) of fd, an output that an image of size
// bytes is copied into, can be written over: returns 1 where they are
// written in place without a block more (shared blocks first given copies
// of their own where the file system can: XFS), 2 where the writes may take
// new blocks and the file system that takes them has room for a second
// copy of the image, else 0 with errno set (ENOSPC, as a full disk would
// part way through the overwrite), the bytes unchanged.
static int room_to_overwrite(int fd, off_t length, off_t size)
{
    if (length == 0)
        return 1;
    struct statfs fs;
    bool copies = !file_in_place(fd, &fs);
    if (!overwrite_allocates(fd, length, copies))
        return 1;
#ifdef FALLOC_FL_UNSHARE_RANGE
    if (!copies) {
        if (fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, length) != 0 &&
            errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
            return 0;  // no room for the copies (ENOSPC, EDQUOT) or another failure
        // Checked again: what unsharing gives is blocks that stay the file's own.
        if (!overwrite_allocates(fd, length, false))
            return 1;
    }
#endif
    if (room_for_copy(fs, size))
        return 2;
    errno = ENOSPC;
    return 0;
}

// After a reservation that failed part way: gives back what it took beyond
// the old end (some file systems, ext4 among them, keep what they could
// allocate before the disk filled). Keeps errno.
static void give_back_reservation(int fd, const struct stat &old)
{
    int saved = errno;
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_blocks > old.st_blocks && ftruncate(fd, old.st_size) != 0) {
    }
    errno = saved;
}

// ---- Cloning

// Clones from's bytes from begin on, length of them (0: to its end), into
// the same place in to. Returns 1, or 0 with errno set.
static int clone_range(int to, int from, off_t begin, off_t length)
{
#ifdef FICLONERANGE
    struct file_clone_range range;
    memset(&range, 0, sizeof range);
    range.src_fd = from;
    range.src_offset = (uint64_t)begin;
    range.src_length = (uint64_t)length;
    range.dest_offset = (uint64_t)begin;
    return ioctl(to, FICLONERANGE, &range) == 0;
#else
    (void)to;
    (void)from;
    (void)begin;
    (void)length;
    errno = EOPNOTSUPP;
    return 0;
#endif
}

// Whether error, from a clone, says that these two files cannot share
// blocks (a file system that does not clone, two file systems, a btrfs file
// marked no-copy-on-write and one not, a swap file, a call that a security
// policy refuses), rather than that a clone failed.
static bool clone_refused(int error)
{
    switch (error) {
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EXDEV:
    case EINVAL:
    case ENOTTY:
    case ENOSYS:
    case ETXTBSY:
    case EPERM:
    case EACCES:
        return true;
    default:
        return false;
    }
}

// Makes the output to the image of size bytes in from by sharing from's
// blocks (btrfs, XFS and what passes the call on, overlayfs among them):
// no data block is taken, and the kernel changes the file as a write does
// (set-ID bits, times). The kernel refuses to clone a last block that is
// not whole into the middle of a longer file, so over a longer output the
// whole blocks go first, which tells whether cloning works here before the
// output is cut to them and the rest follows; an image of less than a
// block over a longer output is not cloned. Returns 1 when done, -1 where
// the clone is refused (the output unchanged), 0 with errno set where it
// failed (once the first clone is done, the output is part new).
static int clone_into(int to, int from, off_t size, off_t old_size)
{
    struct statfs fs;
    if (fstatfs(to, &fs) != 0 || fs.f_bsize <= 0)
        return -1;
    const off_t whole = size / (off_t)fs.f_bsize * (off_t)fs.f_bsize;
    if (size < old_size && whole == 0)
        return -1;  // no clone could tell without cutting the output first
    if (!clone_range(to, from, 0, size >= old_size ? 0 : whole))
        return clone_refused(errno) ? -1 : 0;
    if (size >= old_size)
        return 1;
    return ftruncate(to, whole) == 0 && (whole == size || clone_range(to, from, whole, 0));
}

// Copies the finished image from into the existing output, which keeps its
// inode and with it its names, owner, mode and attributes: by cloning where
// the file system does, else by writing. Before a byte of the old image is
// written over, room for the whole image is reserved where the file system
// writes in place; where the writes may take new blocks, the file system's
// free room must cover a second copy of the image, and the part beyond the
// old end goes first. Where either is refused, the output is left as it
// was. Returns 1, or 0 with errno set.
static int copy_into_target(int to, int from)
{
    struct stat image, old;
    if (fstat(from, &image) != 0 || fstat(to, &old) != 0)
        return 0;
    off_t size = image.st_size, old_size = old.st_size;
    int cloned = clone_into(to, from, size, old_size);
    if (cloned >= 0)
        return cloned && fsync(to) == 0;
    int room = room_to_overwrite(to, size < old_size ? size : old_size, size);
    if (room == 0)
        return 0;
    off_t rest = 0;  // below this the old image is overwritten
    if (room == 1 && size > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
        rest = size;
    } else if (room == 1 && size > 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
        give_back_reservation(to, old);
        return 0;  // no room (ENOSPC, EDQUOT): nothing was written
    } else if (size > old_size) {
        // Not reservable here: the part beyond the old end goes first, so
        // that a full disk shows before a byte of the old image is lost.
        if (!copy_range(to, from, old_size, size)) {
            int saved = errno;
            if (ftruncate(to, old_size) != 0) {
            }
            errno = saved;
            return 0;
        }
        rest = old_size;
    } else {
        rest = size;
    }
    return copy_range(to, from, 0, rest) && ftruncate(to, size) == 0 && fsync(to) == 0;
}


static const char cannot_write[] = "\nCannot write output file!";
static const char cannot_close[] = "\nCannot close output file!";
static const char cannot_replace[] = "\nCannot replace output file!";

// Prints message with the reason in errno, gives the output up and returns 0.
static int fail(output_file *out, const char *message)
{
    perror(message);
    abandon_output(out);
    return 0;
}

// Makes a name made or replaced in out->folder survive a power cut: the
// folder synced, or where it could only be opened as a path, the file fd
// that has the name (a journalled file system commits the name with it).
// Returns 1, or 0 with errno set; a descriptor that cannot be synced at all
// (EINVAL, EROFS, ENOTSUP: a file system without the call) counts as done.
static int sync_name(const output_file *out, int fd)
{
    if (out->folder < 0)
        return 1;
    if (fsync(out->folder_syncable ? out->folder : fd) == 0)
        return 1;
    return errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP || errno == ENOTSUP ||
           errno == ENOSYS;
}

// Gives the synced temporary the output's name, with the signals held from
// naming to renaming. A new output's unnamed temporary is linked in; where
// the name is there by then (made meanwhile by anyone: a file, a FIFO, a
// link, a folder), and for every other, the temporary, named at random if
// it has no name yet, is renamed over it: a rename follows no link and opens
// no FIFO or device, and never writes into a file that someone else made.
// Returns 1 when done, 0 with errno set and the message in *message when it
// failed, -1 when an existing output refuses to be replaced this way (its
// image then goes into the file opened at the start).
static int name_temporary(output_file *out, const char **message)
{
    const proc_name from(out->temp_fd);
    *message = cannot_write;
    if (out->way == OUTPUT_LINKED && !out->temp_named) {
        if (linkat(AT_FDCWD, from.path, out->folder, out->base, AT_SYMLINK_FOLLOW) == 0)
            return 1;
        if (errno != EEXIST)
            return 0;
        if (append_only(out->folder)) {
            // No name there can be replaced, nor a temporary's removed.
            *message = cannot_replace;
            errno = EEXIST;
            return 0;
        }
    }
    signals_held held;
    for (int tries = 0; tries < 100 && !out->temp_named; tries++) {
        random_name(out->temp);
        if (linkat(AT_FDCWD, from.path, out->folder, out->temp, AT_SYMLINK_FOLLOW) == 0) {
            out->temp_named = true;
            arm_cleanup(out->folder, out->temp);
        } else if (errno != EEXIST) {
            out->temp[0] = '\0';
            // A project-inherit folder of another project (EXDEV) takes
            // no name for a temporary of the output's project.
            return out->way == OUTPUT_RENAMED && errno == EXDEV ? -1 : 0;
        }
    }
    if (!out->temp_named) {
        out->temp[0] = '\0';
        return 0;
    }
    *message = cannot_replace;
    if (renameat(out->folder, out->temp, out->folder, out->base) != 0) {
        // Refused: a sticky folder (EPERM, EACCES), a bind-mounted file
        // (EBUSY), one from another file system or project (EXDEV). A new
        // output's name made meanwhile is left as it is.
        bool refused = errno == EPERM || errno == EACCES || errno == EBUSY || errno == EXDEV;
        return out->way == OUTPUT_RENAMED && refused ? -1 : 0;
    }
    out->temp[0] = '\0';
    out->temp_named = false;
    disarm_cleanup();
    return 1;
}

// Copies the finished temporary into the existing output through the
// descriptor opened at the start, so that it keeps its inode, names, owner,
// mode and attributes, then closes it. A named temporary keeps its name
// until the copy is done, so that SIGKILL during it leaves the image beside
// the output. Returns 1, or 0 after printing why.
static int copy_in(output_file *out)
{
    int copied;
    {
        // Once the old image is being overwritten, a signal that ends the
        // process waits until the new one is whole.
        signals_held held;
        copied = copy_into_target(out->target, out->temp_fd);
    }
    if (!copied)
        return fail(out, cannot_write);
    int target = out->target;
    out->target = -1;
    if (close(target) != 0)
        return fail(out, cannot_close);
    abandon_output(out);
    return 1;
}

// Whether the existing output has changed since it was opened in what a
// rename over it would undo: its status (its owner ran chmod, chown,
// setfacl, setfattr or chattr: the status change time), its names (ln: the
// link count), and, since a file system may keep times in whole seconds or
// coarser, its mode, owner, group, attributes and flags themselves.
static bool changed_since_open(const output_file *out)
{
    const struct stat &then = out->target_opened;
    struct stat now;
    std::string carried;
    return fstat(out->target, &now) != 0 || now.st_ctim.tv_sec != then.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != then.st_ctim.tv_nsec || now.st_nlink != then.st_nlink ||
           now.st_mode != then.st_mode || now.st_uid != then.st_uid || now.st_gid != then.st_gid ||
           !describe_carried(out->target, &carried) || carried != out->target_carries;
}

int commit_output(output_file *out)
{
    FILE *file = out->file;
    out->file = nullptr;
    // A staged image is read back, not kept: no sync of it is needed.
    bool sync = out->way != OUTPUT_DIRECT && out->way != OUTPUT_STAGED;
    if (fflush(file) != 0 || ferror(file) || (sync && fsync(fileno(file)) != 0)) {
        int saved = errno;
        fclose(file);
        errno = saved;
        return fail(out, cannot_write);
    }
    if (out->way == OUTPUT_DIRECT || out->way == OUTPUT_IN_PLACE) {
        if (fclose(file) != 0)
            return fail(out, cannot_close);
        if (out->created && !sync_name(out, out->target))
            return fail(out, cannot_write);
        out->created = false;  // it is the output now
        abandon_output(out);
        return 1;
    }

    // The temporary stays open under its own descriptor for naming or
    // copying; the stream's close reports what a close reports.
    out->temp_fd = above_standard(dup(fileno(file)));
    if (out->temp_fd < 0) {
        int saved = errno;
        fclose(file);
        errno = saved;
        return fail(out, cannot_write);
    }
    if (fclose(file) != 0 && out->way != OUTPUT_STAGED)
        return fail(out, cannot_close);

    if (out->way == OUTPUT_LINKED || out->way == OUTPUT_RENAMED) {
        const char *message = cannot_write;
        // Where the name moved to another file meanwhile, or the file
        // changed, the file that was opened is written, as it is now.
        int named = out->way == OUTPUT_RENAMED && (!still_there(out->folder, out->base, out->target) ||
                                                   changed_since_open(out))
                        ? -1
                        : name_temporary(out, &message);
        if (named == 0)
            return fail(out, message);
        if (named > 0) {
            if (!sync_name(out, out->temp_fd))
                return fail(out, cannot_write);
            abandon_output(out);
            return 1;
        }
        out->way = OUTPUT_COPIED;  // what the commit learnt: the image goes into the file
    }
    return copy_in(out);
}

void abandon_output(output_file *out)
{
    if (out->file != nullptr)
        fclose(out->file);
    out->file = nullptr;
    remove_named(out);
    if (out->created && out->folder >= 0 && out->target >= 0 &&
        still_there(out->folder, out->base, out->target))
        unlinkat(out->folder, out->base, 0);  // made by the open and written in place
    out->created = false;
    for (int *fd : {&out->temp_fd, &out->target, &out->folder}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    out->folder_syncable = false;
    out->way = OUTPUT_NONE;
}

output_file::~output_file()
{
    abandon_output(this);
}
