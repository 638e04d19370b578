// Connection set-up time of an MQTT client, plain or over TLS, for the
// benchmark: each round connects to 127.0.0.1:PORT, does the TLS handshake
// (checking the server's chain against CAFILE) when one is given, sends
// CONNECT with the account and waits for an accepted CONNACK; then DISCONNECT.
// Prints the median and the 90th percentile in milliseconds.
//   mqtt_connect PORT USER PASSWORD COUNT [CAFILE]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static size_t putString(unsigned char* out, const char* text) {
  size_t n = strlen(text);
  out[0] = (unsigned char)(n >> 8);
  out[1] = (unsigned char)(n & 0xFF);
  memcpy(out + 2, text, n);
  return n + 2;
}

// CONNECT (MQTT 3.1.1, clean session, empty client id, user and password).
static size_t connectPacket(unsigned char* out, const char* user, const char* password) {
  unsigned char body[600];
  size_t n = putString(body, "MQTT");
  body[n++] = 4;
  body[n++] = 0xC2;
  body[n++] = 0;
  body[n++] = 60;
  n += putString(body + n, "");
  n += putString(body + n, user);
  n += putString(body + n, password);
  size_t at = 0;
  out[at++] = 0x10;
  size_t length = n;
  do {
    unsigned char byte = length % 128;
    length /= 128;
    out[at++] = byte | (length > 0 ? 0x80 : 0);
  } while (length > 0);
  memcpy(out + at, body, n);
  return at + n;
}

// One connection; its set-up time, or a negative number when it failed.
static double connectOnce(int port, SSL_CTX* ctx, const unsigned char* packet, size_t size) {
  double start = nowMs();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  double result = -1;
  SSL* ssl = NULL;
  unsigned char ack[4];
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) goto done;
  if (ctx != NULL) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1 || SSL_write(ssl, packet, (int)size) != (int)size) goto done;
    int got = 0;
    while (got < 4) {
      int n = SSL_read(ssl, ack + got, 4 - got);
      if (n <= 0) goto done;
      got += n;
    }
  } else {
    if (write(fd, packet, size) != (ssize_t)size) goto done;
    size_t got = 0;
    while (got < 4) {
      ssize_t n = read(fd, ack + got, 4 - got);
      if (n <= 0) goto done;
      got += (size_t)n;
    }
  }
  if (ack[0] == 0x20 && ack[3] == 0) result = nowMs() - start;
  static const unsigned char disconnect[2] = {0xE0, 0};
  if (ssl != NULL) {
    SSL_write(ssl, disconnect, 2);
    SSL_shutdown(ssl);
  } else if (write(fd, disconnect, 2) != 2) {
    result = -1;
  }
done:
  if (ssl != NULL) SSL_free(ssl);
  ERR_clear_error();
  close(fd);
  return result;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: mqtt_connect PORT USER PASSWORD COUNT [CAFILE]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int count = atoi(argv[4]);
  SSL_CTX* ctx = NULL;
  if (argc > 5) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL || SSL_CTX_load_verify_locations(ctx, argv[5], NULL) != 1) {
      fprintf(stderr, "cannot load %s\n", argv[5]);
      return 1;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  }
  unsigned char packet[700];
  size_t size = connectPacket(packet, argv[2], argv[3]);
  double* times = calloc((size_t)count, sizeof *times);
  for (int i = 0; i < count; ++i) {
    times[i] = connectOnce(port, ctx, packet, size);
    if (times[i] < 0) {
      fprintf(stderr, "connection %d failed\n", i + 1);
      return 1;
    }
  }
  qsort(times, (size_t)count, sizeof *times, compare);
  printf("%.2f %.2f\n", times[count / 2], times[(count * 9) / 10]);
  free(times);
  if (ctx != NULL) SSL_CTX_free(ctx);
  return 0;
}
