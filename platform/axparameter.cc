// File-backed stand-in for the camera's parameter library (see axsdk/axparameter.h).
// Used on the main thread at start-up only.
#include "axsdk/axparameter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

// Holds only the store's path; each ax_parameter_get reads the file again, so edits made between
// calls are seen.
struct _AXParameter {
  std::string storePath;
};

namespace {

// One error domain for every error set here; codes 1 to 4 tell the causes apart.
GQuark parameterErrorQuark() { return g_quark_from_static_string("ax-parameter-stand-in"); }

// The whole store with plain system calls (no iostreams, which would cost the
// daemon far more memory than this file is worth). 0 or the failing errno.
int readStore(const std::string& path, std::string* text) {
  int fd;
  // An open interrupted by a signal is retried rather than reported as a failure.
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  char buffer[4096];
  int error = 0;
  // A read of 0 ends the loop at end of file, EINTR retries, and any other error stops with its
  // errno.
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text->append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      if (got < 0) error = errno;
      break;
    }
  }
  close(fd);
  return error;
}

}  // namespace

AXParameter* ax_parameter_new(const gchar* app_name, GError** error) {
  const char* path = std::getenv("PARAMETER_STORE");
  // An empty variable counts as unset, so a handle always names a path.
  if (path == nullptr || *path == '\0') {
    g_set_error(error, parameterErrorQuark(), 1,
                "Parameter store for %s not available: PARAMETER_STORE is not set",
                app_name ? app_name : "(null)");
    return nullptr;
  }
  return new AXParameter{path};
}

gboolean ax_parameter_get(AXParameter* handle, const gchar* name, gchar** value, GError** error) {
  if (handle == nullptr || name == nullptr || value == nullptr) {
    g_set_error(error, parameterErrorQuark(), 2, "Can't get parameter: invalid argument");
    return FALSE;
  }
  std::string store;
  int readError = readStore(handle->storePath, &store);
  if (readError != 0) {
    g_set_error(error, parameterErrorQuark(), 3, "Can't get parameter %s: can't read %s: %s", name,
                handle->storePath.c_str(), std::strerror(readError));
    return FALSE;
  }
  const std::string prefix = std::string(name) + "=";
  size_t begin = 0;
  // The first line that starts with "name=" wins. With the store "A=1\r\nAB=2" and the name "AB",
  // the first line fails the compare and the second gives "2".
  while (begin < store.size()) {
    size_t end = store.find('\n', begin);
    if (end == std::string::npos) end = store.size();
    size_t lineEnd = end;
    // Drops a trailing CR, so a file with CRLF line ends yields values without "\r".
    if (lineEnd > begin && store[lineEnd - 1] == '\r') --lineEnd;
    if (lineEnd - begin >= prefix.size() && store.compare(begin, prefix.size(), prefix) == 0) {
      *value = g_strndup(store.data() + begin + prefix.size(), lineEnd - begin - prefix.size());
      return TRUE;
    }
    // On a last line with no newline, end equals the store's size, so begin passes the size and
    // the loop stops.
    begin = end + 1;
  }
  g_set_error(error, parameterErrorQuark(), 4, "Can't get parameter %s: not found in %s", name,
              handle->storePath.c_str());
  return FALSE;
}

void ax_parameter_free(AXParameter* handle) { delete handle; }
