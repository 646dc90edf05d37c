// Temporaries of the POSIX output layer: where an image is written before it
// becomes the output, and what a temporary that stands in for an existing
// output is given of it. Internal to the output layer (output_file.h).
#ifndef TORVIK_TEMPORARY_H
#define TORVIK_TEMPORARY_H

#include <cstdio>
#include <string>

#include <linux/fs.h>
#include <sys/stat.h>

// A descriptor's name in /proc.
struct proc_name {
    char path[32];
    explicit proc_name(int fd) { snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
};

// Whether error, from making or finding a temporary's place, says that this
// folder or file system cannot take one, so that another way may be chosen,
// rather than that the system lacks what any way needs.
bool cannot_here(int error);

// A named temporary's name, ".torvik-" and six letters or digits; empty
// while it has none.
typedef char temporary_name[16];

// A temporary in folder: unnamed where the file system allows (O_TMPFILE,
// named later through /proc), else named, in name, and armed for clean-up,
// unless the folder is append-only (where no name could be removed again).
// -1 with errno set, name empty.
int open_temporary(int folder, temporary_name &name, mode_t mode, bool append_only_folder);

// Gives the unnamed temporary fd a random name in folder, in name, and arms
// it for clean-up. Call with the signals held. Returns 1, or 0 with errno
// set (EXDEV: the folder takes the name for another project) and name
// empty.
int name_at_random(int folder, int fd, temporary_name &name);

// Removes the named temporary name in folder, if it has a name, and
// disarms the clean-up.
void remove_named(int folder, temporary_name &name);

// What of a file's inode a rename would lose and a plain write keeps,
// beside its owner, mode and extended attributes: its inode flags (those
// kept_flags names) and its fsxattr (extended flags, extent-size hints,
// the project ID), each where the file system has the call.
struct inode_flags {
    bool has_flags = false;
    unsigned flags = 0;
    bool has_fsx = false;
#ifdef FS_IOC_FSGETXATTR
    struct fsxattr fsx = {};
#endif
};

// Reads fd's inode flags and fsxattr. Returns 1, or 0 with errno set where
// a call that the file system has fails.
int read_inode_flags(int fd, inode_flags *f);

// What fd carries beside its status, as text in *carried, to tell later
// whether it changed. Returns 1, or 0 with errno set.
int describe_carried(int fd, std::string *carried);

// Gives the temporary fd, made 0600 and empty, what the existing output
// from carries (st, flags), all read back. Returns 1, or 0 where the
// temporary does not carry it all (it is then 0600 again).
int give_attributes(int from, int fd, const struct stat &st, const inode_flags &flags);

// An unnamed file in TMPDIR (else /tmp) to stage the image in, or -1 with
// errno set.
int open_staging();

#endif
