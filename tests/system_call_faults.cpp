// Faults injected through the POSIX layer's table of system calls; see
// system_call_faults.h for the rules and the sweep.
#include "system_call_faults.h"

#include "system_calls.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The C library's functions, as the table held them before it was changed.
const system_calls libc = sys;

// What a rule does at the call it takes.
enum action_kind {
    FAIL,          // the call fails with value as errno
    SIGNAL,        // signal value is raised just before the call
    SIGNAL_AFTER,  // or just after it
    SHORT,         // a write writes half of what it is asked
    EMPTY,         // a read reads nothing
    GONE,          // an open's path is removed just before it
    NO_MEMORY,     // operator new throws while the clean-up signals are held
};

struct rule {
    std::string text;   // as written, for the log of what fired
    std::string entry;  // the table's entry, or "new"
    long nth = 0;       // the call it takes, 0 for every call
    std::string only;   // the calls whose name argument begins with this
    action_kind kind = FAIL;
    int value = 0;
    long seen = 0;  // calls of the entry that only takes, so far
};

std::vector<rule> rules;
long calls_of[64];  // each entry's calls so far, by its index in entry_names

const char *const entry_names[] = {
    "open",       "openat",    "mkostemp",  "dup",          "close",   "fclose",      "fstat",
    "fstatat",    "stat",      "statx",     "statfs",       "fstatfs", "fpathconf",   "faccessat",
    "readlink",   "linkat",    "renameat",  "unlinkat",     "unlink",  "read",        "write",
    "pread",      "pwrite",    "ftruncate", "fallocate",    "fsync",   "fchown",      "fchmod",
    "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr", "ioctl",   "sigprocmask",
};

int entry_index(const std::string &name)
{
    for (size_t i = 0; i < sizeof entry_names / sizeof *entry_names; i++)
        if (name == entry_names[i])
            return (int)i;
    return -1;
}

// A descriptor from the environment variable name, or -1.
int descriptor_from(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? atoi(value) : -1;
}

int fault_log = -1, call_log = -1;

// By the write system call itself, not the table's entry.
void log_line(int fd, const std::string &line)
{
    if (fd < 0)
        return;
    long written = syscall(SYS_write, fd, line.data(), line.size());
    (void)written;  // a lost line shows as a fault that did not fire, or a wrong count
}

std::string fired_rules;  // each rule that acted since the rules were set, once, "+" after each

void fired(const rule &r)
{
    log_line(fault_log, r.text + "\n");
    if (("+" + fired_rules).find("+" + r.text + "+") == std::string::npos)
        fired_rules += r.text + "+";
}

const struct {
    const char *name;
    int value;
} errors[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC},   {"EINTR", EINTR},           {"EPERM", EPERM},
    {"EACCES", EACCES}, {"EBUSY", EBUSY},     {"EEXIST", EEXIST},         {"ENOENT", ENOENT},
    {"ENOSYS", ENOSYS}, {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EINVAL", EINVAL},
    {"EXDEV", EXDEV},   {"EROFS", EROFS},     {"EMFILE", EMFILE},         {"ENOMEM", ENOMEM},
    {"EDQUOT", EDQUOT},
};

