// Temporaries: the unnamed or named file that an image is written into
// before it becomes the output, and what it is given of an existing
// output's attributes (owner, mode, ACL and other extended attributes,
// inode flags, fsxattr) before its first byte. See temporary.h.
#include "temporary.h"

#include "cleanup_signals.h"
#include "saved_errno.h"
#include "system_calls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// Whether error, from making or finding a temporary's place, says that this
// folder or file system cannot take one, so that another way may be chosen,
// rather than that the system lacks what any way needs (a descriptor,
// memory, room, an inode, a sound disk), which ends the run.
bool cannot_here(int error)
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

// Fills name (".torvik-" and six random letters and digits).
static void random_name(temporary_name &name)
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
    int fd = sys.openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    struct stat st;
    if (fd < 0 || sys.stat(proc_name(fd).path, &st) == 0)
        return fd;
    saved_errno kept;
    sys.close(fd);
    return -1;
#else
    (void)folder;
    (void)mode;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// A named temporary in folder, its name in name, armed for clean-up, or -1
// with errno set and name empty.
static int open_named(int folder, temporary_name &name, mode_t mode)
{
    signals_held held;
    int fd = -1;
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
        random_name(name);
        fd = sys.openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd >= 0)
        arm_cleanup(folder, name);
    else
        name[0] = '\0';
    return fd;
}

int open_temporary(int folder, temporary_name &name, mode_t mode, bool append_only_folder)
{
    name[0] = '\0';
    int fd = open_unnamed(folder, mode);
    if (fd < 0 && cannot_here(errno) && !append_only_folder)
        fd = open_named(folder, name, mode);
    return fd;
}

int name_at_random(int folder, int fd, temporary_name &name)
{
    const proc_name from(fd);
    for (int tries = 0; tries < 100; tries++) {
        random_name(name);
        if (sys.linkat(AT_FDCWD, from.path, folder, name, AT_SYMLINK_FOLLOW) == 0) {
            arm_cleanup(folder, name);
            return 1;
        }
        if (errno != EEXIST)
            break;
    }
    name[0] = '\0';
    return 0;
}

void remove_named(int folder, temporary_name &name)
{
    if (name[0] == '\0')
        return;
    signals_held held;
    // A removal that fails leaves the temporary, which the manual names.
    (void)sys.unlinkat(folder, name, 0);
    name[0] = '\0';
    disarm_cleanup();
}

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
    int done = sys.ioctl(fd, request, &room);
    memcpy(flags, &room, sizeof *flags);
    return done;
}

// Reads fd's inode flags and fsxattr. Returns 1, or 0 with errno set where
// a call that the file system has fails.
int read_inode_flags(int fd, inode_flags *f)
{
    int flags = 0;
    f->has_flags = flags_call(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (!f->has_flags && !no_such_call(errno))
        return 0;
    f->flags = f->has_flags ? (unsigned)flags & kept_flags() : 0;
#ifdef FS_IOC_FSGETXATTR
    f->has_fsx = sys.ioctl(fd, FS_IOC_FSGETXATTR, &f->fsx) == 0;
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
        (void)flags_call(fd, FS_IOC_SETFLAGS, &want);  // the read-back judges
    }
#ifdef FS_IOC_FSGETXATTR
    struct fsxattr fsx;
    if (old.has_fsx && now.has_fsx && sys.ioctl(fd, FS_IOC_FSGETXATTR, &fsx) == 0) {
        struct fsxattr want = fsx;
        want.fsx_xflags = (fsx.fsx_xflags & ~kept_xflags) | (old.fsx.fsx_xflags & kept_xflags);
        want.fsx_extsize = old.fsx.fsx_extsize;
        want.fsx_projid = old.fsx.fsx_projid;
        want.fsx_cowextsize = old.fsx.fsx_cowextsize;
        if (!same_fsx(want, fsx))
            (void)sys.ioctl(fd, FS_IOC_FSSETXATTR, &want);  // the read-back judges
    }
#endif
}

// The names of fd's extended attributes, each ending in a null ("" where
// the file system has none). Returns 1, or 0 with errno set.
static int list_attributes(int fd, std::string *names)
{
    names->clear();
    ssize_t size = sys.flistxattr(fd, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP || errno == ENOSYS;
    names->resize((size_t)size);
    size = size > 0 ? sys.flistxattr(fd, &(*names)[0], names->size()) : 0;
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
    ssize_t n = sys.fgetxattr(fd, name, nullptr, 0);
    if (n >= 0) {
        value->resize((size_t)n);
        n = n > 0 ? sys.fgetxattr(fd, name, &(*value)[0], value->size()) : 0;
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
int describe_carried(int fd, std::string *carried)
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
int give_attributes(int from, int fd, const struct stat &st, const inode_flags &flags)
{
    struct stat now;
    if (sys.fstat(fd, &now) != 0)
        return 0;
    if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
        sys.fchown(fd, st.st_uid, st.st_gid) != 0)
        return 0;
    std::string old_names, names, value;
    bool given = list_attributes(from, &old_names) && list_attributes(fd, &names);
    for (size_t at = 0; given && at < names.size(); at += strlen(&names[at]) + 1) {
        if (!lists(old_names, &names[at]))
            given = sys.fremovexattr(fd, &names[at]) == 0;
    }
    for (size_t at = 0; given && at < old_names.size(); at += strlen(&old_names[at]) + 1) {
        const char *name = &old_names[at];
        given = read_attribute(from, name, &value) &&
                sys.fsetxattr(fd, name, value.data(), value.size(), 0) == 0;
    }
    const mode_t mode = st.st_mode & 07777;
    if (given) {
        (void)sys.fchmod(fd, mode);  // where the file system has no modes, the read-back tells
        give_inode_flags(fd, flags);
    }
    inode_flags flags_now;
    if (given && sys.fstat(fd, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid &&
        (now.st_mode & 07777) == mode && read_inode_flags(fd, &flags_now) &&
        same_inode_flags(flags, flags_now) && same_attributes(from, fd))
        return 1;
    // Private again, as far as it goes: it is only the image's staging copy.
    (void)sys.fremovexattr(fd, "system.posix_acl_access");
    (void)sys.fchmod(fd, 0600);
    return 0;
}

// An unnamed file in the folder for temporary files (TMPDIR, else /tmp)
// to stage the image in, or -1 with errno set.
int open_staging()
{
    const char *tmp = getenv("TMPDIR");
    const char *folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
#ifdef O_TMPFILE
    int fd = sys.open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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
    int named = sys.mkostemp(name, O_CLOEXEC);
    if (named >= 0)
        (void)sys.unlink(name);  // where it fails, the name stays, as the manual says
    return named;
}
