// Temporaries of the POSIX output layer: where an image is written before it
// becomes the output, and what a temporary that stands in for an existing
// output is given of it. Internal to the output layer (output_file.h).
#ifndef TORVIK_TEMPORARY_H
#define TORVIK_TEMPORARY_H

#include <cstdio>
#include <string>

#include <linux/fs.h>
#include <sys/stat.h>

struct output_file;

// A descriptor's name in /proc.
struct proc_name {
    char path[32];
    explicit proc_name(int fd) { snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
};

// fd, or where it is a standard stream's number (0 to 2) a copy above them;
// -1 with errno set where fd is, or where no copy can be made.
int above_standard(int fd);

// Whether error, from making or finding a temporary's place, says that this
// folder or file system cannot take one, so that another way may be chosen.
bool cannot_here(int error);

// Fills name (".torvik-" and six random letters and digits, 15 bytes).
void random_name(char *name);

// An unnamed temporary in folder that can later be given a name (through
// /proc), or -1 with errno set.
int open_unnamed(int folder, mode_t mode);

// A named temporary in out->folder, armed for clean-up, or -1 with errno
// set. Sets out->temp_named.
int open_named(output_file *out, mode_t mode);

// A temporary in out->folder: unnamed where the file system allows, else
// named unless the folder is append-only. -1 with errno set.
int open_temporary(output_file *out, mode_t mode, bool append_only_folder);

// Removes the named temporary, if there is one.
void remove_named(output_file *out);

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
