// Shared test helpers (see test_support.h).
#include "testing/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

// lstat means a symbolic link is unlinked, not followed; errors are ignored, so whatever cannot be
// removed stays behind.
void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have left a directory read-only; make it removable.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
      closedir(dir);
    }
    // rmdir comes only after the recursion has emptied the directory.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  if (DIR* proc = opendir("/proc")) {
    while (struct dirent* entry = readdir(proc)) {
      // Non-numeric entries such as "self" parse as 0 and are skipped, leaving only process
      // directories.
      pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid > 0) pids.push_back(pid);
    }
    closedir(proc);
  }
  return pids;
}

// Splits on any run of whitespace: "qemu-arm -L /sysroot" gives three words.
std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qev-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the created directory's
  // path.
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  mkdir(localdata().c_str(), 0755);
}

TempDir::~TempDir() { removeTree(path_); }

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buffer[4096];
  // previous_ stays empty when the current directory does not fit the 4096-byte buffer, and the
  // destructor then leaves the directory as it is.
  if (getcwd(buffer, sizeof buffer)) previous_ = buffer;
  // A throw here means no destructor runs, and the working directory is unchanged.
  if (chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed: " + dir);
}

ScopedChdir::~ScopedChdir() {
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
    // Nothing sensible to do in a destructor; the next test sets its own directory.
  }
}

std::string element(const std::string& xml, const std::string& name) {
  size_t begin = xml.find("<" + name + ">");
  size_t end = xml.find("</" + name + ">");
  if (begin == std::string::npos || end == std::string::npos) return "<missing>";
  // Skips the "<" and ">" around the name: in "<uptime_s>5</uptime_s>" begin moves from 0 to 10,
  // end is 11, and the result is "5".
  begin += name.size() + 2;
  return xml.substr(begin, end - begin);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing or unreadable file gives an empty string.
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  // Any earlier content is truncated; a failure to open is not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int fileMode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  // The setuid, setgid and sticky bits stay with the permissions, so a 04755 file gives 04755 and
  // a 0600 one 0600.
  return static_cast<int>(st.st_mode & 07777);
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  // Closing releases the port, so another process may take it before the caller binds it.
  close(fd);
  return ntohs(addr.sin_port);
}

bool portAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A blocking connect on a fresh socket for each probe; a refused connection gives false.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool waitForPort(int port, std::chrono::milliseconds timeout, bool accepting) {
  // With accepting false this waits for a listener to go away instead.
  return waitUntil([&] { return portAccepts(port) == accepting; }, timeout);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options)
    : logPath_(options.logPath) {
  std::vector<char*> args;
  // The pointers refer to argv's strings, which live until execvp in the child; the parent does
  // not use args after fork.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Both child and parent call setpgid, so the child leads its own group whichever runs first,
    // and the destructor can signal the whole group.
    setpgid(0, 0);
    // Exit codes 126 and 127 tell a failed chdir from a failed exec in the wait status.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    // Unsetting comes before setting, so a name in both lists ends up set.
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    // Opened in the child after fork; with O_APPEND, stdout, stderr and several children can share
    // one log without overwriting each other.
    int out = open(options.logPath.empty() ? "/dev/null" : options.logPath.c_str(),
                   O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    // execvp searches the PATH set just above, so an env entry for PATH also changes where the
    // program is found.
    execvp(args[0], args.data());
    _exit(127);
  }
  setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    // The negative pid reaches the whole process group; the second kill reaches the child even if
    // it has moved to another group.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int status;
  // A returned pid means the child exited and its status was collected, so later calls skip
  // waitpid.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

void ChildProcess::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  // After reaping, by running() or an earlier wait, the status is gone and -1 comes back, the same
  // as a timeout.
  if (reaped_) return -1;
  int status = -1;
  bool done = waitUntil(
      [&] {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      timeout);
  if (!done) return -1;
  reaped_ = true;
  return status;
}

std::string ChildProcess::output() const { return logPath_.empty() ? "" : readFile(logPath_); }

std::string onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  // The system directories are appended, so with PATH lacking /usr/sbin, "mosquitto" can still
  // resolve to "/usr/sbin/mosquitto"; empty entries, as from an unset PATH, are skipped.
  std::istringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + program;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

int runCommand(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds timeout) {
  char logTemplate[] = "/tmp/qev-cmd-XXXXXX";
  // mkstemp creates the file to reserve a unique name; it is closed because the child opens it
  // again for appending.
  int fd = mkstemp(logTemplate);
  if (fd >= 0) close(fd);
  int status;
  {
    ChildProcess::Options options;
    options.logPath = logTemplate;
    // The inner scope destroys the child, which kills it after a timeout, before the log is
    // unlinked; the output is read while the file still exists.
    ChildProcess child(argv, options);
    status = child.wait(timeout);
    if (output) *output = child.output();
  }
  unlink(logTemplate);
  return status;
}

bool mqttConnects(int port, const std::string& user, const std::string& password) {
  std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                   "-t", "qev/test", "-m", "hello", "-q", "1"};
  // An empty user connects with no credentials at all.
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  int status = runCommand(argv, nullptr, std::chrono::seconds(10));
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string renderTemplate(const std::string& templatePath,
                           const std::vector<std::string>& assignments) {
  const std::string source = QEV_SOURCE_DIR;
  std::vector<std::string> argv = {"bash", source + "/scripts/render_template.sh",
                                   source + "/" + templatePath, "-"};
  argv.insert(argv.end(), assignments.begin(), assignments.end());
  std::string output;
  // Both stdout and stderr land in output, so the script's error text reaches the exception
  // message.
  int status = runCommand(argv, &output);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("rendering " + templatePath + " failed: " + output);
  }
  return output;
}

