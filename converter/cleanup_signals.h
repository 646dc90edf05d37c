// The clean-up signals of the POSIX output layer: every signal whose default
// action ends the process (with or without a core dump), which removes the
// one named temporary that is armed before the process ends as the signal
// would. Internal to the output layer (output_file.h).
#ifndef TORVIK_CLEANUP_SIGNALS_H
#define TORVIK_CLEANUP_SIGNALS_H

#include <csignal>

// The signals that end a process by default, made once.
const sigset_t &cleanup_signals();

// Holds the clean-up signals back for as long as it lives, from its making
// or from hold(): one that arrives meanwhile takes effect at the end, with
// errno kept. Every span that makes, names or removes a temporary, or
// overwrites the output, is one; nothing in one allocates.
struct signals_held {
    sigset_t previous;
    bool holding = false;
    explicit signals_held(bool now = true)
    {
        if (now)
            hold();
    }
    void hold();  // from now on, unless already
    ~signals_held();
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;
};

// Arms the clean-up for name (at most 15 characters) in folder: from now on
// each clean-up signal that is not ignored removes it, then ends the
// process. Call with the signals held, the name existing in folder.
void arm_cleanup(int folder, const char *name);

// Puts back the actions arm_cleanup replaced. Call with the signals held,
// once the name is gone or is the output.
void disarm_cleanup();

#endif
