// Child processes without a shell (see subprocess.h).
#include "util/subprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// ThreadSanitizer takes every clone for a fork and resets its own state in the
// child, which would be ours if the child shared our memory: under it the child
// gets a copy, as from fork.
#if defined(__SANITIZE_THREAD__)
#define QEV_CHILD_COPIES_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEV_CHILD_COPIES_MEMORY 1
#endif
#endif
#ifdef QEV_CHILD_COPIES_MEMORY
constexpr int kCloneFlags = CLONE_VFORK | SIGCHLD;
#else
constexpr int kCloneFlags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif

struct ChildStart {
  char* const* argv;
  const SpawnOptions* options;
  pid_t parent;
  int errorPipe;  // write end; a failed exec sends its errno here
};

// Runs in the child on its own small stack, in the parent's memory until the
// exec: it allocates nothing and writes nothing there. It calls the kernel
// directly where a library could keep state in that memory (a sanitizer's
// record of signal handlers and descriptors, say), and sanitizers leave its
// frame alone: it lies in the parent's stack, where their marks would outlive it.
__attribute__((no_sanitize("address", "thread"))) int startChild(void* argument) {
  const ChildStart* start = static_cast<const ChildStart*>(argument);
  const SpawnOptions& options = *start->options;
  if (options.terminateWithParent) {
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    // The parent may have died between the clone and prctl; then no signal comes.
    if (syscall(SYS_getppid) != start->parent) syscall(SYS_exit_group, 127);
  }
  // Own process group, so a Ctrl-C at the daemon's terminal is the daemon's to handle.
  syscall(SYS_setpgid, 0, 0);

  // Dispositions set by the daemon or its libraries (libfcgi ignores SIGPIPE)
  // must not reach the broker; handlers are reset by exec, ignores are not.
  // Every signal is still blocked here, so none of the daemon's handlers can
  // run on this side before they are gone. An all-zero action is SIG_DFL with
  // no flags and an empty mask in the kernel's layout.
  const unsigned long defaultAction[8] = {};
  const unsigned long emptyMask[2] = {};
  const size_t kernelMaskSize = 8;  // the kernel's signal set: 64 signals
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, defaultAction, nullptr, kernelMaskSize);
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, emptyMask, nullptr, kernelMaskSize);

  // Before the error pipe moves to 3, which may be the output descriptor's number.
  if (options.outputFd >= 0) {
    for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
      if (options.outputFd == target) {
        // dup3 onto itself is refused; clear close-on-exec instead.
        syscall(SYS_fcntl, target, F_SETFD, 0);
      } else {
        syscall(SYS_dup3, options.outputFd, target, 0);
      }
    }
  }

  // Nothing of the daemon's (the FastCGI socket above all) may leak into the child.
  // The error pipe moves to descriptor 3 (close-on-exec) so it survives.
  int errorPipe = start->errorPipe;
  if (errorPipe != 3) {
    syscall(SYS_dup3, errorPipe, 3, O_CLOEXEC);
    errorPipe = 3;
  }
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
  {
    long maxFd = sysconf(_SC_OPEN_MAX);
    if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
    for (long fd = 4; fd < maxFd; ++fd) syscall(SYS_close, fd);
  }

  execvp(start->argv[0], start->argv);
  const int error = errno;
  syscall(SYS_write, errorPipe, &error, sizeof error);
  syscall(SYS_exit_group, 127);
  return 127;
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

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return -1;
  // The child borrows our memory instead of a copy of it, and this thread waits
  // until it has exec'd or ended: no page tables to copy, none to tear down at
  // the exec, so the broker starts sooner. Signals stay blocked across the
  // clone so no handler of the daemon's runs on the child's side. Where the
  // kernel (or an emulator) gives the child a copy instead, all still holds.
  ChildStart start = {args.data(), &options, getpid(), errorPipe[1]};
  // The child's stack lies in this frame: this thread does not run until the
  // child is done with it.
  alignas(16) char stack[kChildStackSize];
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = clone(startChild, stack + sizeof stack, kCloneFlags, &start);
  int cloneErrno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(errorPipe[1]);
  if (pid < 0) {
    close(errorPipe[0]);
    errno = cloneErrno;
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
