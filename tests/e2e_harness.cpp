// Starting torvik for the end-to-end tests; see e2e_harness.h.
#include "e2e_harness.h"
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Makes every open that asks for an unnamed temporary (O_TMPFILE) fail with
// EOPNOTSUPP from now on, in this process and what it runs. Returns false
// where the system refuses the filter.
bool refuse_tmpfile()
{
#ifdef __NR_open
    const unsigned plain_open = __NR_open;
#else
    const unsigned plain_open = __NR_openat;  // no open(2) here: openat alone
#endif
    // The flags' low 32 bits: args[2] of openat, args[1] of open.
    const unsigned low = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
    // Jump operands count the instructions to skip. A call to openat skips one and loads args[2],
    // then jumps over the args[1] load; plain open goes straight to the args[1] load; any other
    // call skips six, to the final ALLOW. O_TMPFILE holds more than one bit, O_DIRECTORY among
    // them, so the masked flags are compared with the whole value: an ordinary open of a directory
    // still passes. Adding or removing an instruction means recounting these offsets.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, plain_open, 2, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2]) + low),
        BPF_STMT(BPF_JMP | BPF_JA, 1),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1]) + low),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_TMPFILE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process, which this
    // may be by now if it has become nobody.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

const char *wrapper()
{
    const char *w = getenv("TORVIK_WRAPPER");
    // A variable set to the empty string counts as unset, so callers need only test for null.
    return w != nullptr && *w != '\0' ? w : nullptr;
}

const char *emulator()
{
#ifdef TORVIK_EMULATOR
    return TORVIK_EMULATOR;
#else
    return nullptr;
#endif
}

bool slowed()
{
    return wrapper() != nullptr || emulator() != nullptr;
}

const std::string &wrapped_folder()
{
    // Removed with the copy as the test process exits (its children, which
    // end by exec or _exit, leave it alone).
    static const scoped_temp_dir dir;
    // The initializer runs once, at the first call, and later calls return the same path. The
    // modes let a run as nobody enter the folder and execute the copies.
    static const std::string &path = []() -> const std::string & {
        chmod(dir.path.c_str(), 0755);
        write_file(dir / "torvik", read_file(TORVIK_BINARY));
        chmod((dir / "torvik").c_str(), 0755);
        mkdir((dir / "faults").c_str(), 0755);
        write_file(dir / "faults/torvik", read_file(TORVIK_FAULTS_BINARY));
        chmod((dir / "faults/torvik").c_str(), 0755);
        return dir.path;
    }();
    return path;
}

bool can_refuse_tmpfile()
{
    return emulator() == nullptr;
}

bool can_limit_address_space()
{
#ifdef TORVIK_SANITIZED
    return false;
#else
    return !slowed();
#endif
}

// Ends a child that could not become torvik with the shell's status for a
// command that could not be run, saying on its standard error what failed
// and why: the test shows that stream when the run is not as it expects.
[[noreturn]] static void not_started(const char *what, int error)
{
    // Written straight to the descriptor, and ended with _exit, so that stdio buffers copied from
    // the test process at the fork are not flushed a second time.
    dprintf(2, "torvik not started: %s: %s\n", what, strerror(error));
    _exit(127);
}

