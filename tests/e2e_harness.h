// How the end-to-end tests start torvik and watch it end: its standard
// streams into files, pipes or a pseudo-terminal, its privileges, limits and
// environment, and the folder a wrapper or an emulator runs a copy of it from.
#ifndef TORVIK_E2E_HARNESS_H
#define TORVIK_E2E_HARNESS_H

#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

struct run_result {
    int status = -1;  // exit status, or -1 if it did not exit normally in time
    int signal = 0;   // the signal that ended it, if one did
    std::string out, err;
};

// How the end-to-end runs start torvik: directly; through the command in
// TORVIK_WRAPPER (such as valgrind), which then finds a copy of torvik under
// that name in a folder that any user may read; or, for a build for another
// processor, through the emulator the build names (qemu-user, which is given
// the copy's path and told the argv[0] to show).
const char *wrapper();
const char *emulator();
// Whether torvik runs under a wrapper or an emulator.
bool slowed();
// The folder holding that copy of torvik (and in its folder faults, one of
// torvik_faults by the same name), made at the first call.
const std::string &wrapped_folder();

// Runs under an address-space limit cannot start under a sanitizer, valgrind
// or an emulator, which reserve far more address space than they use.
bool can_limit_address_space();

// Whether runs can be given no_tmpfile: not under an emulator, whose own
// calls the filter would judge.
bool can_refuse_tmpfile();

struct run_options {
    bool as_nobody = false;        // run as nobody when the tests run as root
    std::vector<gid_t> groups;     // nobody's supplementary groups there (none by default)
    // Every open that asks for an unnamed temporary (O_TMPFILE) refused with
    // EOPNOTSUPP by a seccomp filter, as on a file system without them (see
    // can_refuse_tmpfile).
    bool no_tmpfile = false;
    rlim_t address_limit = 0;      // bytes of address space, 0 for no limit
    rlim_t file_size_limit = 0;    // bytes a file may grow to, 0 for no limit
    rlim_t descriptor_limit = 0;   // descriptors it may have (ulimit -n), 0 for no limit
    std::vector<std::string> env;  // NAME=VALUE added to torvik's environment
    // Run torvik_faults, the test build that injects the faults its
    // environment names (tests/system_call_faults.h), in torvik's place.
    bool faults = false;
};

// In a child whose standard streams are set: becomes torvik with args in the
// folder cwd, as "torvik" in argv[0].
[[noreturn]] void become_torvik(const std::vector<std::string> &args, const std::string &cwd,
                                const run_options &options);

// Starts torvik with standard input from /dev/null and standard output and
// error on the given descriptors.
pid_t start_torvik(const std::vector<std::string> &args, const std::string &cwd,
                   const run_options &options, int out, int err);

// Waits for pid and fills in how it ended; gives up and kills it after 30
// seconds (120 when slowed).
void wait_for(pid_t pid, run_result *r);

// Runs torvik as run_torvik does but with standard error into a pipe, calls
// during with its process once that holds text, and returns what it printed
// and how it ended.
run_result run_torvik_during(const std::vector<std::string> &args, const std::string &cwd,
                             const run_options &options, const std::string &text,
                             const std::function<void(pid_t)> &during);

// The same, sending it sig (unless 0) once standard error holds text.
run_result interrupt_torvik(const std::vector<std::string> &args, const std::string &cwd,
                            const run_options &options, const std::string &text, int sig);

// Which of torvik's standard streams console_torvik puts on the console; the
// other one goes into a file.
enum console_streams { both_on_console, only_out_on_console, only_err_on_console };

// Runs torvik with standard output and error on a pseudo-terminal, as on a
// console, and returns in out all that the console received, byte for byte
// (the terminal is raw: no line ending is translated). With only one stream
// on the console, what the console received is returned as that stream's and
// the file as the other's.
run_result console_torvik(const std::vector<std::string> &args, const std::string &cwd,
                          console_streams streams = both_on_console);

// Runs torvik with args in the folder cwd and returns what it printed and
// how it ended.
run_result run_torvik(const std::vector<std::string> &args, const std::string &cwd,
                      const run_options &options = {});

#endif
