// errno kept across the calls that clean up after a failure.
#ifndef TORVIK_SAVED_ERRNO_H
#define TORVIK_SAVED_ERRNO_H

#include <cerrno>

// Puts errno back as it was when this was made, as it goes out of scope.
struct saved_errno {
    int value = errno;
    ~saved_errno() { errno = value; }
};

#endif