const struct {
    const char *name;
    int value;
} signals[] = {{"kill", SIGKILL},  {"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
               {"SIGINT", SIGINT}, {"SIGPIPE", SIGPIPE}, {"SIGSEGV", SIGSEGV}};

int error_named(const std::string &name)
{
    for (const auto &e : errors)
        if (name == e.name)
            return e.value;
    return 0;
}

bool read_action(const std::string &text, rule *r)
{
    if (r->entry == "new") {
        r->kind = NO_MEMORY;
        return text == "ENOMEM";
    }
    if ((r->value = error_named(text)) != 0) {
        r->kind = FAIL;
        return true;
    }
    const std::string after = "-after";
    const bool is_after = text.size() > after.size() &&
                          text.compare(text.size() - after.size(), after.size(), after) == 0;
    const std::string name = is_after ? text.substr(0, text.size() - after.size()) : text;
    for (const auto &s : signals) {
        if (name == s.name) {
            r->kind = is_after ? SIGNAL_AFTER : SIGNAL;
            r->value = s.value;
            return true;
        }
    }
    r->kind = text == "short" ? SHORT : text == "empty" ? EMPTY : GONE;
    return text == "short" || text == "empty" || text == "gone";
}

// ENTRY[#N][~TEXT]=ACTION
bool read_rule(const std::string &text, rule *r)
{
    r->text = text;
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        return false;
    std::string head = text.substr(0, equals);
    const size_t tilde = head.find('~');
    if (tilde != std::string::npos) {
        r->only = head.substr(tilde + 1);
        head.resize(tilde);
    }
    const size_t hash = head.find('#');
    if (hash != std::string::npos) {
        char *end = nullptr;
        r->nth = strtol(head.c_str() + hash + 1, &end, 10);
        if (*end != '\0' || r->nth < 1)
            return false;
        head.resize(hash);
    }
    r->entry = head;
    return (head == "new" || entry_index(head) >= 0) && read_action(text.substr(equals + 1), r);
}

// The sweep (system_call_faults.h).
struct sweep_state {
    int log = -1;
    long at = 0;
    int action = 0;  // -1 for SIGKILL, -2 for SIGTERM, else the error to fail with
    long calls = 0;
} sweep;

void read_sweep()
{
    sweep = sweep_state();
    sweep.log = descriptor_from("TORVIK_SWEEP_LOG");
    const char *at = getenv("TORVIK_SWEEP_AT"), *action = getenv("TORVIK_SWEEP_DO");
    if (sweep.log < 0 || at == nullptr || action == nullptr)
        return;
    sweep.at = atol(at);
    sweep.action = strcmp(action, "kill") == 0   ? -1
                   : strcmp(action, "term") == 0 ? -2
                                                 : error_named(action);
    if (sweep.action == 0)
        sweep.at = 0;
}

// The errors a call may be made to fail with by the sweep, ending in 0: EIO
// for all; ENOSPC where it may allocate (a create, a write, a reservation,
// a sync, a new name or attribute, a close on NFS); EINTR where it may wait
// (an open, a write, a reservation, a truncation, a close).
const int eio_enospc_eintr[] = {EIO, ENOSPC, EINTR, 0};
const int eio_enospc[] = {EIO, ENOSPC, 0};
const int eio_eintr[] = {EIO, EINTR, 0};
const int eio[] = {EIO, 0};

// How many calls through the table are under way: what this module
// allocates for them is not the program's, and never fails.
int in_module = 0;

struct module_busy {
    module_busy() { in_module++; }
    ~module_busy() { in_module--; }
    module_busy(const module_busy &) = delete;
    module_busy &operator=(const module_busy &) = delete;
};

// One call through the table: numbered, logged, and told what to do.
struct call {
    module_busy busy;  // first, so that it is there before the strings are made
    const char *entry;
    std::string name;      // its name argument (a path, an attribute, a request), if any
    bool tmpfile = false;  // an open that asks for an unnamed temporary
    std::string what;      // for the sweep's log: the path or descriptor
    const int *sweep_errors = nullptr;  // counted by the sweep where set
    const char *sweep_call = nullptr;   // the sweep's word for it, where not the entry's
    int raise_after = 0;
    long number = 0;  // the entry's call number

    explicit call(const char *entry_name, const char *name_argument = "")
        : entry(entry_name), name(name_argument)
    {
    }
};

// Numbers c and acts on it as the sweep and the rules say, before the call.
// Returns 0 to make the call, else the errno it fails with; a SHORT, EMPTY
// or GONE rule that takes it sets *kind.
int before(call &c, action_kind *kind = nullptr)
{
    const int index = entry_index(c.entry);
    c.number = ++calls_of[index];
    const std::string numbered = std::string(c.entry) + "#" + std::to_string(c.number);
    log_line(call_log, numbered + (c.name.empty() ? "" : " " + c.name) +
                           (c.tmpfile ? " O_TMPFILE" : "") + "\n");
    if (c.sweep_errors != nullptr && sweep.log >= 0) {
        const long n = ++sweep.calls;
        std::string line =
            std::to_string(n) + " " + (c.sweep_call ? c.sweep_call : c.entry) + " " + c.what;
        for (const int *e = c.sweep_errors; *e != 0; e++)
            line += *e == EIO ? " EIO" : *e == ENOSPC ? " ENOSPC" : " EINTR";
        log_line(sweep.log, line + " (" + numbered + ")\n");
        if (n == sweep.at) {
            if (sweep.action == -1)
                kill(getpid(), SIGKILL);
            if (sweep.action == -2)
                kill(getpid(), SIGTERM);  // handled now, or once unblocked
            for (const int *e = c.sweep_errors; sweep.action > 0 && *e != 0; e++)
                if (*e == sweep.action)
                    return sweep.action;
        }
    }
    // Every rule of the entry counts the call, and each whose call it is
    // acts; the first that fails it gives its error.
    int error = 0;
    for (rule &r : rules) {
        if (r.entry != c.entry)
            continue;
        const bool taken =
            r.only.empty() ||
            (r.only == "O_TMPFILE" ? c.tmpfile : c.name.compare(0, r.only.size(), r.only) == 0);
        if (!taken || (++r.seen != r.nth && r.nth != 0))
            continue;
        fired(r);
        switch (r.kind) {
        case FAIL:
            error = error != 0 ? error : r.value;
            break;
        case SIGNAL:
            raise(r.value);
            break;
        case SIGNAL_AFTER:
            c.raise_after = r.value;
            break;
        case SHORT:
        case EMPTY:
        case GONE:
            if (kind != nullptr)
                *kind = r.kind;
            break;
        case NO_MEMORY:
            break;
        }
    }
    return error;
}

// After the call: a signal a rule sends then, and the result returned.
template <typename T> T after(const call &c, T result)
{
    if (c.raise_after != 0) {
        const int saved = errno;
        raise(c.raise_after);
        errno = saved;
    }
    return result;
}

int fail(int error)
{
    errno = error;
    return -1;
}

std::string fd_text(int fd)
{
    return std::to_string(fd);
}

bool creates(int flags)
{
#ifdef O_TMPFILE
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
#else
    return (flags & O_CREAT) != 0;
#endif
}

bool is_tmpfile(int flags)
{
#ifdef O_TMPFILE
    return (flags & O_TMPFILE) == O_TMPFILE;
#else
    (void)flags;
    return false;
#endif
}

// The sweep's line for a descriptor an open returned: "= 5 2049:1234 file",
// the file's device and inode and "file", "folder", "path" for an O_PATH
// one, or "other".
void log_opened(int fd, int flags)
{
    if (fd < 0 || sweep.log < 0)
        return;
    struct stat st = {};
    const char *kind = libc.fstat(fd, &st) != 0 ? "other"
                       : (flags & O_PATH) != 0  ? "path"
                       : S_ISDIR(st.st_mode)    ? "folder"
                       : S_ISREG(st.st_mode)    ? "file"
                                                : "other";
    log_line(sweep.log, "= " + std::to_string(fd) + " " + std::to_string(st.st_dev) + ":" +
                            std::to_string(st.st_ino) + " " + kind + "\n");
}

int result_logged(int result)
{
    if (sweep.log >= 0)
        log_line(sweep.log, "= " + std::to_string(result) + "\n");
    return result;
}

// The entries.

int open_entry(call &c, int folder, const char *path, int flags, mode_t mode)
{
    c.name = path;
    c.what = path;
    c.tmpfile = is_tmpfile(flags);
    c.sweep_errors = creates(flags) ? eio_enospc_eintr : eio_eintr;
    c.sweep_call = "open";
    action_kind kind = FAIL;
    if (int error = before(c, &kind))
        return fail(error);
    if (kind == GONE)
        (void)libc.unlinkat(folder, path, 0);  // where it fails, the rule shows it as not fired
    int fd = std::string(c.entry) == "open" ? libc.open(path, flags, mode)
                                            : libc.openat(folder, path, flags, mode);
    log_opened(fd, flags);
    return after(c, fd);
}

int f_open(const char *path, int flags, mode_t mode)
{
    call c{"open"};
    return open_entry(c, AT_FDCWD, path, flags, mode);
}

int f_openat(int folder, const char *path, int flags, mode_t mode)
{
    call c{"openat"};
    return open_entry(c, folder, path, flags, mode);
}

int f_mkostemp(char *path, int flags)
{
    call c{"mkostemp", path};
    c.what = path;
    c.sweep_errors = eio_enospc_eintr;
    c.sweep_call = "open";
    if (int error = before(c))
        return fail(error);
    int fd = libc.mkostemp(path, flags);
    log_opened(fd, O_RDWR);
    return after(c, fd);
}

int f_dup(int fd)
{
    call c{"dup"};
    if (int error = before(c))
        return fail(error);
    int copy = libc.dup(fd);
    if (copy >= 0 && sweep.log >= 0)
        log_line(sweep.log, "= dup " + fd_text(fd) + " " + fd_text(copy) + "\n");
    return after(c, copy);
}

int f_close(int fd)
{
    call c{"close"};
    c.what = fd_text(fd);
    c.sweep_errors = eio_enospc_eintr;
    int error = before(c);
    int result = libc.close(fd);  // closed even when it fails, as Linux's
    return after(c, error != 0 ? fail(error) : result);
}

int f_fclose(FILE *stream)
{
    call c{"fclose"};
    int error = before(c);
    int result = libc.fclose(stream);  // closed even when it fails
    if (error != 0) {
        errno = error;
        result = EOF;
    }
    return after(c, result);
}

// The calls that only look: numbered, and failed or followed by a signal
// as the rules say.
#define LOOK(entry_name, name_argument, call_expression)                                           \
    call c{entry_name, name_argument};                                                             \
    if (int error = before(c))                                                                     \
        return fail(error);                                                                        \
    return after(c, call_expression)

int f_fstat(int fd, struct stat *st)
{
    LOOK("fstat", "", libc.fstat(fd, st));
}

int f_fstatat(int folder, const char *path, struct stat *st, int flags)
{
    LOOK("fstatat", path, libc.fstatat(folder, path, st, flags));
}

int f_stat(const char *path, struct stat *st)
{
    LOOK("stat", path, libc.stat(path, st));
}

#ifdef STATX_ATTR_APPEND
int f_statx(int folder, const char *path, int flags, unsigned mask, struct statx *st)
{
    LOOK("statx", path, libc.statx(folder, path, flags, mask, st));
}
#endif

int f_statfs(const char *path, struct statfs *fs)
{
    LOOK("statfs", path, libc.statfs(path, fs));
}

int f_fstatfs(int fd, struct statfs *fs)
{
    LOOK("fstatfs", "", libc.fstatfs(fd, fs));
}

long f_fpathconf(int fd, int name)
{
    LOOK("fpathconf", "", libc.fpathconf(fd, name));
}

int f_faccessat(int folder, const char *path, int mode, int flags)
{
    LOOK("faccessat", path, libc.faccessat(folder, path, mode, flags));
}

ssize_t f_readlink(const char *path, char *to, size_t size)
{
    LOOK("readlink", path, libc.readlink(path, to, size));
}

ssize_t f_fgetxattr(int fd, const char *name, void *value, size_t size)
{
    LOOK("fgetxattr", name, libc.fgetxattr(fd, name, value, size));
}

ssize_t f_flistxattr(int fd, char *names, size_t size)
{
    LOOK("flistxattr", "", libc.flistxattr(fd, names, size));
}

// The calls that change the disk: numbered by the sweep too.
#define CHANGE(entry_name, name_argument, what_text, errors_list, call_expression)                 \
    call c{entry_name, name_argument};                                                             \
    c.what = what_text;                                                                            \
    c.sweep_errors = errors_list;                                                                  \
    if (int error = before(c))                                                                     \
        return fail(error);                                                                        \
    return after(c, call_expression)

int f_linkat(int from_folder, const char *from, int to_folder, const char *to, int flags)
{
    CHANGE("linkat", to, std::string(from) + " " + to, eio_enospc,
           result_logged(libc.linkat(from_folder, from, to_folder, to, flags)));
}

int f_renameat(int from_folder, const char *from, int to_folder, const char *to)
{
    CHANGE("renameat", to, std::string(from) + " " + to, eio_enospc,
           result_logged(libc.renameat(from_folder, from, to_folder, to)));
}

int f_unlinkat(int folder, const char *path, int flags)
{
    CHANGE("unlinkat", path, path, eio, libc.unlinkat(folder, path, flags));
}

int f_unlink(const char *path)
{
    CHANGE("unlink", path, path, eio, libc.unlink(path));
}

ssize_t f_read(int fd, void *buffer, size_t size)
{
    call c{"read"};
    action_kind kind = FAIL;
    if (int error = before(c, &kind))
        return fail(error);
    return after(c, kind == EMPTY ? 0 : libc.read(fd, buffer, size));
}

ssize_t f_pread(int fd, void *buffer, size_t size, off_t offset)
{
    call c{"pread"};
    action_kind kind = FAIL;
    if (int error = before(c, &kind))
        return fail(error);
    return after(c, kind == EMPTY ? 0 : libc.pread(fd, buffer, size, offset));
}

// Half of size, at least a byte, where a SHORT rule takes the write.
size_t written_size(action_kind kind, size_t size)
{
    return kind == SHORT && size >= 2 ? size / 2 : size;
}

ssize_t f_write(int fd, const void *buffer, size_t size)
{
    call c{"write"};
    c.what = fd_text(fd);
    c.sweep_errors = eio_enospc_eintr;
    action_kind kind = FAIL;
    if (int error = before(c, &kind))
        return fail(error);
    return after(c, libc.write(fd, buffer, written_size(kind, size)));
}

ssize_t f_pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
    call c{"pwrite"};
    c.what = fd_text(fd);
    c.sweep_errors = eio_enospc_eintr;
    action_kind kind = FAIL;
    if (int error = before(c, &kind))
        return fail(error);
    return after(c, libc.pwrite(fd, buffer, written_size(kind, size), offset));
}

