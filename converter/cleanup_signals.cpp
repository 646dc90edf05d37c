// The clean-up signals: while a named temporary exists, every signal whose
// default action ends the process removes it first, then ends the process
// as the signal would. See cleanup_signals.h.
#include "cleanup_signals.h"

#include "saved_errno.h"
#include "system_calls.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// While a named temporary exists, every signal whose default action ends the
// process removes it before the process ends as the signal would. The
// handler touches only what it may: the folder's descriptor and the name in
// static storage, unlinkat, sigaction and raise.
static volatile sig_atomic_t armed;
static int armed_folder = -1;
static char armed_name[16];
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
const sigset_t &cleanup_signals()
{
    static const sigset_t set = make_cleanup_set();
    return set;
}

static void remove_temporary(int sig)
{
    if (armed)
        sys.unlinkat(armed_folder, armed_name, 0);
    armed = 0;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);  // delivered as the handler returns: the default action, as if never caught
}


void signals_held::hold()
{
    // Blocking signals fails only for a bad set or how, never here.
    holding = holding || sys.sigprocmask(SIG_BLOCK, &cleanup_signals(), &previous) == 0;
}

signals_held::~signals_held()
{
    saved_errno kept;
    if (holding)
        (void)sys.sigprocmask(SIG_SETMASK, &previous, nullptr);  // as above
}

void arm_cleanup(int folder, const char *name)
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
void disarm_cleanup()
{
    armed = 0;
    for (int sig = 0; sig < NSIG; sig++) {
        if (handled[sig])
            sigaction(sig, &saved_actions[sig], nullptr);
        handled[sig] = false;
    }
}
