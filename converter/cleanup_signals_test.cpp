#include "cleanup_signals.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Whether raising sig ends a child that leaves it to its default action
// (not so for the signals that an emulator such as qemu-user keeps).
bool ends_a_child(int sig)
{
    return in_child([sig] {
               struct rlimit no_core = {0, 0};
               setrlimit(RLIMIT_CORE, &no_core);
               signal(sig, SIG_DFL);
               raise(sig);
               return std::string("not ended");
           }) == "ended by signal " + std::to_string(sig);
}

// Makes the file name in the folder fd, as a named temporary is made.
bool make_file(int folder, const char *name)
{
    int fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
}

// Every signal whose default action ends the process, raised while a name
// is armed: the process ends by it and the name is gone; an ignored signal
// stays ignored. A handler of the program's own comes back once the name
// is disarmed, and one outside the clean-up's signals is never touched.
TEST(CleanupSignals, EverySignalThatEndsTheProcessLeavesNothing)
{
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT,
                                SIGBUS,  SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE,
                                SIGALRM, SIGTERM,   SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                                SIGSYS,  SIGSTKFLT, SIGIO,   SIGPWR};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        signals.push_back(sig);
    for (int sig : signals)
        EXPECT_EQ(1, sigismember(&cleanup_signals(), sig)) << strsignal(sig);
    for (int sig : {SIGCHLD, SIGWINCH, SIGURG, SIGCONT})
        EXPECT_EQ(0, sigismember(&cleanup_signals(), sig)) << strsignal(sig);

    scoped_temp_dir dir;
    int folder = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct sigaction own = {}, seen = {}, before_usr1, before_winch;
    own.sa_handler = [](int) {};
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &own, &before_usr1));
    ASSERT_EQ(0, sigaction(SIGWINCH, &own, &before_winch));
    // Armed and disarmed again and again, as run after run of a program.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(make_file(folder, ".torvik-abc123"));
        signals_held held;
        arm_cleanup(folder, ".torvik-abc123");
        ASSERT_EQ(0, sigaction(SIGUSR1, nullptr, &seen));
        EXPECT_NE(own.sa_handler, seen.sa_handler) << "armed, the clean-up handles it";
        ASSERT_EQ(0, unlinkat(folder, ".torvik-abc123", 0));
        disarm_cleanup();
    }
    ASSERT_EQ(0, sigaction(SIGUSR1, &before_usr1, &seen));
    EXPECT_EQ(own.sa_handler, seen.sa_handler);
    ASSERT_EQ(0, sigaction(SIGWINCH, &before_winch, &seen));
    EXPECT_EQ(own.sa_handler, seen.sa_handler);

    std::string undeliverable;
    for (int sig : signals) {
        if (!ends_a_child(sig)) {
            undeliverable += " " + std::string(strsignal(sig)) + ";";
            continue;
        }
        for (bool ignored : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (ignored ? ", ignored" : ""));
            const std::string said = in_child([&] {
                struct rlimit no_core = {0, 0};
                setrlimit(RLIMIT_CORE, &no_core);
                if (ignored)
                    signal(sig, SIG_IGN);
                if (!make_file(folder, ".torvik-abc123"))
                    return std::string("not made");
                {
                    signals_held held;
                    arm_cleanup(folder, ".torvik-abc123");
                }
                raise(sig);
                signals_held held;
                (void)unlinkat(folder, ".torvik-abc123", 0);
                disarm_cleanup();
                return std::string(ignored ? "went on" : "went on after the signal");
            });
            EXPECT_EQ(ignored ? "went on" : "ended by signal " + std::to_string(sig), said);
            EXPECT_EQ(std::vector<std::string>{}, entries(dir.path));
        }
    }
    close(folder);
    if (!undeliverable.empty())
        GTEST_SKIP() << "signals that end no process here (an emulator keeps them for itself), "
                        "not tried:"
                     << undeliverable;
}

// A clean-up signal that comes while they are held takes effect only once
// they are released, with errno as it was; hold() on a held span changes
// nothing, and a span made not holding holds from hold() on.
TEST(CleanupSignals, AHeldSignalWaitsForTheEndOfTheSpan)
{
    const std::string said = in_child([] {
        static volatile sig_atomic_t caught = 0;
        struct sigaction count = {};
        count.sa_handler = [](int) { caught = caught + 1; };
        sigemptyset(&count.sa_mask);
        sigaction(SIGTERM, &count, nullptr);
        {
            signals_held later(false);
            raise(SIGTERM);
            if (caught != 1)
                return std::string("a span made not holding held the signal");
            later.hold();
            later.hold();
            raise(SIGTERM);
            if (caught != 1)
                return std::string("taken while held");
            errno = EXDEV;
        }
        if (caught != 2)
            return std::string("not taken at the end of the span");
        if (errno != EXDEV)
            return std::string("errno changed at the end of the span: ") + strerror(errno);
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        return std::string(sigismember(&now, SIGTERM) == 1 ? "still blocked" : "");
    });
    EXPECT_EQ("", said);
}

}  // namespace
