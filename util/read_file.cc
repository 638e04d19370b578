// Whole-file reads (see read_file.h).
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
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int savedErrno = errno;
      close(fd);
      return savedErrno;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  *text = std::move(content);
  return 0;
}
