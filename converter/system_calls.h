// The system calls of the POSIX output layer (and the input's close), made
// through one table of function pointers that points at the C library, so
// that a test build may override an entry by its name to make a call fail,
// or the process end, at a chosen moment (tests/system_call_faults.cpp);
// the program itself never changes it. Internal to the POSIX layer.
//
// Each entry has the C library's function's name and arguments, but for
// those that take a variable argument (open, openat, ioctl), which take
// theirs as a fixed one here. The stream that the PNG writer writes into
// makes its writes and its close through the table too (output_file_posix.cpp).
#ifndef TORVIK_SYSTEM_CALLS_H
#define TORVIK_SYSTEM_CALLS_H

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

struct system_calls {
    // Files and folders: opening, status, names.
    int (*open)(const char *path, int flags, mode_t mode);
    int (*openat)(int folder, const char *path, int flags, mode_t mode);
    int (*mkostemp)(char *path, int flags);
    int (*dup)(int fd);
    int (*close)(int fd);
    int (*fclose)(FILE *stream);
    int (*fstat)(int fd, struct stat *st);
    int (*fstatat)(int folder, const char *path, struct stat *st, int flags);
    int (*stat)(const char *path, struct stat *st);
#ifdef STATX_ATTR_APPEND
    int (*statx)(int folder, const char *path, int flags, unsigned mask, struct statx *st);
#endif
    int (*statfs)(const char *path, struct statfs *fs);
    int (*fstatfs)(int fd, struct statfs *fs);
    long (*fpathconf)(int fd, int name);
    int (*faccessat)(int folder, const char *path, int mode, int flags);
    ssize_t (*readlink)(const char *path, char *to, size_t size);
    int (*linkat)(int from_folder, const char *from, int to_folder, const char *to, int flags);
    int (*renameat)(int from_folder, const char *from, int to_folder, const char *to);
    int (*unlinkat)(int folder, const char *path, int flags);
    int (*unlink)(const char *path);
    // Bytes: reading, writing, room, syncing.
    ssize_t (*read)(int fd, void *buffer, size_t size);
    ssize_t (*write)(int fd, const void *buffer, size_t size);
    ssize_t (*pread)(int fd, void *buffer, size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void *buffer, size_t size, off_t offset);
    int (*ftruncate)(int fd, off_t length);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    int (*fsync)(int fd);
    // Owner, mode, attributes, inode flags, clones, maps.
    int (*fchown)(int fd, uid_t owner, gid_t group);
    int (*fchmod)(int fd, mode_t mode);
    ssize_t (*flistxattr)(int fd, char *names, size_t size);
    ssize_t (*fgetxattr)(int fd, const char *name, void *value, size_t size);
    int (*fsetxattr)(int fd, const char *name, const void *value, size_t size, int flags);
    int (*fremovexattr)(int fd, const char *name);
    int (*ioctl)(int fd, unsigned long request, void *argument);
    // The clean-up signals held and released.
    int (*sigprocmask)(int how, const sigset_t *set, sigset_t *old);
};

// The table: the C library's functions, unless a test build has put others
// in their place.
extern system_calls sys;

#endif
