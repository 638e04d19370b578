// Child processes without a shell (see subprocess.h).
#include "util/subprocess.h"

#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What the child needs; it shares our memory until its exec, so it reports a
// failed exec by writing `execErrno` here.
struct ChildStart {
  char* const* argv;
  const SpawnOptions* options;
  pid_t parent;
  int execErrno;
};

// Runs in the child on its own small stack, sharing the parent's memory until
// exec: only system calls, no allocation, nothing written but `execErrno`.
int startChild(void* argument) {
  ChildStart* start = static_cast<ChildStart*>(argument);
  const SpawnOptions& options = *start->options;
  if (options.terminateWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died between the clone and prctl; then no signal comes.
    if (getppid() != start->parent) _exit(127);
  }
  // Own process group, so a Ctrl-C at the daemon's terminal is the daemon's to handle.
  setpgid(0, 0);

  // Dispositions set by the daemon or its libraries (libfcgi ignores SIGPIPE)
  // must not reach the broker; handlers are reset by exec, ignores are not.
  // Every signal is still blocked here, so none of the daemon's handlers can
  // run on this side before they are gone.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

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
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
  {
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
    for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
  }

  execvp(start->argv[0], start->argv);
  start->execErrno = errno;
  _exit(127);
}

// Room for the system calls above and execvp's search of PATH.
constexpr size_t kChildStackSize = 32 * 1024;

}  // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Build the argument array before the clone: the child may not allocate.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The child borrows our memory instead of a copy of it, and this thread waits
  // until it has exec'd or ended: no page tables to copy, none to tear down at
  // the exec, so the broker starts sooner. Signals stay blocked across the
  // clone so no handler of the daemon's runs on the child's side.
  ChildStart start = {args.data(), &options, getpid(), 0};
  // The child's stack lies in this frame: this thread does not run until the
  // child is done with it.
  alignas(16) char stack[kChildStackSize];
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = clone(startChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    &start);
  int cloneErrno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    errno = cloneErrno;
    return -1;
  }
  if (start.execErrno != 0) {
    // The exec failed and the child is gone.
    waitForProcess(pid);
    errno = start.execErrno;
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