int f_ftruncate(int fd, off_t length)
{
    CHANGE("ftruncate", "", fd_text(fd), eio_eintr, libc.ftruncate(fd, length));
}

int f_fallocate(int fd, int mode, off_t offset, off_t length)
{
    CHANGE("fallocate", "", fd_text(fd), eio_enospc_eintr,
           libc.fallocate(fd, mode, offset, length));
}

int f_fsync(int fd)
{
    CHANGE("fsync", "", fd_text(fd), eio_enospc, libc.fsync(fd));
}

int f_fchown(int fd, uid_t owner, gid_t group)
{
    CHANGE("fchown", "", fd_text(fd), eio, libc.fchown(fd, owner, group));
}

int f_fchmod(int fd, mode_t mode)
{
    CHANGE("fchmod", "", fd_text(fd), eio, libc.fchmod(fd, mode));
}

int f_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    CHANGE("fsetxattr", name, fd_text(fd), eio_enospc,
           libc.fsetxattr(fd, name, value, size, flags));
}

int f_fremovexattr(int fd, const char *name)
{
    LOOK("fremovexattr", name, libc.fremovexattr(fd, name));
}

// The ioctl's name argument is its request's name.
const char *request_name(unsigned long request)
{
    switch (request) {
    case FS_IOC_GETFLAGS:
        return "FS_IOC_GETFLAGS";
    case FS_IOC_SETFLAGS:
        return "FS_IOC_SETFLAGS";
    case FS_IOC_FSGETXATTR:
        return "FS_IOC_FSGETXATTR";
    case FS_IOC_FSSETXATTR:
        return "FS_IOC_FSSETXATTR";
    case FS_IOC_FIEMAP:
        return "FS_IOC_FIEMAP";
    case FICLONERANGE:
        return "FICLONERANGE";
    default:
        return "other";
    }
}

