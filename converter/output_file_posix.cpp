#include "output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

// While a named temporary exists, every signal whose default action ends the
// process removes it before the process ends as the signal would. The
// handler touches only what it may: the folder's descriptor and the name in
// static storage, unlinkat, sigaction and raise.
static volatile sig_atomic_t armed;
static int armed_folder = -1;
static char armed_name[sizeof output_file().temp];
static struct sigaction saved_actions[NSIG];
static bool handled[NSIG];

// The signals that end a process by default (with or without a core dump).
static int cleanup_signals(int *signals)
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
    int n = 0;
    for (int sig : fixed)
        signals[n++] = sig;
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        signals[n++] = sig;
#endif
    return n;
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

// Blocks the clean-up signals around a change to the temporary, so that none
// comes between making or removing it and arming or disarming.
static void block_cleanup_signals(sigset_t *previous)
{
    int signals[NSIG];
    int n = cleanup_signals(signals);
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < n; i++)
        sigaddset(&set, signals[i]);
    sigprocmask(SIG_BLOCK, &set, previous);
}

static void restore_signal_mask(const sigset_t *previous)
{
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

// Holds the clean-up signals back for as long as it lives, when asked to:
// one that arrives meanwhile takes effect at the end, with errno kept.
struct signals_held {
    bool held;
    sigset_t previous;
    explicit signals_held(bool hold) : held(hold)
    {
        if (held)
            block_cleanup_signals(&previous);
    }
    ~signals_held()
    {
        int saved = errno;
        if (held)
            restore_signal_mask(&previous);
        errno = saved;
    }
};

// Call with the signals blocked, the name existing in folder.
static void arm_cleanup(int folder, const char *name)
{
    armed_folder = folder;
    strcpy(armed_name, name);
    armed = 1;
    int signals[NSIG];
    int n = cleanup_signals(signals);
    for (int i = 0; i < n; i++) {
        int sig = signals[i];
        struct sigaction action = {};
        action.sa_handler = remove_temporary;
        sigemptyset(&action.sa_mask);
        // A signal that the process was told to ignore stays ignored.
        handled[sig] = sigaction(sig, nullptr, &saved_actions[sig]) == 0 &&
                       saved_actions[sig].sa_handler != SIG_IGN &&
                       sigaction(sig, &action, nullptr) == 0;
    }
}

// Call with the signals blocked, once the name is gone or is the output.
static void disarm_cleanup()
{
    armed = 0;
    for (int sig = 0; sig < NSIG; sig++) {
        if (handled[sig])
            sigaction(sig, &saved_actions[sig], nullptr);
        handled[sig] = false;
    }
}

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

static std::string proc_name(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Opens the folder path (as the kernel resolves it) and keeps it in out when
// its entry base is the opened output itself. Returns 1 if so.
static int try_folder(const std::string &path, const std::string &base, output_file *out)
{
    if (base.empty() || base.size() >= sizeof out->base)
        return 0;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    out->folder_syncable = fd >= 0;
    if (fd < 0)
        fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // a folder we may not list
    if (fd < 0)
        return 0;
    if (!still_there(fd, base.c_str(), out->target)) {
        close(fd);
        return 0;
    }
    out->folder = fd;
    memcpy(out->base, base.c_str(), base.size() + 1);
    return 1;
}

// Tries the folder of path: what comes before its last '/', or ".".
static int try_folder_of(const std::string &path, output_file *out)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return try_folder(".", path, out);
    return try_folder(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1), out);
}

// Finds the folder of the file that out->target reached: the name's own
// folder when its last part is that file, else the folder of the path the
// kernel reports for the descriptor. Leaves out->folder -1 when neither is
// it (no /proc, a path too long to report).
static void find_folder(const char *name, output_file *out)
{
    if (try_folder_of(name, out))
        return;
    char reached[PATH_MAX];
    ssize_t n = readlink(proc_name(out->target).c_str(), reached, sizeof reached);
    if (n > 0 && (size_t)n < sizeof reached)
        try_folder_of(std::string(reached, (size_t)n), out);
}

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

