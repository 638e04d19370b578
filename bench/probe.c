// Timings for the benchmark that a shell cannot take precisely: each command
// starts its clock just before the action, polls for the outcome with short
// pauses and prints milliseconds. Everything on 127.0.0.1.
//   probe restart HTTP_PORT PATH MQTT_PORT
//       GET PATH from nginx, then until MQTT_PORT accepts a connection.
//   probe account HTTP_PORT PATH MQTT_PORT USER PASSWORD
//       GET PATH, then until USER gets a QoS 1 publish acknowledged.
//   probe bare-restart CONF_A PORT_A CONF_B PORT_B
//       Starts mosquitto -c CONF_A; prints its start to accepting, then from
//       SIGTERM to its exit with a connection right after the SIGTERM (as the
//       daemon's runner stops it), then from that SIGTERM to CONF_B accepting,
//       then the stop of B on SIGTERM alone (each broker idle first).
//   probe bare-account CONF PORT PASSWORD_FILE USER PASSWORD
//       Starts mosquitto -c CONF; then mosquitto_passwd -b + SIGHUP until USER
//       gets a publish acknowledged.
//   probe retain PORT USER PASSWORD COUNT SIZE
//       Publishes COUNT retained messages of SIZE bytes, each on its own topic
//       (bench/retained/N), over one connection (USER "-" for none); returns
//       once a QoS 1 publish after them is acknowledged, so all are stored.
//   probe bare-cycle CONF PORT
//       Starts mosquitto -c CONF and prints its start to accepting, then from
//       SIGTERM (and a connection, as the daemon's runner makes) to its exit,
//       then that stop and a start on the same file until it accepts again
//       (each broker idle first). With persistence, the stop writes the store
//       and each start reads it.
//   probe fcgi SOCKET QUERY COUNT
//       Sends COUNT FastCGI GET requests for "?QUERY" straight to the responder's
//       socket, one at a time, each answer read to its end; prints nothing.
//   probe stall SOCKET PHASE COUNT SECONDS [QUERY]
//       Keeps COUNT clients stalled on the socket for SECONDS: in the "head"
//       (BEGIN_REQUEST only), in the "body" (an upload's body never ended) or
//       in the "answer" (the answer to "?QUERY" asked for and never read,
//       receive buffer 4 KiB). A client the daemon cuts off is replaced at once.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const double kTimeoutMs = 15000;

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void pauseUs(long us) {
  struct timespec t = {0, us * 1000};
  nanosleep(&t, NULL);
}

static int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static int readFully(int fd, unsigned char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n <= 0) return -1;
    got += (size_t)n;
  }
  return 0;
}

// Sends the whole request on a connected socket, reads the answer to its end
// and drops it, and closes the socket.
static int exchange(int fd, const void* request, size_t length) {
  if (fd < 0) return -1;
  if (write(fd, request, length) != (ssize_t)length) {
    close(fd);
    return -1;
  }
  char sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  close(fd);
  return 0;
}

