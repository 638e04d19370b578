// Replacing a file so that a reader sees either the whole old content or the
// whole new one, never a mix or a truncated file. Used for every file the daemon
// writes (configuration, user file, uploads). Any thread.
#ifndef QEV_UTIL_ATOMIC_FILE_H_
#define QEV_UTIL_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>

// Writes `content` to a temporary file beside `path` (created with `mode` before
// the first byte is written), fsyncs it, renames it over `path` and fsyncs the
// directory. On failure removes the temporary file, leaves `path` untouched,
// stores the reason in *error (strerror text) and returns false.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode,
                 std::string* error);

// Mode for files that any local reader may see: 0666 less the process umask.
mode_t defaultFileMode();

#endif  // QEV_UTIL_ATOMIC_FILE_H_
