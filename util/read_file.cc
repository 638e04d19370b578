// Whole-file reads (see read_file.h). Plain system calls rather than iostreams:
// the streams cost the daemon most of its memory beyond the libraries it needs.
#include "util/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int readFileText(const std::string& path, std::string* text) {
  text->clear();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;

  // /proc files report size 0, so read until the end rather than by size.
  char buffer[4096];
  while (true) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text->append(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      close(fd);
      text->clear();
      return error;
    }
  }
  close(fd);
  return 0;
}