int f_ioctl(int fd, unsigned long request, void *argument)
{
    LOOK("ioctl", request_name(request), libc.ioctl(fd, request, argument));
}

// Whether SIGTERM, one of the clean-up signals, is blocked now.
bool cleanup_held()
{
    sigset_t now;
    return libc.sigprocmask(SIG_BLOCK, nullptr, &now) == 0 && sigismember(&now, SIGTERM) == 1;
}

bool no_memory = false;  // a new=ENOMEM rule is in force

int f_sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    call c{"sigprocmask"};
    if (int error = before(c))
        return fail(error);
    int result = libc.sigprocmask(how, set, old);
    if (no_memory && set != nullptr && how != SIG_UNBLOCK && sigismember(set, SIGTERM) == 1 &&
        cleanup_held()) {
        for (const rule &r : rules)
            if (r.kind == NO_MEMORY)
                fired(r);
    }
    return after(c, result);
}

// In the order of the table's entries.
// clang-format off
const system_calls faulted = {
    f_open,
    f_openat,
    f_mkostemp,
    f_dup,
    f_close,
    f_fclose,
    f_fstat,
    f_fstatat,
    f_stat,
#ifdef STATX_ATTR_APPEND
    f_statx,
#endif
    f_statfs,
    f_fstatfs,
    f_fpathconf,
    f_faccessat,
    f_readlink,
    f_linkat,
    f_renameat,
    f_unlinkat,
    f_unlink,
    f_read,
    f_write,
    f_pread,
    f_pwrite,
    f_ftruncate,
    f_fallocate,
    f_fsync,
    f_fchown,
    f_fchmod,
    f_flistxattr,
    f_fgetxattr,
    f_fsetxattr,
    f_fremovexattr,
    f_ioctl,
    f_sigprocmask,
};
// clang-format on

