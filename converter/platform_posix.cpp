#include "platform.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const path_separators = "/";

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

int is_same_file(const char *name, const file_identity &id)
{
    struct stat st;
    if (stat(name, &st) != 0)
        return 0;
    file_identity other;
    set_identity(st, &other);
    return other.volume == id.volume && other.file == id.file;
}

int is_console(FILE *stream)
{
    return isatty(fileno(stream));
}

void prepare_console(FILE *stream)
{
    if (is_console(stream))
        setvbuf(stream, nullptr, _IONBF, 0);
}
