// The smallest daemon of the daemon's kind, for the memory comparison: the same
// libraries (GLib main loop on the main thread, libfcgi on a second thread,
// uriparser for the query), SIGTERM through GLib, and a getStatus answer.
//   FCGI_SOCKET_NAME=/path/to.sock minimal_daemon
#include <fcgiapp.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <uriparser/Uri.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char kHeader[] =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

std::string answer(const char* uri) {
  std::string out = kHeader;
  UriUriA parsed;
  const char* errorPos = nullptr;
  if (uri == nullptr || uriParseSingleUriA(&parsed, uri, &errorPos) != URI_SUCCESS) {
    return out + "Failed to parse URI";
  }
  UriQueryListA* pairs = nullptr;
  int count = 0;
  if (parsed.query.first != nullptr &&
      uriDissectQueryMallocA(&pairs, &count, parsed.query.first, parsed.query.afterLast) ==
          URI_SUCCESS) {
    for (UriQueryListA* pair = pairs; pair != nullptr; pair = pair->next) {
      out += std::strcmp(pair->key, "getStatus") == 0 ? "Running" : "Unknown";
    }
    uriFreeQueryListA(pairs);
  }
  uriFreeUriMembersA(&parsed);
  return out;
}

void serve(int socket) {
  FCGX_Request request;
  FCGX_InitRequest(&request, socket, 0);
  while (FCGX_Accept_r(&request) == 0) {
    std::string out = answer(FCGX_GetParam("REQUEST_URI", request.envp));
    FCGX_PutStr(out.data(), static_cast<int>(out.size()), request.out);
    FCGX_Finish_r(&request);
  }
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  const char* path = std::getenv("FCGI_SOCKET_NAME");
  if (path == nullptr || FCGX_Init() != 0) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  int socket = FCGX_OpenSocket(path, 20);
  if (socket < 0) return 1;
  chmod(path, 0777);  // the web server runs as another user

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  std::thread(serve, socket).detach();
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