// An unnamed temporary in out->folder that can later be given a name, or -1.
static int open_unnamed(const output_file *out, mode_t mode)
{
#ifdef O_TMPFILE
    int fd = openat(out->folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    // Naming it goes through /proc; without /proc, use a named one.
    struct stat st;
    if (stat(proc_name(fd).c_str(), &st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
#else
    (void)out;
    (void)mode;
    return -1;
#endif
}

// A named temporary in out->folder, armed for clean-up, or -1.
static int open_named(output_file *out, mode_t mode)
{
    sigset_t previous;
    block_cleanup_signals(&previous);
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
        random_name(out->temp);
        fd = openat(out->folder, out->temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd >= 0)
        arm_cleanup(out->folder, out->temp);
    else
        out->temp[0] = '\0';
    int error = errno;
    restore_signal_mask(&previous);
    errno = error;
    return fd;
}

// Removes the named temporary, if there is one.
static void remove_named(output_file *out)
{
    if (out->temp[0] == '\0')
        return;
    sigset_t previous;
    block_cleanup_signals(&previous);
    unlinkat(out->folder, out->temp, 0);
    out->temp[0] = '\0';
    disarm_cleanup();
    restore_signal_mask(&previous);
}

// Whether a failure to set an extended attribute may be passed over, as cp
// does: one the file system or the user cannot set.
static bool may_skip_attribute(const char *attribute)
{
    if (errno == ENOTSUP || errno == ENOSYS)
        return true;
    return (errno == EPERM || errno == EACCES) &&
           (strncmp(attribute, "security.", 9) == 0 || strncmp(attribute, "trusted.", 8) == 0);
}

// Gives the temporary fd what the existing output from carried: owner and
// group where allowed, mode, the ACL and the other extended attributes.
// Returns 1, or 0 when an attribute that the file system takes could not be
// copied (then the temporary cannot stand in for the output).
static int copy_attributes(int from, int fd, const struct stat &st)
{
    struct stat now;
    if (fstat(fd, &now) == 0 && (now.st_uid != st.st_uid || now.st_gid != st.st_gid)) {
        // Where not allowed, the user's own file as cp makes it.
        if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, (uid_t)-1, st.st_gid) != 0) {
        }
    }
    // An ACL that the folder's default gave it goes: the output's own, if
    // any, comes with the other attributes below, after the mode, whose
    // group bits an ACL sets.
    if (fremovexattr(fd, "system.posix_acl_access") != 0) {
    }
    // It was made with this mode less the umask, so a file system without
    // modes never leaves it more open than the output was.
    if (fchmod(fd, st.st_mode & 07777) != 0 && errno != ENOSYS && errno != EPERM &&
        errno != EOPNOTSUPP)
        return 0;
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP || errno == ENOSYS;
    std::string names((size_t)size, '\0');
    size = flistxattr(from, &names[0], names.size());
    if (size < 0)
        return 0;
    names.resize((size_t)size);
    std::string value;
    for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
        const char *attribute = &names[at];
        ssize_t n = fgetxattr(from, attribute, nullptr, 0);
        if (n >= 0) {
            value.resize((size_t)n);
            n = fgetxattr(from, attribute, &value[0], value.size());
        }
        if (n < 0 || fsetxattr(fd, attribute, value.data(), (size_t)n, 0) != 0) {
            if (n < 0 || !may_skip_attribute(attribute))
                return 0;
        }
    }
    return 1;
}

// A temporary in out's folder for the output whose state is st (a new one
// when out->created), made ready to stand in for it, or -1. Sets out->kind.
static int open_temporary(output_file *out, const struct stat &st)
{
    if (out->folder < 0)
        return -1;
    mode_t mode = out->created ? 0666 : st.st_mode & 0777;
    int fd = open_unnamed(out, mode);
    out->kind = OUTPUT_UNNAMED;
    if (fd < 0) {
        fd = open_named(out, mode);
        out->kind = OUTPUT_NAMED;
    }
    if (fd < 0)
        return -1;
    if (!out->created && !out->copy_in && !copy_attributes(out->target, fd, st)) {
        // The output keeps what it carries in its own inode.
        out->copy_in = true;
    }
    return fd;
}

// An unnamed file in the folder for temporary files (TMPDIR, else /tmp)
// to stage the image in, or -1.
static int open_staging()
{
    const char *tmp = getenv("TMPDIR");
    const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
#ifdef O_TMPFILE
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    // Named for as long as it takes to remove the name.
    std::string name = folder + "/.torvik-XXXXXX";
    sigset_t previous;
    block_cleanup_signals(&previous);
    int named = mkostemp(&name[0], O_CLOEXEC);
    if (named >= 0)
        unlink(name.c_str());
    restore_signal_mask(&previous);
    return named;
}

