// Replacing a file so that a reader sees either the whole old content or the
// whole new one, never a mix or a truncated file. Used for every file the daemon
// writes (configuration, user file, uploads). Any thread.
#ifndef QEV_UTIL_ATOMIC_FILE_H_
#define QEV_UTIL_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>
#include <vector>

// A symbolic link at `path` is written through: the file the link (chain) ends in
// is replaced, by a temporary file in that file's own directory, and the link
// stays.
//
// Writes `content` to a temporary file beside `path` (created with `mode` before
// the first byte is written), fsyncs it, renames it over `path` and fsyncs the
// directory. On failure removes the temporary file, leaves `path` untouched,
// stores the reason in *error (strerror text) and returns false.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode,
                 std::string* error);

// The two halves of replaceFile, for a file that another program edits in
// between: writeTempFile leaves the synced temporary file and stores its path
// in *tempPath; commitTempFile syncs it again and renames it over `path`. Both
// remove the temporary file when they fail.
bool writeTempFile(const std::string& path, const std::string& content, mode_t mode,
                   std::string* tempPath, std::string* error);
bool commitTempFile(const std::string& tempPath, const std::string& path, std::string* error);

// Removes the temporary files writeTempFile and replaceFile leave beside `path`
// (or beside its link target) when the process dies before the rename: regular
// files named "<name>.XXXXXX". Call at start, before anything writes the file.
// Returns the paths removed.
std::vector<std::string> removeLeftoverTempFiles(const std::string& path);

// Mode for files that any local reader may see: 0666 less the process umask.
mode_t defaultFileMode();

#endif  // QEV_UTIL_ATOMIC_FILE_H_
