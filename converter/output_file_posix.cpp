// The way an output is written on POSIX systems: its open, its commit and
// its abandon (see output_file.h). The temporaries are in temporary.cpp,
// the copy-in in copy_in.cpp, the clean-up signals in cleanup_signals.cpp.
#include "output_file.h"

#include "cleanup_signals.h"
#include "copy_in.h"
#include "saved_errno.h"
#include "system_calls.h"
#include "temporary.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

// ---- Descriptors, names and folders

static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether base in folder is still the file open as fd.
static bool still_there(int folder, const char *base, int fd)
{
    struct stat at, opened;
    return sys.fstatat(folder, base, &at, AT_SYMLINK_NOFOLLOW) == 0 &&
           sys.fstat(fd, &opened) == 0 && same_file(at, opened);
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
    int fd = sys.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    out->folder_syncable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = sys.open(path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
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
        sys.close(fd);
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
    ssize_t n = sys.readlink(proc_name(out->target).path, reached, sizeof reached);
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
    if (sys.statx(folder, "", AT_EMPTY_PATH, 0, &sx) == 0)
        return (sx.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
               (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
#else
    (void)folder;
#endif
    return false;
}

// ---- What the open found, and the way chosen from it

// What a look at the output's name that follows its links found.
enum look { LOOK_FILE, LOOK_MISSING, LOOK_FAILED };

// What the open found at the output's name, from which the way is chosen.
enum found_kind {
    FOUND_NOTHING,  // no name: the folder is open as out->folder
    FOUND_MADE,     // a file that the open made (a link to a missing file, a name gone since the look)
    FOUND_FILE,     // an existing regular file, open as out->target
    FOUND_DEVICE,   // a device or a FIFO, open as out->target
};

struct found {
    found_kind kind = FOUND_NOTHING;
    struct stat st = {};        // the file opened, as the open found it
    bool folder_known = false;  // out->folder is the folder of the file reached
    bool append_only = false;   // which is append-only (chattr +a)
    bool no_temporary = false;  // which takes no temporary
};

// A way to try, and for a copy-in whether its temporary is staged
// elsewhere (TMPDIR) rather than beside the output.
struct choice {
    output_way way;
    bool staged;
};

// The ways to try for what the open found, in order: the first that the
// system allows is taken. Returns how many.
static int ways_for(const found &f, choice (&ways)[4])
{
    const bool beside = f.folder_known && !f.no_temporary;
    int n = 0;
    switch (f.kind) {
    case FOUND_NOTHING:
        // Where the folder takes no temporary, the create decides.
        ways[n++] = {OUTPUT_LINKED, false};
        break;
    case FOUND_MADE:
        // As a new output, the name the open made removed again; else it
        // stays and is written (an append-only folder would keep a
        // temporary's name, a new name made meanwhile could not be replaced).
        if (beside && !f.append_only)
            ways[n++] = {OUTPUT_LINKED, false};
        ways[n++] = {OUTPUT_CREATED, false};
        break;
    case FOUND_FILE:
        // Every name of a file with more than one sees the new image; an
        // append-only folder keeps every name it has.
        if (beside && f.st.st_nlink == 1 && !f.append_only)
            ways[n++] = {OUTPUT_RENAMED, false};
        if (beside)
            ways[n++] = {OUTPUT_COPIED, false};
        ways[n++] = {OUTPUT_COPIED, true};
        ways[n++] = {OUTPUT_IN_PLACE, false};  // no temporary anywhere: as a plain open would
        break;
    case FOUND_DEVICE:
        ways[n++] = {OUTPUT_DIRECT, false};
        break;
    }
    return n;
}

// The temporary beside the output, made once (mode 0666 for a new output,
// as the create it stands for; 0600 for an existing one, private until it
// carries all that the output carries). Returns 1, 0 where the folder
// takes none (noted in f), -1 with errno set where the system lacks what
// it takes (no room, inode, quota or descriptor: the create fails too).
static int temporary_beside(output_file *out, found *f, mode_t mode)
{
    if (out->temp_fd < 0 && !f->no_temporary)
        out->temp_fd = open_temporary(out->folder, out->temp, mode, f->append_only);
    if (out->temp_fd >= 0)
        return 1;
    f->no_temporary = f->no_temporary || cannot_here(errno);
    return f->no_temporary ? 0 : -1;
}

// Prepares the way c for what f found, where the system allows it, and
// gives the descriptor the stream is to write in *fd. Returns 1 when done,
// 0 where this folder or file system does not allow it, -1 with errno set
// where the system lacks what any way needs.
static int prepare(const choice &c, found *f, output_file *out, int *fd)
{
    int ready;
    switch (c.way) {
    case OUTPUT_LINKED:
        ready = temporary_beside(out, f, 0666);
        if (ready > 0 && f->kind == FOUND_MADE) {
            // Made only for the check: the folder stays as it was until
            // the commit links the finished file in (unless someone else
            // has changed the name meanwhile).
            // Where it is not, the name stays, as after a plain create.
            if (still_there(out->folder, out->base, out->target))
                (void)sys.unlinkat(out->folder, out->base, 0);
            sys.close(out->target);
            out->target = -1;
        }
        break;
    case OUTPUT_RENAMED: {
        ready = temporary_beside(out, f, 0600);
        // What the output carries is noted before the temporary is given
        // it, so that a change meanwhile shows at the commit. Where the
        // temporary cannot carry it all, the output keeps it in its own
        // inode: the image is copied in.
        inode_flags flags;
        if (ready > 0 && (!describe_carried(out->target, &out->target_carries) ||
                          !read_inode_flags(out->target, &flags) ||
                          !give_attributes(out->target, out->temp_fd, f->st, flags)))
            ready = 0;
        break;
    }
    case OUTPUT_COPIED:
        if (!c.staged) {
            ready = temporary_beside(out, f, 0600);
        } else {
            out->temp_fd = open_staging();
            ready = out->temp_fd >= 0 ? 1 : cannot_here(errno) ? 0 : -1;
        }
        break;
    case OUTPUT_IN_PLACE:
    case OUTPUT_CREATED:
        // The stream writes a copy of the descriptor; the output's own
        // stays for the truncation, the sync of its name or its removal.
        *fd = sys.dup(out->target);
        return *fd >= 0 ? 1 : -1;
    case OUTPUT_DIRECT:
        *fd = out->target;
        out->target = -1;
        return 1;
    default:
        errno = EINVAL;
        return -1;
    }
    if (ready > 0) {
        // The stream's own copy: the temporary's stays for the commit, which
        // names or copies it after the stream's close has reported.
        *fd = sys.dup(out->temp_fd);
        return *fd >= 0 ? 1 : -1;
    }
    return ready;
}

// Chooses the way for what f found and prepares it: the first of the ways
// for it that the system allows. The one place that sets out->way. Returns
// the stream's descriptor, -1 with errno set where it failed, or -2 where
// no way was allowed (only where nothing was found, for the create to
// decide). Allocates nothing where the output is one the open made.
static int choose_way(found *f, output_file *out)
{
    choice ways[4];
    const int n = ways_for(*f, ways);
    for (int i = 0; i < n; i++) {
        int fd = -1;
        int ready = prepare(ways[i], f, out, &fd);
        if (ready < 0)
            return -1;
        if (ready > 0) {
            out->way = ways[i].way;
            out->staged = ways[i].staged;
            return fd;
        }
    }
    return -2;
}

// Gives up what was opened, keeping errno, and returns 0.
static int give_up(output_file *out)
{
    saved_errno kept;
    abandon_output(out);
    return 0;
}

// The stream's writes and close, made through the table of system calls,
// so that a test build sees each as the call it is (and no write is made
// inside the C library, out of the table's sight): the descriptor is the
// cookie. A write goes on until all is written or one fails, as the C
// library's own streams do. fopencookie is glibc's and musl's; the Windows
// layer has its own stream.
static ssize_t stream_write(void *cookie, const char *buffer, size_t size)
{
    const int fd = (int)(intptr_t)cookie;
    size_t done = 0;
    while (done < size) {
        ssize_t n = sys.write(fd, buffer + done, size - done);
        if (n < 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;  // short: the stream's error, with errno the write's
}

static int stream_close(void *cookie)
{
    return sys.close((int)(intptr_t)cookie);
}

// Gives out a stream for writing over fd, which it then owns, buffered as
// the C library buffers a file's (by its block size). An existing output
// written in place is truncated only once its stream is there. Returns 1,
// or 0 with errno set, the output abandoned.
static int open_stream(output_file *out, int fd)
{
    cookie_io_functions_t io = {nullptr, stream_write, nullptr, stream_close};
    out->file = fopencookie((void *)(intptr_t)fd, "wb", io);
    if (out->file == nullptr) {
        saved_errno kept;
        sys.close(fd);
        return give_up(out);
    }
    struct stat st;
    if (sys.fstat(fd, &st) == 0 && st.st_blksize > 0 &&
        setvbuf(out->file, nullptr, _IOFBF, (size_t)st.st_blksize) != 0)
        return give_up(out);
    if (out->way == OUTPUT_IN_PLACE && sys.ftruncate(out->target, 0) != 0)
        return give_up(out);
    return 1;
}

// Removes the name that the open made, where it is still that file, keeping
// errno (a failed run leaves no new output; where the folder is not known,
// the name stays).
static void remove_made(output_file *out)
{
    saved_errno kept;
    if (out->folder >= 0 && out->target >= 0 && still_there(out->folder, out->base, out->target))
        (void)sys.unlinkat(out->folder, out->base, 0);  // where it fails, the name stays
}

// Whether the open that found opened made it: a file that the look (seen,
// where it found one) did not see, empty, regular, the caller's and of one
// name. The file seen is told by its inode and its status change time,
// since a file system may give a new file the inode number of one just
// removed. An existing empty output stays an existing output.
static bool made_by_open(look l, const struct stat &seen, const struct stat &opened)
{
    bool seen_it = l == LOOK_FILE && same_file(seen, opened) &&
                   seen.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
                   seen.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
    return l != LOOK_FAILED && !seen_it && S_ISREG(opened.st_mode) && opened.st_size == 0 &&
           opened.st_uid == geteuid() && opened.st_nlink == 1;
}

// A name that is there (or a link to a missing file), or one whose folder
// takes no temporary: opened as a plain write opens it, with a create but
// without truncating, so that the kernel applies its protections in sticky
// folders (protected_regular and protected_fifos act only on an open that
// may create) and its permission checks; then the way is chosen from what
// it found. A file the open made is removed again at once (where a
// temporary stands in for it), with the clean-up signals held and nothing
// allocated; they are held across the open too where the look found a
// link to a missing file (elsewhere the open may wait for a FIFO's reader,
// which a signal must be able to end). Returns the stream's descriptor, or
// -1 with errno set.
static int open_existing(const char *name, output_file *out, look l, const struct stat &seen,
                         found *f)
{
    {
        signals_held held(l == LOOK_MISSING);
        out->target = sys.open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (out->target < 0 || sys.fstat(out->target, &f->st) != 0)
            return -1;
        out->target_opened = f->st;
        if (made_by_open(l, seen, f->st)) {
            held.hold();
            f->kind = FOUND_MADE;
            if (!find_folder(name, out))
                return -1;
            f->folder_known = out->folder >= 0;
            f->append_only = f->folder_known && append_only(out->folder);
            int fd = choose_way(f, out);
            if (fd < 0)
                remove_made(out);
            return fd;
        }
    }
    if (!S_ISREG(f->st.st_mode)) {
        f->kind = FOUND_DEVICE;
        return choose_way(f, out);
    }
    f->kind = FOUND_FILE;
    if (!find_folder(name, out))
        return -1;
    f->folder_known = out->folder >= 0;
    f->append_only = f->folder_known && append_only(out->folder);
    return choose_way(f, out);
}

// A name that does not exist at all: its folder opened, where the name's
// length is checked against the folder's limit. Returns 1, 0 where the
// name has no last part to make (the kernel's answer is then the open's),
// or -1 with errno set.
static int open_new_folder(const char *name, output_file *out)
{
    char folder[PATH_MAX];
    if (!split_path(name, folder, out->base) || out->base[0] == '\0' ||
        strcmp(out->base, ".") == 0 || strcmp(out->base, "..") == 0)
        return 0;
    out->folder = open_folder(folder, out);
    if (out->folder < 0)
        return -1;
    errno = 0;
    long longest = sys.fpathconf(out->folder, _PC_NAME_MAX);
    if (longest > 0 && strlen(out->base) > (size_t)longest) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 1;
}

int open_output(const char *name, output_file *out)
{
    found f;
    struct stat seen = {};
    look l = LOOK_MISSING;
    if (sys.fstatat(AT_FDCWD, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        // A new output: a temporary in its folder, with the checks of the
        // create that it stands for.
        int in_folder = open_new_folder(name, out);
        if (in_folder < 0)
            return give_up(out);
        int fd = -2;
        if (in_folder > 0) {
            f.folder_known = true;
            f.append_only = append_only(out->folder);
            fd = choose_way(&f, out);
        }
        if (fd >= 0)
            return open_stream(out, fd);
        if (fd == -1)
            return give_up(out);
        // The folder takes no temporary (or the name has no last part):
        // the create decides, and the output is written in place.
        abandon_output(out);
        f = found();
        f.no_temporary = in_folder > 0;
    } else {
        // The look that tells a file the open made from one that was there.
        l = sys.stat(name, &seen) == 0 ? LOOK_FILE : errno == ENOENT ? LOOK_MISSING : LOOK_FAILED;
    }
    int fd = open_existing(name, out, l, seen, &f);
    if (fd < 0)
        return give_up(out);
    return open_stream(out, fd);
}

// ---- Committing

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

// Closes every descriptor of out and forgets its way, removing nothing.
static void release(output_file *out)
{
    for (int *fd : {&out->temp_fd, &out->target, &out->folder}) {
        if (*fd >= 0)
            sys.close(*fd);  // opened for reading, or already synced and closed once
        *fd = -1;
    }
    out->folder_syncable = false;
    out->staged = false;
    out->way = OUTPUT_NONE;
}

// The commit done: everything closed, nothing removed. Returns 1.
static int done(output_file *out)
{
    release(out);
    return 1;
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
    if (sys.fsync(out->folder_syncable ? out->folder : fd) == 0)
        return 1;
    return errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP || errno == ENOTSUP ||
           errno == ENOSYS;
}

// The stream's bytes flushed, synced where sync says (not a device; nor a
// staged image, which is read back, not kept), and the stream closed, which
// reports what a close reports. Returns 1, or 0 after printing why, the
// output abandoned.
static int finish_stream(output_file *out, bool sync)
{
    FILE *file = out->file;
    out->file = nullptr;
    // The stream writes a copy of the temporary's descriptor, or of the
    // output's: either syncs the file.
    const int fd = out->temp_fd >= 0 ? out->temp_fd : out->target;
    if (fflush(file) != 0 || ferror(file) || (sync && sys.fsync(fd) != 0)) {
        saved_errno kept;
        (void)fclose(file);  // the error that counts is the one above
        return fail(out, cannot_write);
    }
    if (fclose(file) != 0)
        return fail(out, cannot_close);
    return 1;
}

// Renames the named temporary over the output's name, with the signals held
// from its naming, which a rename follows no link for and opens no FIFO or
// device: the file at the name, whoever made it, is never written into.
// Returns 1, or 0 with errno set.
static int rename_in(output_file *out)
{
    if (sys.renameat(out->folder, out->temp, out->folder, out->base) != 0)
        return 0;
    out->temp[0] = '\0';
    disarm_cleanup();
    return 1;
}

// Whether error, from naming or renaming a temporary over an existing
// output, says that the kernel refuses to replace it this way: a sticky
// folder (EPERM, EACCES), a bind-mounted file (EBUSY), another file system
// or project (EXDEV).
static bool replace_refused(int error)
{
    return error == EPERM || error == EACCES || error == EBUSY || error == EXDEV;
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
    return sys.fstat(out->target, &now) != 0 || now.st_ctim.tv_sec != then.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != then.st_ctim.tv_nsec || now.st_nlink != then.st_nlink ||
           now.st_mode != then.st_mode || now.st_uid != then.st_uid || now.st_gid != then.st_gid ||
           !describe_carried(out->target, &carried) || carried != out->target_carries;
}

// The fallback of the commit, and the way of an output that cannot be
// replaced: the finished temporary copied into the existing output through
// the descriptor opened at the start, so that it keeps its inode, names,
// owner, mode and attributes, then closed. A named temporary keeps its name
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
    if (sys.close(target) != 0)
        return fail(out, cannot_close);
    abandon_output(out);  // the temporary goes
    return 1;
}

// A new output: its unnamed temporary linked in. Where the name is there by
// then (made meanwhile by anyone: a file, a FIFO, a link, a folder), and
// for a named temporary, the temporary, named at random if it has no name
// yet, is renamed over it; where the kernel refuses that, the run fails and
// the name is left as it is. Returns 1, or 0 after printing why.
static int link_in(output_file *out)
{
    if (out->temp[0] == '\0') {
        if (sys.linkat(AT_FDCWD, proc_name(out->temp_fd).path, out->folder, out->base,
                       AT_SYMLINK_FOLLOW) == 0)
            return sync_name(out, out->temp_fd) ? done(out) : fail(out, cannot_write);
        if (errno != EEXIST)
            return fail(out, cannot_write);
        if (append_only(out->folder)) {
            // No name there can be replaced, nor a temporary's removed.
            errno = EEXIST;
            return fail(out, cannot_replace);
        }
    }
    signals_held held;
    if (out->temp[0] == '\0' && !name_at_random(out->folder, out->temp_fd, out->temp))
        return fail(out, cannot_write);
    if (!rename_in(out))
        return fail(out, cannot_replace);
    return sync_name(out, out->temp_fd) ? done(out) : fail(out, cannot_write);
}

// An existing output: the temporary, which carries all the output carried,
// named at random if it has no name yet and renamed over it. What is only
// learnt now sends the image into the file opened at the start instead
// (the fallback, copy_in): the name moved to another file meanwhile, the
// file changed since the open, or the kernel refuses to replace it.
// Returns 1, or 0 after printing why.
static int rename_over(output_file *out)
{
    if (!still_there(out->folder, out->base, out->target) || changed_since_open(out))
        return copy_in(out);
    bool named, renamed;
    {
        signals_held held;
        named = out->temp[0] != '\0' || name_at_random(out->folder, out->temp_fd, out->temp);
        renamed = named && rename_in(out);
    }
    if (renamed)
        return sync_name(out, out->temp_fd) ? done(out) : fail(out, cannot_write);
    // A project-inherit folder of another project (EXDEV) takes no name for
    // a temporary of the output's project.
    if (named ? replace_refused(errno) : errno == EXDEV)
        return copy_in(out);
    return fail(out, named ? cannot_replace : cannot_write);
}

int commit_output(output_file *out)
{
    switch (out->way) {
    case OUTPUT_DIRECT:
        // Written as it is: flushed and closed.
        return finish_stream(out, false) && done(out);
    case OUTPUT_IN_PLACE:
        // Flushed, synced and closed.
        return finish_stream(out, true) && done(out);
    case OUTPUT_CREATED:
        // Flushed, synced and closed, then the name the open made synced.
        if (!finish_stream(out, true))
            return 0;
        return sync_name(out, out->target) ? done(out) : fail(out, cannot_write);
    case OUTPUT_LINKED:
        // Flushed, synced and closed, then linked in and the folder synced.
        return finish_stream(out, true) && link_in(out);
    case OUTPUT_RENAMED:
        // Flushed, synced and closed, then renamed over the output and the
        // folder synced, else copied in.
        return finish_stream(out, true) && rename_over(out);
    case OUTPUT_COPIED:
        // Flushed (and synced where it is beside the output, whose copy it
        // may be left as), closed, then copied in.
        return finish_stream(out, !out->staged) && copy_in(out);
    case OUTPUT_NONE:
        break;
    }
    errno = EBADF;
    return fail(out, cannot_write);
}

void abandon_output(output_file *out)
{
    if (out->file != nullptr)
        (void)fclose(out->file);  // what it held is given up
    out->file = nullptr;
    remove_named(out->folder, out->temp);
    if (out->way == OUTPUT_CREATED)
        remove_made(out);  // made by the open and written in place
    release(out);
}

output_file::~output_file()
{
    abandon_output(this);
}
