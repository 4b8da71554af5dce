// Whole-file reads for the small configuration files the library consults.
#ifndef DZ_PLATFORM_TEXTFILE_H
#define DZ_PLATFORM_TEXTFILE_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace dz::platform {

// Opens path for reading when it is a regular file. A descriptor, or -1
// with errno set: EISDIR for a directory, EINVAL for anything else that is
// not a regular file (a FIFO is never waited on).
int open_regular_file(const char *path);

// The same as a stdio stream; null with errno set.
FILE *fopen_regular_file(const char *path);

// Reads a regular file of at most max_size bytes into out. Returns 0,
// ENOENT or ENOTDIR when there is no such file, EFBIG when it is larger,
// EISDIR or EINVAL for something that is not a regular file, or the errno
// of the failed open or read.
int read_small_file(const char *path, size_t max_size, std::string &out);

}  // namespace dz::platform

#endif