int open_output(const char *name, output_file *out)
{
    // The name as it is now, to tell whether the open below makes the file.
    // A file it makes is only for the kernel's checks and is removed again
    // below; no signal may end the process in between.
    int probe = open(name, O_PATH | O_CLOEXEC);
    bool missing = probe < 0 && errno == ENOENT;
    if (probe >= 0)
        close(probe);
    signals_held held(missing);
    out->target = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    struct stat st;
    if (out->target < 0)
        return 0;
    if (fstat(out->target, &st) != 0) {
        abandon_output(out);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        out->kind = OUTPUT_DIRECT;
        out->file = fdopen(out->target, "wb");
        if (out->file == nullptr) {
            abandon_output(out);
            return 0;
        }
        out->target = -1;  // the stream's now
        return 1;
    }
    out->created = missing && st.st_size == 0;
    // Every name of the file reached sees the new image.
    out->copy_in = !out->created && st.st_nlink > 1;

    find_folder(name, out);
    int fd = open_temporary(out, st);
    if (out->created && out->folder >= 0 && fd >= 0) {
        // Made only for the check: the folder stays as it was until the
        // commit links the finished file in (unless someone else has
        // changed the name meanwhile).
        if (still_there(out->folder, out->base, out->target))
            unlinkat(out->folder, out->base, 0);
    }
    if (fd < 0 && !out->created) {
        // An existing output whose folder takes no temporary: stage the
        // image elsewhere and copy it in.
        fd = open_staging();
        out->kind = OUTPUT_STAGED;
        out->copy_in = true;
    }
    if (fd < 0) {
        // No temporary anywhere (or a new output whose folder is not known):
        // as a plain open would, write the output itself.
        out->kind = OUTPUT_IN_PLACE;
        if ((!out->created && ftruncate(out->target, 0) != 0) ||
            (fd = dup(out->target)) < 0 || (out->file = fdopen(fd, "wb")) == nullptr) {
            int saved = errno;
            if (fd >= 0)
                close(fd);
            abandon_output(out);
            errno = saved;
            return 0;
        }
        return 1;
    }
    out->file = fdopen(fd, "w+b");
    if (out->file == nullptr) {
        int saved = errno;
        close(fd);
        abandon_output(out);
        errno = saved;
        return 0;
    }
    return 1;
}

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