// In force from the start where the environment names rules, logs or the
// sweep (torvik_faults; a unit test run with TORVIK_FAULTS).
const bool installed = [] {
    fault_log = descriptor_from("TORVIK_FAULT_LOG");
    call_log = descriptor_from("TORVIK_CALL_LOG");
    read_sweep();
    const char *from_environment = getenv("TORVIK_FAULTS");
    if (!set_faults(from_environment != nullptr ? from_environment : "")) {
        fprintf(stderr, "TORVIK_FAULTS: a rule that cannot be read: %s\n", from_environment);
        _exit(125);
    }
    return true;
}();

}  // namespace

bool set_faults(const std::string &text)
{
    rules.clear();
    fired_rules.clear();
    no_memory = false;
    for (long &n : calls_of)
        n = 0;
    sys = faulted;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('+', at);
        if (end == std::string::npos)
            end = text.size();
        rule r;
        if (!read_rule(text.substr(at, end - at), &r)) {
            rules.clear();
            return false;
        }
        no_memory = no_memory || r.kind == NO_MEMORY;
        rules.push_back(r);
        at = end + 1;
    }
    return true;
}

std::string faults_fired()
{
    return fired_rules.empty() ? "" : fired_rules.substr(0, fired_rules.size() - 1);
}

// The C++ allocation functions that may throw or return null, replaced as
// a program may replace them: each makes the next definition's allocation
// (the C++ library's, or that of a tool such as valgrind or a sanitizer),
// so that the C++ library's delete frees what they return, and fails
// instead where new=ENOMEM says.
template <typename F> F next_definition(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The mangled names, by the type that size_t is.
const bool size_is_long = std::is_same<size_t, unsigned long>::value;

void *operator new(size_t size)
{
    if (no_memory && in_module == 0 && cleanup_held())
        throw std::bad_alloc();
    static const auto next = next_definition<void *(*)(size_t)>(size_is_long ? "_Znwm" : "_Znwj");
    if (next == nullptr)
        throw std::bad_alloc();
    return next(size);
}

void *operator new(size_t size, const std::nothrow_t &tag) noexcept
{
    if (no_memory && in_module == 0 && cleanup_held())
        return nullptr;
    static const auto next = next_definition<void *(*)(size_t, const std::nothrow_t &)>(
        size_is_long ? "_ZnwmRKSt9nothrow_t" : "_ZnwjRKSt9nothrow_t");
    return next != nullptr ? next(size, tag) : nullptr;
}
