// Reading a whole file into memory with plain POSIX calls. Tells a missing file
// (ENOENT) from one that exists but cannot be read, which callers treat very
// differently: a missing file may be created, an unreadable one must be left
// alone. Any thread.
#ifndef QEV_UTIL_READ_FILE_H_
#define QEV_UTIL_READ_FILE_H_

#include <string>

// Reads the whole file at `path` into *text (open/read/close, EINTR retried).
// Returns 0 on success, otherwise the errno of the failing call (ENOENT for a
// missing file), with *text left empty.
int readFileText(const std::string& path, std::string* text);

#endif  // QEV_UTIL_READ_FILE_H_