// One HTTP/1.0 GET; the answer is read to its end and dropped.
static int httpGet(int port, const char* path) {
  char request[4096];
  int length = snprintf(request, sizeof request, "GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path);
  return exchange(connectTo(port), request, (size_t)length);
}

static size_t putString(unsigned char* out, const char* text) {
  size_t length = strlen(text);
  out[0] = (unsigned char)(length >> 8);
  out[1] = (unsigned char)length;
  memcpy(out + 2, text, length);
  return length + 2;
}

// MQTT 3.1.1 CONNECT with the account (user NULL: none, clean session) on a
// connected socket; 0 once the CONNACK accepts it.
static int mqttConnect(int fd, const char* user, const char* password) {
  unsigned char packet[512];
  unsigned char body[500];
  size_t n = 0;
  n += putString(body + n, "MQTT");
  body[n++] = 4;                    // protocol level
  body[n++] = user ? 0xC2 : 0x02;  // user name, password, clean session
  body[n++] = 0;
  body[n++] = 60;  // keep-alive
  n += putString(body + n, "bench-probe");
  if (user) {
    n += putString(body + n, user);
    n += putString(body + n, password);
  }
  packet[0] = 0x10;
  packet[1] = (unsigned char)n;
  memcpy(packet + 2, body, n);
  unsigned char reply[4];
  return write(fd, packet, n + 2) == (ssize_t)(n + 2) && readFully(fd, reply, 4) == 0 &&
                 reply[0] == 0x20 && reply[3] == 0
             ? 0
             : -1;
}

// MQTT 3.1.1: CONNECT with the account, CONNACK accepted, PUBLISH QoS 1, PUBACK.
static int publishAs(int port, const char* user, const char* password) {
  int fd = connectTo(port);
  if (fd < 0) return -1;
  unsigned char packet[512];
  unsigned char body[500];
  size_t n = 0;
  unsigned char reply[4];
  int ok = mqttConnect(fd, user, password) == 0;
  if (ok) {
    n = putString(body, "bench/probe");
    body[n++] = 0;
    body[n++] = 1;  // packet id
    body[n++] = 'x';
    packet[0] = 0x32;
    packet[1] = (unsigned char)n;
    memcpy(packet + 2, body, n);
    ok = write(fd, packet, n + 2) == (ssize_t)(n + 2) && readFully(fd, reply, 4) == 0 &&
         reply[0] == 0x40;
  }
  close(fd);
  return ok ? 0 : -1;
}

// A PUBLISH's remaining length, MQTT's variable-length integer.
static size_t putLength(unsigned char* out, size_t length) {
  size_t n = 0;
  do {
    unsigned char digit = length % 128;
    length /= 128;
    out[n++] = (unsigned char)(digit | (length > 0 ? 0x80 : 0));
  } while (length > 0);
  return n;
}

static int writeAll(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

static int publishRetained(int port, const char* user, const char* password, int count, int size) {
  int fd = connectTo(port);
  if (fd < 0 || mqttConnect(fd, strcmp(user, "-") == 0 ? NULL : user, password) != 0) return -1;
  unsigned char* packet = malloc((size_t)size + 64);
  int ok = packet != NULL;
  for (int i = 0; ok && i <= count; ++i) {
    char topic[48];
    snprintf(topic, sizeof topic, i < count ? "bench/retained/%d" : "bench/retained/done", i);
    const int last = i == count;  // QoS 1, acknowledged once all before it are stored
    size_t body = 2 + strlen(topic) + (last ? 2 : 0) + (last ? 1 : (size_t)size);
    size_t n = 0;
    packet[n++] = last ? 0x33 : 0x31;
    n += putLength(packet + n, body);
    n += putString(packet + n, topic);
    if (last) {
      packet[n++] = 0;
      packet[n++] = 1;
    }
    memset(packet + n, 'r', last ? 1 : (size_t)size);
    n += last ? 1 : (size_t)size;
    ok = writeAll(fd, packet, n) == 0;
  }
  unsigned char reply[4];
  ok = ok && readFully(fd, reply, 4) == 0 && reply[0] == 0x40;
  free(packet);
  close(fd);
  return ok ? 0 : -1;
}

static double untilAccepting(int port, double start) {
  for (;;) {
    int fd = connectTo(port);
    if (fd >= 0) {
      close(fd);
      return nowMs() - start;
    }
    if (nowMs() - start > kTimeoutMs) return -1;
    pauseUs(100);
  }
}

static double untilPublished(int port, const char* user, const char* password, double start) {
  while (publishAs(port, user, password) != 0) {
    if (nowMs() - start > kTimeoutMs) return -1;
    pauseUs(500);
  }
  return nowMs() - start;
}

// Runs a tool or a broker with its output dropped: stdout carries the figures.
static pid_t spawn(char* const argv[]) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

// A broker that has just served a connection is awake; one that idles sits in
// its 100 ms event-loop wait, as a supervised broker does when it is told to
// stop. A random part puts the signal anywhere in that wait, as in real use: a
// fixed pause would land at the same point of it every time.
static void letBrokerIdle(void) { pauseUs(200 * 1000 + random() % (100 * 1000)); }

static pid_t startBroker(const char* conf) {
  char* argv[] = {"mosquitto", "-c", (char*)conf, NULL};
  return spawn(argv);
}

static void stopBroker(pid_t pid, int port) {
  kill(pid, SIGTERM);
  int fd = connectTo(port);
  if (fd >= 0) close(fd);
  waitpid(pid, NULL, 0);
}

// One FastCGI name-value pair with one-byte lengths (every name and value here
// is shorter than 128 bytes).
static size_t putPair(unsigned char* out, const char* name, const char* value) {
  size_t n = strlen(name), v = strlen(value);
  out[0] = (unsigned char)n;
  out[1] = (unsigned char)v;
  memcpy(out + 2, name, n);
  memcpy(out + 2 + n, value, v);
  return 2 + n + v;
}

static size_t putRecord(unsigned char* out, int type, const unsigned char* content, size_t length) {
  unsigned char header[8] = {1, (unsigned char)type, 0, 1, (unsigned char)(length >> 8),
                             (unsigned char)length, 0, 0};
  memcpy(out, header, sizeof header);
  if (length > 0) memcpy(out + sizeof header, content, length);
  return sizeof header + length;
}

// The parameters nginx sends for a GET of the control URL, in a few records.
static int fcgiRequests(const char* path, const char* query, int count) {
  char uri[256];
  snprintf(uri, sizeof uri, "/local/mqttbroker_qev/control.cgi?%s", query);
  unsigned char params[1024];
  size_t p = 0;
  p += putPair(params + p, "REQUEST_METHOD", "GET");
  p += putPair(params + p, "REQUEST_URI", uri);
  p += putPair(params + p, "QUERY_STRING", query);
  p += putPair(params + p, "SCRIPT_NAME", "/local/mqttbroker_qev/control.cgi");
  p += putPair(params + p, "SERVER_PROTOCOL", "HTTP/1.1");
  p += putPair(params + p, "GATEWAY_INTERFACE", "CGI/1.1");
  p += putPair(params + p, "REMOTE_ADDR", "127.0.0.1");
  p += putPair(params + p, "HTTP_HOST", "127.0.0.1");
  unsigned char request[2048];
  const unsigned char begin[8] = {0, 1, 0, 0, 0, 0, 0, 0};  // responder, close after
  size_t r = 0;
  r += putRecord(request + r, 1, begin, sizeof begin);
  r += putRecord(request + r, 4, params, p);
  r += putRecord(request + r, 4, NULL, 0);
  r += putRecord(request + r, 5, NULL, 0);
  struct sockaddr_un address = {0};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
      close(fd);
      fd = -1;
    }
    if (exchange(fd, request, r) != 0) return -1;
  }
  return 0;
}

