// The way an output is written on POSIX systems: its open, its commit and
// its abandon (see output_file.h). The temporaries are in temporary.cpp,
// the copy-in in copy_in.cpp, the clean-up signals in cleanup_signals.cpp.
#include "output_file.h"

#include "cleanup_signals.h"
#include "copy_in.h"
#include "temporary.h"

#include <cerrno>
#include <climits>
#include <csignal>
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
    return fstatat(folder, base, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
           same_file(at, opened);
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