void become_torvik(const std::vector<std::string> &args, const std::string &cwd,
                   const run_options &options)
{
    std::vector<std::string> words;
    if (emulator() != nullptr) {
        words = options.as_nobody && geteuid() == 0 ? emulator_for_nobody(emulator())
                                                    : words_of(emulator());
        // With -E a variable reaches only the emulated torvik, where putenv would also change the
        // emulator's own environment. The words end up as: emulator, -0 torvik, -E A=1, path of
        // the copy, args.
        words.insert(words.end(), {"-0", "torvik"});
        for (const std::string &e : options.env)
            words.insert(words.end(), {"-E", e});
        words.push_back(wrapped_folder() + (options.faults ? "/faults/torvik" : "/torvik"));
    } else {
        if (wrapper() != nullptr)
            words = words_of(wrapper());
        words.push_back("torvik");
        // putenv keeps the pointer instead of copying the text. That holds here because options
        // outlives this function, which ends only in an exec or _exit.
        for (const std::string &e : options.env)
            putenv(const_cast<char *>(e.c_str()));
    }
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, so words must not change from here on.
    std::vector<const char *> argv;
    for (const std::string &w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);

    // Opened and entered before giving up root, so that the folders above
    // them need not be open to nobody.
    int binary = open(options.faults ? TORVIK_FAULTS_BINARY : TORVIK_BINARY, O_RDONLY | O_CLOEXEC);
    if (binary < 0 || chdir(cwd.c_str()) != 0)
        not_started("cannot open torvik or enter its folder", errno);
    // Fully: no supplementary group of root's stays.
    if (options.as_nobody && geteuid() == 0 &&
        (setgroups(options.groups.size(), options.groups.data()) != 0 || setgid(65534) != 0 ||
         setuid(65534) != 0))
        not_started("cannot become nobody", errno);
    // No core file in the folder from a signal that dumps one.
    struct rlimit no_core = {0, 0};
    // Lowering a limit needs no privilege, so this and the limits below work after root has been
    // given up; they carry over through the exec.
    if (setrlimit(RLIMIT_CORE, &no_core) != 0)
        not_started("cannot refuse core files", errno);
    // This also covers standard output and error where they are regular files, as in run_torvik.
    if (options.file_size_limit != 0) {
        struct rlimit limit = {options.file_size_limit, options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            not_started("cannot limit the file size", errno);
    }
    if (options.address_limit != 0) {
        struct rlimit limit = {options.address_limit, options.address_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            not_started("cannot limit the address space", errno);
    }
    // Descriptors already open stay open whatever the limit, so binary can still be executed
    // below.
    if (options.descriptor_limit != 0) {
        struct rlimit limit = {options.descriptor_limit, options.descriptor_limit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            not_started("cannot limit the descriptors", errno);
    }
    if (options.no_tmpfile && !refuse_tmpfile())
        not_started("cannot refuse unnamed temporaries", errno);
    if (slowed()) {
        // Putting the folder first makes the wrapper's search for torvik find the copy: with
        // PATH=/usr/bin and faults set, it becomes the folder's path, then /faults:/usr/bin. The
        // emulator has the full path among its words instead.
        if (wrapper() != nullptr)
            setenv("PATH",
                   (wrapped_folder() + (options.faults ? "/faults:" : ":") + getenv("PATH")).c_str(),
                   1);
        execvp(argv[0], const_cast<char *const *>(argv.data()));
    } else {
        // Runs the file opened above by its descriptor, so nobody needs no access to the folders
        // leading to it. environ includes what putenv added.
        fexecve(binary, const_cast<char *const *>(argv.data()), environ);
    }
    not_started("cannot run torvik", errno);
}

pid_t start_torvik(const std::vector<std::string> &args, const std::string &cwd,
                   const run_options &options, int out, int err)
{
    if (slowed())
        wrapped_folder();  // made before the fork, so that it is made once
    if (emulator() != nullptr && options.as_nobody && geteuid() == 0)
        emulator_for_nobody(emulator());  // the same
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Never returns, so only the parent reaches the return below.
        become_torvik(args, cwd, options);
    }
    return pid;
}

void wait_for(pid_t pid, run_result *r)
{
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(slowed() ? 120 : 30);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // After the kill, the second waitpid reaps the child. r is left untouched, so a
            // timeout shows as status -1 with signal 0, unlike a death by another signal, which
            // sets signal.
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus))
        r->status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        r->signal = WTERMSIG(wstatus);
}

run_result run_torvik_during(const std::vector<std::string> &args, const std::string &cwd,
                             const run_options &options, const std::string &text,
                             const std::function<void(pid_t)> &during)
{
    FILE *out = tmpfile();
    int err[2];
    if (pipe(err) != 0)
        return {};
    pid_t pid = start_torvik(args, cwd, options, fileno(out), err[1]);
    // While the parent kept its own write end open, the read loop below would never see the end of
    // the stream.
    close(err[1]);
    run_result r;
    char buffer[4096];
    bool done = false;
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
        r.err.append(buffer, (size_t)n);
        // Searches all that has arrived so far, so a text split between two reads ("rea", then
        // "dy") is still found.
        if (!done && r.err.find(text) != std::string::npos) {
            // Nothing is read from the pipe while this runs, so during must not wait for torvik to
            // write more than the pipe can hold.
            during(pid);
            done = true;
        }
    }
    close(err[0]);
    wait_for(pid, &r);
    r.out = read_stream(out);
    return r;
}

run_result interrupt_torvik(const std::vector<std::string> &args, const std::string &cwd,
                            const run_options &options, const std::string &text, int sig)
{
    return run_torvik_during(args, cwd, options, text, [=](pid_t pid) {
        // After the exec this pid is the wrapper or emulator itself when there is one, and it
        // receives the signal.
        if (sig != 0)
            kill(pid, sig);
    });
}

run_result console_torvik(const std::vector<std::string> &args, const std::string &cwd,
                          console_streams streams)
{
    run_result r;
    int master, terminal;
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0)
        return r;
    FILE *file = tmpfile();
    struct termios raw;
    tcgetattr(terminal, &raw);
    // Set before the fork, so that no output passes through the default settings, which would turn
    // "\n" into "\r\n".
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    if (slowed())
        wrapped_folder();
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(streams == only_err_on_console ? fileno(file) : terminal, 1);
        dup2(streams == only_out_on_console ? fileno(file) : terminal, 2);
        become_torvik(args, cwd, {});
    }
    // The master reports the end only once no process holds the terminal side, so the parent must
    // drop its own.
    close(terminal);
    // With both streams on the console, all of it goes to out, and err comes from a file nothing
    // was written to.
    std::string &console = streams == only_err_on_console ? r.err : r.out;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)  // EIO once it has ended
        console.append(buffer, (size_t)n);
    close(master);
    // Waiting comes after the reading: a terminal buffers little, and torvik would block on a full
    // one.
    wait_for(pid, &r);
    (streams == only_err_on_console ? r.out : r.err) = read_stream(file);
    return r;
}

run_result run_torvik(const std::vector<std::string> &args, const std::string &cwd,
                      const run_options &options)
{
    // Files, unlike pipes, do not fill up and block the writer, so it is enough to wait first and
    // read both afterwards.
    FILE *out = tmpfile(), *err = tmpfile();
    pid_t pid = start_torvik(args, cwd, options, fileno(out), fileno(err));
    run_result r;
    wait_for(pid, &r);
    r.out = read_stream(out);
    r.err = read_stream(err);
    return r;
}