// A pair whose value may be longer than 127 bytes.
static size_t putLongPair(unsigned char* out, const char* name, const char* value) {
  size_t n = strlen(name), v = strlen(value);
  out[0] = (unsigned char)n;
  out[1] = (unsigned char)(0x80 | (v >> 24));
  out[2] = (unsigned char)(v >> 16);
  out[3] = (unsigned char)(v >> 8);
  out[4] = (unsigned char)v;
  memcpy(out + 5, name, n);
  memcpy(out + 5 + n, value, v);
  return 5 + n + v;
}

// The bytes a stalled client of PHASE sends; 0 for an unknown phase.
static size_t stallBytes(const char* phase, const char* query, unsigned char* out) {
  static char uri[8192];
  const unsigned char begin[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char params[9000];
  size_t p = 0, r = putRecord(out, 1, begin, sizeof begin);
  if (strcmp(phase, "head") == 0) return r;
  if (strcmp(phase, "body") == 0) {
    p += putPair(params + p, "REQUEST_METHOD", "POST");
    p += putPair(params + p, "REQUEST_URI", "/local/mqttbroker_qev/control.cgi?uploadUsersBase64");
  } else if (strcmp(phase, "answer") == 0) {
    snprintf(uri, sizeof uri, "/local/mqttbroker_qev/control.cgi?%s", query);
    p += putPair(params + p, "REQUEST_METHOD", "GET");
    p += putLongPair(params + p, "REQUEST_URI", uri);
  } else {
    return 0;
  }
  r += putRecord(out + r, 4, params, p);
  r += putRecord(out + r, 4, NULL, 0);
  if (strcmp(phase, "body") == 0) return r + putRecord(out + r, 5, (const unsigned char*)"data:", 5);
  return r + putRecord(out + r, 5, NULL, 0);
}

// A new stalled client, or -1 while the listen queue is full.
static int stallClient(const char* path, const unsigned char* bytes, size_t length, int answer) {
  struct sockaddr_un address = {0};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int size = 4096;
  if (answer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0 ||
      write(fd, bytes, length) != (ssize_t)length) {
    close(fd);
    return -1;
  }
  return fd;
}

static int stall(const char* path, const char* phase, int count, double seconds, const char* query) {
  static unsigned char bytes[16384];
  const size_t length = stallBytes(phase, query, bytes);
  if (length == 0 || count <= 0 || count > 1000) return -1;
  const int answer = strcmp(phase, "answer") == 0;
  struct pollfd clients[1000];
  for (int i = 0; i < count; ++i) clients[i] = (struct pollfd){-1, POLLRDHUP, 0};
  const double end = nowMs() + seconds * 1000;
  while (nowMs() < end) {
    for (int i = 0; i < count; ++i) {
      if (clients[i].fd >= 0 && (clients[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        close(clients[i].fd);
        clients[i].fd = -1;
      }
      if (clients[i].fd < 0) clients[i].fd = stallClient(path, bytes, length, answer);
    }
    poll(clients, (nfds_t)count, 50);
  }
  for (int i = 0; i < count; ++i) {
    if (clients[i].fd >= 0) close(clients[i].fd);
  }
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  srandom((unsigned)(getpid() ^ (long)nowMs()));
  const char* command = argc > 1 ? argv[1] : "";
  if (strcmp(command, "restart") == 0 && argc == 5) {
    double start = nowMs();
    if (httpGet(atoi(argv[2]), argv[3]) != 0) return 1;
    printf("%.1f\n", untilAccepting(atoi(argv[4]), start));
    return 0;
  }
  if (strcmp(command, "account") == 0 && argc == 7) {
    double start = nowMs();
    if (httpGet(atoi(argv[2]), argv[3]) != 0) return 1;
    printf("%.1f\n", untilPublished(atoi(argv[4]), argv[5], argv[6], start));
    return 0;
  }
  if (strcmp(command, "bare-restart") == 0 && argc == 6) {
    int portA = atoi(argv[3]);
    int portB = atoi(argv[5]);
    double start = nowMs();
    pid_t a = startBroker(argv[2]);
    double started = untilAccepting(portA, start);
    letBrokerIdle();
    start = nowMs();
    stopBroker(a, portA);
    double stopped = nowMs() - start;
    pid_t b = startBroker(argv[4]);
    double restarted = untilAccepting(portB, start);
    letBrokerIdle();
    start = nowMs();
    kill(b, SIGTERM);
    waitpid(b, NULL, 0);
    printf("%.1f %.1f %.1f %.1f\n", started, stopped, restarted, nowMs() - start);
    return 0;
  }
  if (strcmp(command, "retain") == 0 && argc == 7) {
    int count = atoi(argv[5]);
    return publishRetained(atoi(argv[2]), argv[3], argv[4], count, atoi(argv[6])) == 0 ? 0 : 1;
  }
  if (strcmp(command, "bare-cycle") == 0 && argc == 4) {
    int port = atoi(argv[3]);
    double start = nowMs();
    pid_t broker = startBroker(argv[2]);
    double started = untilAccepting(port, start);
    letBrokerIdle();
    start = nowMs();
    stopBroker(broker, port);
    double stopped = nowMs() - start;
    broker = startBroker(argv[2]);
    double restarted = untilAccepting(port, start);
    letBrokerIdle();
    stopBroker(broker, port);
    printf("%.1f %.1f %.1f\n", started, stopped, restarted);
    return 0;
  }
  if (strcmp(command, "bare-account") == 0 && argc == 7) {
    int port = atoi(argv[3]);
    pid_t broker = startBroker(argv[2]);
    if (untilAccepting(port, nowMs()) < 0) return 1;
    letBrokerIdle();
    double start = nowMs();
    char* passwd[] = {"mosquitto_passwd", "-b", argv[4], argv[5], argv[6], NULL};
    pid_t tool = spawn(passwd);
    waitpid(tool, NULL, 0);
    kill(broker, SIGHUP);
    double published = untilPublished(port, argv[5], argv[6], start);
    stopBroker(broker, port);
    printf("%.1f\n", published);
    return 0;
  }
  if (strcmp(command, "fcgi") == 0 && argc == 5) {
    return fcgiRequests(argv[2], argv[3], atoi(argv[4])) == 0 ? 0 : 1;
  }
  if (strcmp(command, "stall") == 0 && (argc == 6 || argc == 7)) {
    return stall(argv[2], argv[3], atoi(argv[4]), atof(argv[5]), argc == 7 ? argv[6] : "getStatus") == 0
               ? 0
               : 1;
  }
  fprintf(stderr, "usage: see the head of probe.c\n");
  return 2;
}
