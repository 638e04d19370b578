// A small FastCGI client for tests: plays the web server's part on the daemon's
// unix socket (BEGIN_REQUEST, PARAMS, STDIN records; reads STDOUT until
// END_REQUEST), plus raw connections for sending malformed traffic.
#ifndef QEV_TESTING_FCGI_CLIENT_H_
#define QEV_TESTING_FCGI_CLIENT_H_

#include <cstdint>
#include <map>
#include <string>

namespace testing_support {

struct FcgiResult {
  bool completed = false;  // END_REQUEST arrived
  std::string output;      // everything the application wrote to STDOUT
};

// One request with the given parameters and body. Never throws; a connection
// that fails or ends early gives completed == false.
FcgiResult fcgiRequest(const std::string& socketPath,
                       const std::map<std::string, std::string>& params,
                       const std::string& body = "");

// One FastCGI record: version 1, `type`, request `id`, `content` and
// `padding` zero bytes after it. Tests build well-formed and hostile streams
// from it.
std::string fcgiRecord(uint8_t type, uint16_t id, const std::string& content,
                       uint8_t padding = 0);

// GET (or POST when a body is given) of REQUEST_URI, e.g. "/control.cgi?getStatus".
FcgiResult fcgiGet(const std::string& socketPath, const std::string& uri);
FcgiResult fcgiPost(const std::string& socketPath, const std::string& uri,
                    const std::string& body);

// The response without the header block; "<no header>" + output when the
// response did not start with it, and "<incomplete>" when the request failed.
std::string fcgiBody(const FcgiResult& result);

// A connected socket to the daemon, closed on destruction.
class RawConnection {
 public:
  explicit RawConnection(const std::string& socketPath);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Records of a request up to (not including) its STDIN.
  static std::string beginAndParams(const std::map<std::string, std::string>& params);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace testing_support

#endif  // QEV_TESTING_FCGI_CLIENT_H_
