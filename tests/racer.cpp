// Another local user racing a run of torvik in a folder they share, as the
// end-to-end tests run it (as that user), in one of two ways:
//
//   racer make file|fifo|link NAME [TARGET]
//       Once the folder of NAME is opened (torvik opens it to write a new
//       output there), makes NAME: an empty file of mode 0666, which it
//       keeps open; a FIFO of mode 0666, with no reader (an open for writing
//       waits for one); or a symbolic link to TARGET. Prints "made" or "not
//       made: " and why.
//   racer open-all FOLDER
//       Opens every name made in FOLDER (made or renamed there) as soon as
//       it appears, for reading and writing where it may, else for one of
//       them, and keeps what it opened.
//
// Each prints "ready" once it watches, and ends when its standard input
// ends (the test closes it once torvik has ended), saying what it got: a
// line "NAME read N" (N bytes read through what it kept open) or "NAME
// wrote" (opened for writing) for each file it holds, or "NAME refused: "
// and why for each it could not open.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct held {
    std::string name;
    int fd = -1;
    bool writes = false;
};

std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Everything fd gives from its start.
size_t bytes_read(int fd)
{
    size_t total = 0;
    char buffer[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0)
            return total;
        total += (size_t)n;
        at += n;
    }
}

// Waits for the next inotify events on watch, or for standard input to end
// (then returns false).
bool next_events(int watch, std::string *events)
{
    struct pollfd fds[2] = {{watch, POLLIN, 0}, {0, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    if ((fds[0].revents & POLLIN) == 0)
        return false;
    alignas(struct inotify_event) char buffer[8192];
    ssize_t n = read(watch, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    events->assign(buffer, (size_t)n);
    return true;
}

void wait_for_end()
{
    char c;
    while (read(0, &c, 1) > 0) {
    }
}

void report(const std::vector<held> &kept)
{
    for (const held &h : kept) {
        if (h.fd < 0)
            continue;
        printf("%s read %zu\n", h.name.c_str(), bytes_read(h.fd));
        if (h.writes)
            printf("%s wrote\n", h.name.c_str());
    }
}

int make(const std::string &kind, const std::string &name, const std::string &target)
{
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder_of(name).c_str(), IN_OPEN) < 0) {
        perror("inotify");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::vector<held> kept;
    std::string events;
    if (!next_events(watch, &events))
        return 1;
    int made = -1;
    if (kind == "file") {
        made = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (made >= 0)
            fchmod(made, 0666);
        kept.push_back({name, made, made >= 0});
    } else if (kind == "fifo") {
        made = mkfifo(name.c_str(), 0666);
        if (made == 0)
            made = chmod(name.c_str(), 0666);
    } else {
        made = symlink(target.c_str(), name.c_str());
    }
    if (made < 0)
        printf("not made: %s\n", strerror(errno));
    else
        printf("made\n");
    fflush(stdout);
    wait_for_end();
    report(kept);
    return 0;
}

int open_all(const std::string &folder)
{
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        perror("inotify");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::vector<held> kept;
    std::vector<std::string> refused;
    for (std::string events; next_events(watch, &events);) {
        for (size_t at = 0; at + sizeof(struct inotify_event) <= events.size();) {
            struct inotify_event event;
            memcpy(&event, &events[at], sizeof event);
            std::string name = event.len > 0 ? std::string(&events[at + sizeof event]).c_str() : "";
            at += sizeof event + event.len;
            if (name.empty() || (event.mask & IN_ISDIR) != 0)
                continue;
            const std::string path = folder + "/" + name;
            int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            bool writes = fd >= 0;
            if (fd < 0)
                fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0)
                writes = true;
            if (fd >= 0)
                kept.push_back({name, fd, writes});
            else
                refused.push_back(name + " refused: " + strerror(errno));
        }
    }
    report(kept);
    for (const std::string &r : refused)
        printf("%s\n", r.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc >= 4)
        return make(argv[2], argv[3], argc > 4 ? argv[4] : "");
    if (mode == "open-all" && argc == 3)
        return open_all(argv[2]);
    fprintf(stderr, "usage: racer make file|fifo|link NAME [TARGET] | racer open-all FOLDER\n");
    return 2;
}
