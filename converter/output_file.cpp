#include "output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// While a named temporary exists, these signals remove it before the process
// ends as the signal would. The handler touches only what it may: the name
// in a fixed buffer, unlink, sigaction and raise.
static const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int cleanup_count = sizeof cleanup_signals / sizeof cleanup_signals[0];
static char armed_name[PATH_MAX];
static volatile sig_atomic_t armed;
static struct sigaction saved_actions[cleanup_count];
static bool handled[cleanup_count];

static void remove_temporary(int sig)
{
    if (armed)
        unlink(armed_name);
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
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, previous);
}

static void restore_signal_mask(const sigset_t *previous)
{
    sigprocmask(SIG_SETMASK, previous, nullptr);
}

// Call with the signals blocked, name existing.
static void arm_cleanup(const std::string &name)
{
    memcpy(armed_name, name.c_str(), name.size() + 1);
    armed = 1;
    for (int i = 0; i < cleanup_count; i++) {
        struct sigaction action = {};
        action.sa_handler = remove_temporary;
        sigemptyset(&action.sa_mask);
        // A signal that the process was told to ignore stays ignored.
        handled[i] = sigaction(cleanup_signals[i], nullptr, &saved_actions[i]) == 0 &&
                     saved_actions[i].sa_handler != SIG_IGN &&
                     sigaction(cleanup_signals[i], &action, nullptr) == 0;
    }
}

// Call with the signals blocked, once the name is gone or is the output.
static void disarm_cleanup()
{
    armed = 0;
    for (int i = 0; i < cleanup_count; i++) {
        if (handled[i])
            sigaction(cleanup_signals[i], &saved_actions[i], nullptr);
        handled[i] = false;
    }
}