std::string brokerConfig(const BrokerConfig& config) {
  return renderTemplate("testing/broker.conf.in",
                        {"SERIAL=" + config.serial, "MODIFIED=2024-01-01 00:00:00",
                         "DEBUG_LEVEL=" + std::to_string(config.debugLevel),
                         "MOSQUITTO_DEBUG_LEVEL=" + std::to_string(config.brokerDebugLevel),
                         "LISTENER=" + config.listener, "PASSWORD_FILE=" + config.passwordFile,
                         "LOG_TYPE=" + config.logType});
}

std::vector<std::string> daemonCommand() {
  std::vector<std::string> command;
  // A set but empty QEV_EMULATOR yields no words, so the daemon runs directly, matching
  // emulated().
  if (const char* emulator = std::getenv("QEV_EMULATOR")) command = splitWords(emulator);
  const char* daemon = std::getenv("QEV_DAEMON");
  command.push_back(daemon && *daemon ? daemon : QEV_DAEMON_BINARY);
  return command;
}

bool emulated() {
  const char* emulator = std::getenv("QEV_EMULATOR");
  return emulator != nullptr && *emulator != '\0';
}

// The fields of /proc/<pid>/stat come after the command name in parentheses,
// which may itself hold spaces and parentheses: state first, then the parent.
pid_t parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ")" is used because the command name may contain ")": in "12 (a) b) S 1 ..." the rest
  // starts at "S", so state is 'S' and ppid 1. A missing file reads as empty and gives -1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

char processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // Unlike parentOf, a gone process yields 0 here rather than -1.
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

bool processAlive(pid_t pid) {
  char state = processState(pid);
  return state != 0 && state != 'Z';
}

// EPERM also counts, since the pid is taken even when this process may not signal it.
bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> descriptors;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fdDir.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[4096];
      // readlink writes no terminating NUL, so its returned length bounds the string; "?" marks a
      // link that could not be read, for example a descriptor closed meanwhile.
      ssize_t n = readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target);
      descriptors[std::atoi(entry->d_name)] =
          n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
    }
    closedir(dir);
  }
  // Reading our own list opens a descriptor for the directory; it is not the process's.
  if (pid == getpid()) {
    for (auto it = descriptors.begin(); it != descriptors.end();) {
      // erase returns the following iterator, so the loop advances in both branches.
      it = it->second == fdDir ? descriptors.erase(it) : ++it;
    }
  }
  return descriptors;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> result;
  for (pid_t pid : allPids()) {
    // Reads /proc/<pid>/stat of every process, one file per process on the machine.
    if (parentOf(pid) == parent) result.push_back(pid);
  }
  return result;
}

std::vector<pid_t> findProcesses(const std::string& name, pid_t parent) {
  std::vector<pid_t> result;
  for (pid_t pid : allPids()) {
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    // cmdline separates arguments with NUL bytes, so first is the program as it was started,
    // possibly with a directory.
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    bool nameMatches = first.size() >= name.size() &&
                       first.compare(first.size() - name.size(), name.size(), name) == 0;
    if (nameMatches && (parent == 0 || parentOf(pid) == parent)) result.push_back(pid);
  }
  return result;
}

}  // namespace testing_support
