// Child processes without a shell (see subprocess.h).
#include "util/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs in the forked child of a multi-threaded parent: only async-signal-safe
// calls until exec. When exec fails, errno goes to the parent through
// `errorPipe`, which a successful exec closes.
[[noreturn]] void execChild(char* const* argv, const SpawnOptions& options, pid_t parent,
                            int errorPipe) {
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

  // Before the error pipe moves to 3, which may be the output descriptor's number.
  if (options.outputFd >= 0) {
    for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
      if (options.outputFd == target) {
        fcntl(target, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      } else {
        dup2(options.outputFd, target);
      }
    }
  }

  // Nothing of the daemon's (the FastCGI socket above all) may leak into the child.
  // The error pipe moves to descriptor 3 (close-on-exec) so it survives.
  if (errorPipe != 3) {
    dup3(errorPipe, 3, O_CLOEXEC);
    errorPipe = 3;
  }
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
  {
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
    for (long fd = 4; fd < maxFd; ++fd) close(static_cast<int>(fd));
  }

  execvp(argv[0], argv);
  int error = errno;
  ssize_t ignored = write(errorPipe, &error, sizeof error);
  (void)ignored;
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

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) execChild(args.data(), options, parent, errorPipe[1]);
  int forkErrno = errno;
  close(errorPipe[1]);
  if (pid < 0) {
    close(errorPipe[0]);
    errno = forkErrno;
    return -1;
  }
  // End of file: the exec worked. A number: it failed, and the child is gone.
  int execErrno = 0;
  ssize_t got;
  do {
    got = read(errorPipe[0], &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  close(errorPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    waitForProcess(pid);
    errno = execErrno;
    return -1;
  }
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
