/*
 * Fills closed standard descriptors, opens and identifies the input, and adjusts console buffering
 * through POSIX calls. open_standard_streams has to run before other opens, since it relies on
 * each new descriptor being the lowest free one. open_input checks the descriptor it has opened,
 * not the name, so the identity it hands out is that of the stream; is_same_file later compares a
 * name with that identity.
 */
#include "platform.h"

#include "system_calls.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

const char *const path_separators = "/";

// Whether fd is the null device: a character device, on Linux the one
// with major number 1 and minor 3.
static bool is_null_device(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
#ifdef __linux__
    return major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
#else
    struct stat null;
    return stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev;
#endif
}

// Opens fd, which is closed and the lowest free descriptor, on the null
// device, else on the root folder as a path. Returns 1 if it is open then.
static int open_standard_stream(int fd)
{
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == fd && is_null_device(fd))
        return 1;
    // Frees fd again, so that the open of the root folder below can land on it.
    if (opened >= 0)
        close(opened);
#ifdef O_PATH
    opened = open("/", O_PATH | O_DIRECTORY);
#else
    opened = open("/", O_RDONLY | O_DIRECTORY);
#endif
    if (opened == fd)
        return 1;
    if (opened >= 0)
        close(opened);
    return 0;
}

int open_standard_streams()
{
    // Ascending order makes each closed fd the lowest free one when its turn comes: with 0 and 2
    // closed, 0 is filled first, 1 is skipped, and the next open returns 2.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && !open_standard_stream(fd))
            return 0;
    }
    return 1;
}

static void set_identity(const struct stat &st, file_identity *id)
{
    id->volume = (uint64_t)st.st_dev;
    id->file = (uint64_t)st.st_ino;
}

FILE *open_input(const char *name, file_identity *id)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "\nCannot open input file %s\n", name);
        return nullptr;
    }
    struct stat st;
    const char *refusal = nullptr;
    if (fstat(fd, &st) != 0)
        refusal = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        refusal = "it is a directory";
    else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        refusal = "it is not a regular file";
    if (refusal != nullptr) {
        fprintf(stderr, "\nERROR : Cannot measure input file %s: %s\n", name, refusal);
        close(fd);
        return nullptr;
    }
    set_identity(st, id);
    // O_NONBLOCK was needed only for the open; it is cleared, with the other flags kept, before
    // the stream is made.
    int flags = fcntl(fd, F_GETFL);
    FILE *in = nullptr;
    if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1)
        in = fdopen(fd, "rb");
    if (in == nullptr) {
        close(fd);
        fprintf(stderr, "\nCannot open input file %s\n", name);
    }
    return in;
}

int close_input(FILE *in)
{
    return sys.fclose(in);
}

int is_same_file(const char *name, const file_identity &id)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return 0;
    file_identity other;
    set_identity(st, &other);
    // Inode numbers are unique only within one device, so both parts must match.
    return other.volume == id.volume && other.file == id.file;
}

int is_console(FILE *stream)
{
    return isatty(fileno(stream));
}

void prepare_console(FILE *stream)
{
    // setvbuf must come before any other operation on the stream, so call this before printing to
    // it.
    if (is_console(stream))
        setvbuf(stream, nullptr, _IONBF, 0);
}
