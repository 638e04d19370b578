// Download and upload of the daemon's files (the configuration file, the user
// file). Downloads hand out the lines with CR LF ends; uploads replace a file as
// a whole, so a failed upload leaves the old file as it was.
//
// Threads: any; the manager calls these under its lock.
#ifndef QEV_BROKER_FILE_TRANSFER_H_
#define QEV_BROKER_FILE_TRANSFER_H_

#include <sys/types.h>

#include <string>

// The user file holds password hashes: owner only.
inline constexpr mode_t kUsersFileMode = 0700;

// True when the file can be opened for reading.
bool fileExists(const std::string& path);

// True only when nothing is at `path` (ENOENT; a dangling link counts as
// missing): a file that exists but can't be read is never taken for missing,
// so it is never replaced by defaults.
bool fileMissing(const std::string& path);

// The file's lines, each followed by "\r\n"; a file that cannot be read reads
// as empty. Throws what the allocation throws.
std::string readWithCrLf(const std::string& path);

// Replaces the file with the text, created with `mode`. False when anything
// fails: the old file stays as it was, "Can't write <path>" and the reason are
// logged on two lines.
bool replaceWholeFile(const std::string& path, const std::string& text, mode_t mode);

#endif  // QEV_BROKER_FILE_TRANSFER_H_