// Whether writing over bytes [0, length) of fd needs blocks of its own,
// which a reservation (fallocate over blocks that are allocated already)
// does not give: where the file system copies every write (btrfs, unless
// the file is marked no-copy-on-write) and where the blocks are shared with
// another file (a reflinked copy, a snapshot). Blocks reserved but never
// written are written in place.
static bool overwrite_allocates(int fd, off_t length)
{
    struct statfs fs;
    bool copies = fstatfs(fd, &fs) == 0 && fs.f_type == (decltype(fs.f_type))BTRFS_SUPER_MAGIC;
    unsigned flags = 0;  // FS_IOC_GETFLAGS takes an int, whatever its header says
    if (copies && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0)
        copies = false;
    // The map is read a few extents at a time, through bytes copied in and
    // out (its extents are a flexible array), zeroed first: valgrind does
    // not know that the kernel fills the extents.
    const size_t head = offsetof(struct fiemap, fm_extents), most = 32;
    alignas(struct fiemap) unsigned char buffer[head + most * sizeof(struct fiemap_extent)];
    uint64_t at = 0, end = (uint64_t)length;
    while (at < end) {
        struct fiemap map = {};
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

// Makes sure that bytes [0, length) of fd can be written over without a
// block more: gives shared blocks copies of their own where the file system
// can (XFS), else fails with ENOSPC, as a full disk would part way through
// the overwrite. Returns 1, or 0 with errno set, the bytes unchanged.
static int room_to_overwrite(int fd, off_t length)
{
    if (length == 0 || !overwrite_allocates(fd, length))
        return 1;
#ifdef FALLOC_FL_UNSHARE_RANGE
    if (fallocate(fd, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, length) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return 0;  // no room for the copies (ENOSPC, EDQUOT) or another failure
    // Checked again: what unsharing gives is blocks that stay the file's own.
    if (!overwrite_allocates(fd, length))
        return 1;
#endif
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

// Copies the finished image from into the existing output, which keeps its
// inode and with it its names, owner, mode and attributes. Room for the
// whole image is reserved first; where that is refused, or where the old
// bytes cannot be written over without room that cannot be reserved (a
// copy-on-write file system), the output is left as it was. Returns 1, or 0
// with errno set.
static int copy_into_target(int to, int from)
{
    struct stat image, old;
    if (fstat(from, &image) != 0 || fstat(to, &old) != 0)
        return 0;
    off_t size = image.st_size, old_size = old.st_size;
    if (!room_to_overwrite(to, size < old_size ? size : old_size))
        return 0;
    off_t rest = 0;  // below this the old image is overwritten
    if (size > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
        rest = size;
    } else if (size > 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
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

// Copies the finished temporary into the output, then closes the output.
// Returns 1, or 0 after printing why.
static int copy_in(output_file *out)
{
    // Once the old image is being overwritten, a signal that ends the
    // process waits until the new one is whole.
    signals_held held(true);
    if (!copy_into_target(out->target, out->temp_fd)) {
        perror("\nCannot write output file!");
        return 0;
    }
    int target = out->target;
    out->target = -1;
    if (close(target) != 0) {
        perror("\nCannot close output file!");
        return 0;
    }
    return 1;
}

// Makes the synced temporary the output by its name: linked in for a new
// output, else renamed over the output, with the signals blocked from
// naming to renaming. Returns 1 when done, 0 with errno set from the
// rename when refused, -1 after printing why on another failure.
static int name_temporary(output_file *out)
{
    if (out->kind == OUTPUT_UNNAMED && out->created) {
        // A new output needs no temporary name: linking fails rather than
        // replaces if the name was made meanwhile.
        if (linkat(AT_FDCWD, proc_name(out->temp_fd).c_str(), out->folder, out->base,
                   AT_SYMLINK_FOLLOW) == 0)
            return 1;
        if (errno != EEXIST) {
            perror("\nCannot write output file!");
            return -1;
        }
    }
    const std::string from = proc_name(out->temp_fd);
    sigset_t previous;
    block_cleanup_signals(&previous);
    int error = 0;
    if (out->kind == OUTPUT_UNNAMED) {
        for (int tries = 0; tries < 100; tries++) {
            random_name(out->temp);
            if (linkat(AT_FDCWD, from.c_str(), out->folder, out->temp, AT_SYMLINK_FOLLOW) == 0) {
                arm_cleanup(out->folder, out->temp);
                break;
            }
            error = errno;
            out->temp[0] = '\0';
            if (error != EEXIST)
                break;
        }
    }
    int renamed = 0;
    if (out->temp[0] != '\0') {
        renamed = renameat(out->folder, out->temp, out->folder, out->base) == 0;
        error = errno;
        if (renamed) {
            out->temp[0] = '\0';
            disarm_cleanup();
        }
    }
    restore_signal_mask(&previous);
    if (renamed)
        return 1;
    if (out->temp[0] == '\0') {
        errno = error;
        perror("\nCannot write output file!");
        return -1;
    }
    errno = error;
    return 0;
}

int commit_output(output_file *out)
{
    FILE *file = out->file;
    out->file = nullptr;
    bool on_disk = out->kind != OUTPUT_DIRECT && out->kind != OUTPUT_STAGED;
    if (fflush(file) != 0 || ferror(file) || (on_disk && fsync(fileno(file)) != 0)) {
        perror("\nCannot write output file!");
        fclose(file);
        abandon_output(out);
        return 0;
    }
    if (out->kind == OUTPUT_DIRECT || out->kind == OUTPUT_IN_PLACE) {
        if (fclose(file) != 0) {
            perror("\nCannot close output file!");
            abandon_output(out);
            return 0;
        }
        out->created = false;  // it is the output now
        abandon_output(out);
        return 1;
    }

    // The temporary stays open under its own descriptor for naming or
    // copying; the stream's close reports what a close reports.
    out->temp_fd = dup(fileno(file));
    if (out->temp_fd < 0) {
        perror("\nCannot write output file!");
        fclose(file);
        abandon_output(out);
        return 0;
    }
    if (fclose(file) != 0 && out->kind != OUTPUT_STAGED) {
        perror("\nCannot close output file!");
        abandon_output(out);
        return 0;
    }

    bool copy = out->copy_in;
    if (!copy && !out->created && !still_there(out->folder, out->base, out->target))
        copy = true;  // the name was changed meanwhile: write the file that was opened
    if (!copy) {
        int named = name_temporary(out);
        if (named < 0) {
            abandon_output(out);
            return 0;
        }
        if (named == 0) {
            // Refused: a sticky folder (EPERM, EACCES), a bind-mounted file
            // (EBUSY) or one from another file system (EXDEV).
            if (out->created || (errno != EPERM && errno != EACCES && errno != EBUSY &&
                                 errno != EXDEV)) {
                perror("\nCannot replace output file!");
                abandon_output(out);
                return 0;
            }
            copy = true;
        } else {
            out->created = false;  // it is the output now
            // So that the new name survives a power cut.
            if (out->folder_syncable && fsync(out->folder) != 0 && errno == EIO) {
                perror("\nCannot write output file!");
                abandon_output(out);
                return 0;
            }
        }
    }
    int ok = 1;
    if (copy)
        ok = copy_in(out);
    abandon_output(out);
    return ok;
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
    out->kind = OUTPUT_NONE;
}

output_file::~output_file()
{
    abandon_output(this);
}
