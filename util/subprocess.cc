// Child processes without a shell (see subprocess.h).
#include "util/subprocess.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs in the forked child of a multi-threaded parent: only async-signal-safe
// calls until exec.
[[noreturn]] void execChild(char* const* argv, const SpawnOptions& options, pid_t parent) {
  if (options.terminateWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died between fork and prctl; then no signal comes.
    if (getppid() != parent) _exit(127);
  }
  // Own process group, so a Ctrl-C at the daemon's terminal is the daemon's to handle.
  setpgid(0, 0);

  // Dispositions set by the daemon or its libraries (libfcgi ignores SIGPIPE)
  // must not reach the broker; handlers are reset by exec, ignores are not.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Nothing of the daemon's (the FastCGI socket above all) may leak into the child.
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
  {
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
    for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
  }

  execvp(argv[0], argv);
  _exit(127);
}

}  // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Build the argument array before forking: the child may not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) execChild(args.data(), options, parent);
  return pid;
}

int waitForProcess(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int runProcess(const std::vector<std::string>& argv) {
  pid_t pid = spawnProcess(argv);
  if (pid < 0) return -1;
  return waitForProcess(pid);
}

bool exitedCleanly(int waitStatus) {
  return waitStatus != -1 && WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
}

std::string describeWaitStatus(int waitStatus) {
  if (waitStatus == -1) return "not started";
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* name = sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")";
  }
  return "wait status " + std::to_string(waitStatus);
}
