// readFileText: a whole file into a string with POSIX calls, for the small files
// the daemon reads (its own files, /proc). Any thread.
#ifndef QEV_UTIL_READ_FILE_H_
#define QEV_UTIL_READ_FILE_H_

#include <string>

// Reads the whole file at `path` into *text with open/read/close, retrying
// EINTR. Returns 0 on success; otherwise the errno of the failing call (ENOENT
// for a missing file) with *text left empty.
int readFileText(const std::string& path, std::string* text);

#endif  // QEV_UTIL_READ_FILE_H_
