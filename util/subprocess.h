// Starting child programs without a shell. Used by the broker runner and the
// password-tool commands; any thread.
#ifndef QEV_UTIL_SUBPROCESS_H_
#define QEV_UTIL_SUBPROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

struct SpawnOptions {
  // Ask the kernel to send SIGTERM to the child when the thread that spawned it
  // ends (in practice: when the daemon dies, even by SIGKILL).
  bool terminateWithParent = false;
  // When >= 0: the child's standard output and standard error go to this
  // descriptor (the write end of a pipe, say) instead of the parent's.
  int outputFd = -1;
};

// Starts argv[0] (searched on PATH) with the given arguments, each passed as one
// argument byte for byte. The child gets its own process group, default signal
// dispositions and mask, and no descriptor above 2. Returns the pid once the
// program runs; -1 with errno set when the child could not be made or the
// program could not be executed (ENOENT for a program missing from PATH).
pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for that child (retrying on EINTR) and returns its raw wait status, or -1.
int waitForProcess(pid_t pid);

// Runs argv to its end; returns the raw wait status, or -1 if it could not start.
int runProcess(const std::vector<std::string>& argv);

// True for a child that exited with status 0.
bool exitedCleanly(int waitStatus);

// "exit status N" or "signal N (name)", for log lines.
std::string describeWaitStatus(int waitStatus);

#endif  // QEV_UTIL_SUBPROCESS_H_