// Follows name's symbolic links to the path they end at, which need not
// exist (a dangling link ends at the file it names). Returns 1, or 0 with
// errno set on a loop, a link that cannot be read, or a path too long.
static int follow_links(const char *name, std::string *target)
{
    std::string path = name;
    for (int hops = 0;; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        if (hops == 40) {  // the kernel's own limit
            errno = ELOOP;
            return 0;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(path.c_str(), link, sizeof link);
        if (n < 0)
            return 0;
        if ((size_t)n == sizeof link) {
            errno = ENAMETOOLONG;
            return 0;
        }
        std::string to(link, (size_t)n);
        size_t slash = path.rfind('/');
        if (to[0] == '/' || slash == std::string::npos)
            path = to;
        else
            path = path.substr(0, slash + 1) + to;
    }
    *target = path;
    return 1;
}

static std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

static std::string proc_name(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// An unnamed temporary in folder that can later be given a name, or -1.
static int open_unnamed(const std::string &folder, mode_t mode)
{
#ifdef O_TMPFILE
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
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
    (void)folder;
    (void)mode;
    return -1;
#endif
}

// The mkstemp template of a temporary's name in folder: short, whatever the
// output's name, so that it fits wherever that does. Empty, with errno set,
// when the clean-up could not hold it.
static std::string temporary_template(const std::string &folder)
{
    std::string name = (folder == "/" ? "" : folder) + "/.torvik-XXXXXX";
    if (name.size() >= sizeof armed_name) {
        errno = ENAMETOOLONG;
        return "";
    }
    return name;
}

// A named temporary in folder, armed for clean-up, or -1.
static int open_named(const std::string &folder, output_file *out)
{
    std::string name = temporary_template(folder);
    if (name.empty())
        return -1;
    sigset_t previous;
    block_cleanup_signals(&previous);
    int fd = mkstemp(&name[0]);
    if (fd >= 0) {
        out->temp = name;
        arm_cleanup(name);
    }
    restore_signal_mask(&previous);
    return fd;
}

int open_output(const char *name, output_file *out)
{
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        out->file = fopen(name, "wb");
        out->kind = OUTPUT_DIRECT;
        return out->file != nullptr;
    }
    if (!follow_links(name, &out->target))
        return 0;

    mode_t mode;
    out->target_existed = stat(out->target.c_str(), &st) == 0;
    if (!out->target_existed && errno != ENOENT)
        return 0;  // a name too long, a file as a folder: no open could make it
    if (out->target_existed) {
        // Refuse what an open for writing would refuse, without truncating.
        int fd = open(out->target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        close(fd);
        mode = st.st_mode & 0777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }

    const std::string folder = folder_of(out->target);
    int fd = open_unnamed(folder, mode);
    out->kind = OUTPUT_UNNAMED;
    if (fd < 0) {
        fd = open_named(folder, out);
        out->kind = OUTPUT_NAMED;
    }
    if (fd < 0) {
        // No temporary can be made beside it: as a plain open would, write
        // an existing file in place, and make no new one.
        if (!out->target_existed)
            return 0;
        fd = open(out->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        out->kind = OUTPUT_IN_PLACE;
        if (fd < 0 || (out->file = fdopen(fd, "wb")) == nullptr) {
            int saved = errno;
            if (fd >= 0)
                close(fd);
            errno = saved;
            return 0;
        }
        return 1;
    }

    if (out->target_existed && (st.st_uid != geteuid() || st.st_gid != getegid())) {
        // Keep the replaced file's owner where we may; not being allowed to
        // is no reason to refuse the write.
        int kept = fchown(fd, st.st_uid, st.st_gid);
        (void)kept;
    }
    if (fchmod(fd, mode) != 0 || (out->file = fdopen(fd, "wb")) == nullptr) {
        int saved = errno;
        close(fd);
        abandon_output(out);
        errno = saved;
        return 0;
    }
    return 1;
}

// Copies the finished temporary into the existing target, which keeps its
// inode, owner and mode. Returns 1, or 0 after printing why.
static int copy_into_target(const output_file *out)
{
    int from = open(out->temp.c_str(), O_RDONLY | O_CLOEXEC);
    int to = from < 0 ? -1 : open(out->target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = to >= 0;
    char buffer[1 << 16];
    while (ok) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(to, buffer + done, (size_t)(n - done));
            ok = w > 0;
            done += w;
        }
    }
    ok = ok && fsync(to) == 0;
    if (!ok)
        perror("\nCannot write output file!");
    if (to >= 0 && close(to) != 0 && ok) {
        perror("\nCannot close output file!");
        ok = false;
    }
    if (from >= 0)
        close(from);
    return ok;
}

// Renames the named temporary over the target, or where that is refused,
// copies it into the existing target; the temporary is gone afterwards.
static int replace_target(output_file *out)
{
    sigset_t previous;
    block_cleanup_signals(&previous);
    int ok = rename(out->temp.c_str(), out->target.c_str()) == 0;
    int error = errno;
    if (ok) {
        out->temp.clear();
        disarm_cleanup();
    }
    restore_signal_mask(&previous);
    if (ok)
        return 1;
    if ((error == EPERM || error == EACCES) && out->target_existed) {
        ok = copy_into_target(out);
    } else {
        errno = error;
        perror("\nCannot replace output file!");
    }
    abandon_output(out);  // removes the temporary and disarms
    return ok;
}

// Gives the complete unnamed temporary fd a name beside the target, armed
// for clean-up, for as long as the rename takes. Returns 1, or 0 with errno
// set.
static int name_unnamed(output_file *out, int fd)
{
    const std::string name = temporary_template(folder_of(out->target));
    sigset_t previous;
    block_cleanup_signals(&previous);
    bool named = false;
    // mkstemp only finds a free name; the file linked in takes its place.
    for (int tries = 0; tries < 100 && !named && !name.empty(); tries++) {
        std::string candidate = name;
        int free_fd = mkstemp(&candidate[0]);
        if (free_fd < 0)
            break;
        close(free_fd);
        unlink(candidate.c_str());
        if (linkat(AT_FDCWD, proc_name(fd).c_str(), AT_FDCWD, candidate.c_str(),
                   AT_SYMLINK_FOLLOW) == 0) {
            out->temp = candidate;
            arm_cleanup(candidate);
            named = true;
        } else if (errno != EEXIST) {
            break;
        }
    }
    int error = errno;
    restore_signal_mask(&previous);
    errno = error;
    return named;
}

int commit_output(output_file *out)
{
    FILE *file = out->file;
    out->file = nullptr;
    bool regular = out->kind != OUTPUT_DIRECT;
    if (fflush(file) != 0 || ferror(file) || (regular && fsync(fileno(file)) != 0)) {
        perror("\nCannot write output file!");
        fclose(file);
        abandon_output(out);
        return 0;
    }
    if (out->kind == OUTPUT_UNNAMED && !name_unnamed(out, fileno(file))) {
        perror("\nCannot write output file!");
        fclose(file);
        return 0;
    }
    if (fclose(file) != 0) {
        perror("\nCannot close output file!");
        abandon_output(out);
        return 0;
    }
    if (out->kind == OUTPUT_UNNAMED || out->kind == OUTPUT_NAMED) {
        if (!replace_target(out))
            return 0;
    }
    out->kind = OUTPUT_NONE;
    return 1;
}

void abandon_output(output_file *out)
{
    if (out->file != nullptr)
        fclose(out->file);
    out->file = nullptr;
    if (!out->temp.empty()) {
        sigset_t previous;
        block_cleanup_signals(&previous);
        unlink(out->temp.c_str());
        disarm_cleanup();
        restore_signal_mask(&previous);
        out->temp.clear();
    }
    out->kind = OUTPUT_NONE;
}

output_file::~output_file()
{
    abandon_output(this);
}
