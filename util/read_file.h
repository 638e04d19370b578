// Reading a whole small file (a /proc entry, a configuration file) with POSIX
// calls only. Any thread.
#ifndef QEV_UTIL_READ_FILE_H_
#define QEV_UTIL_READ_FILE_H_

#include <string>

// Reads the whole file at `path` into *text, retrying reads cut short by a
// signal. Returns 0 on success, otherwise the errno of the failing call (ENOENT
// for a missing file) with *text left empty.
int readFileText(const std::string& path, std::string* text);

#endif  // QEV_UTIL_READ_FILE_H_
