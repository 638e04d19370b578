// The smallest FastCGI responder the benchmark compares the daemon with: one
// thread, one request at a time, no query parsing. "text" answers a fixed
// "Running"; "xml" reads /proc/meminfo on every request and answers a status
// document of the daemon's getStatusXML shape and size.
//   FCGI_SOCKET_NAME=/path/to.sock fcgi_responder text|xml
#include <fcgiapp.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kHeader[] =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

// The number after `key` in the meminfo text; 0 when the key is missing.
static unsigned long field(const char* text, const char* key) {
  const char* at = strstr(text, key);
  return at ? strtoul(at + strlen(key), NULL, 10) : 0;
}

static int statusXml(char* out, size_t size) {
  char text[1024];
  ssize_t got = 0;
  int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    got = read(fd, text, sizeof text - 1);
    close(fd);
  }
  text[got > 0 ? got : 0] = '\0';
  return snprintf(out, size,
                  "%s<response>\n<mqttStatus>Running</mqttStatus>\n"
                  "<MemTotal>%lu</MemTotal><MemFree>%lu</MemFree><MemAvailable>%lu</MemAvailable>"
                  "<sn>ACCC8E00BE4C</sn><restart_required>false</restart_required>"
                  "<save_required>false</save_required><DEBUG_LEVEL>1</DEBUG_LEVEL>"
                  "<MOSQUITTO_DEBUG_LEVEL>1</MOSQUITTO_DEBUG_LEVEL></response>\n",
                  kHeader, field(text, "MemTotal:"), field(text, "MemFree:"),
                  field(text, "MemAvailable:"));
}

int main(int argc, char** argv) {
  const char* path = getenv("FCGI_SOCKET_NAME");
  int xml = argc > 1 && strcmp(argv[1], "xml") == 0;
  if (path == NULL || FCGX_Init() != 0) return 1;
  int socket = FCGX_OpenSocket(path, 20);
  if (socket < 0) return 1;
  chmod(path, 0777);  // the web server runs as another user

  FCGX_Request request;
  FCGX_InitRequest(&request, socket, 0);
  char answer[1024];
  while (FCGX_Accept_r(&request) == 0) {
    if (xml) {
      int length = statusXml(answer, sizeof answer);
      FCGX_PutStr(answer, length, request.out);
    } else {
      FCGX_PutS(kHeader, request.out);
      FCGX_PutS("Running", request.out);
    }
    FCGX_Finish_r(&request);
  }
  return 0;
}
