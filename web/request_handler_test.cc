// The per-request logic without FastCGI: URI and query parsing, the name echo,
// the upload path and the origin refusals, against a manager in a fresh directory.
#include "web/request_handler.h"

#include <algorithm>
#include <string>
#include <vector>

#include "broker/broker_manager.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/test_support.h"
#include "testing/upload_body.h"
#include "testing/working_directory_fixture.h"
#include "util/log.h"

namespace {

using testing_support::dataUri;
using testing_support::escapePlus;
using testing_support::readFile;
using testing_support::writeFile;

// A body handed out in pieces of at most `piece` bytes, as a FastCGI stream may
// hand it out at record boundaries.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string text, size_t piece = 1 << 30)
      : text_(std::move(text)), piece_(piece) {}
  size_t read(char* buffer, size_t size) override {
    size_t n = std::min({size, piece_, text_.size() - pos_});
    text_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string text_;
  size_t piece_;
  size_t pos_ = 0;
};

class HandleRequestTest : public WorkingDirectoryTest {
 protected:
  HandleRequestTest() {
    writeFile("localdata/mosquitto.conf", "listener 1\n");
    writeFile("localdata/users.txt", "alice:hash\n");
  }

  // The response body; the header block must come first.
  std::string request(const char* method, const char* uri, const std::string& body = "",
                      size_t piece = 1 << 30) {
    StringBody reader(body, piece);
    std::string response = handleRequest(manager_, method, uri, reader);
    const std::string header = kResponseHeader;
    EXPECT_EQ(header, response.substr(0, header.size())) << (uri ? uri : "(null)");
    return response.substr(std::min(header.size(), response.size()));
  }
  std::string get(const char* uri) { return request("GET", uri); }
  std::string post(const char* uri, const std::string& body, size_t piece = 1 << 30) {
    return request("POST", uri, body, piece);
  }

  BrokerManager manager_;
};

TEST_F(HandleRequestTest, UriAndQuery) {
  struct Case {
    const char* uri;
    const char* body;
  } cases[] = {
      {"/local/app/control.cgi", "Failed to parse query"},
      {"/a b?getStatus", "Failed to parse URI"},
      {"http://[::1?getStatus", "Failed to parse URI"},
      {"/x?%zz", "Failed to parse URI"},
      {"", "Failed to parse query"},
      {"/x?", ""},
      {"/x?&&", ""},
      {"/x?getStatus", "Stopped"},
      {"/x?getStatus=", "Stopped"},
      {"/x?getStatus&&getStatus=junk", "StoppedStopped"},
      {"/x?getstatus", "<response>Unknown param:getstatus=</response>\n"},
      {"/x?name=abc&getStatus",
       "abc<response>Unknown param:name=abc</response>\nStopped"},
      {"/x?getStatus&name=&name=b+c", "b cStopped<response>Unknown param:name=</response>\n"
                                     "<response>Unknown param:name=b c</response>\n"},
      {"/x?foo=a+b%3Ac%26d=e", "<response>Unknown param:foo=a b:c&d=e</response>\n"},
      {"/x?name", "<response>Unknown param:name=</response>\n"},
      {"/x?k=a%00b", "<response>Unknown param:k=a</response>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.body, get(c.uri)) << c.uri;
  EXPECT_EQ("Failed to parse URI", request(nullptr, nullptr));
  EXPECT_EQ("Stopped", request(nullptr, "/x?getStatus"));
}

// Requests whose parse outgrows the block kept for it on the stack: the rest
// comes from the heap, and both kinds of memory are released.
TEST_F(HandleRequestTest, LongPathsAndQueries) {
  std::string path;
  for (int i = 0; i < 300; ++i) path += "/segment";
  std::string query = "name=" + std::string(3000, 'n');
  std::string expected = std::string(3000, 'n');
  for (int i = 0; i < 200; ++i) {
    query += "&getStatus";
  }
  expected += "<response>Unknown param:name=" + std::string(3000, 'n') + "</response>\n";
  for (int i = 0; i < 200; ++i) expected += "Stopped";
  for (const std::string& uri : {path + "?" + query, "/x?" + query, path + "?getStatus"}) {
    const bool withQuery = uri.find("name=") != std::string::npos;
    EXPECT_EQ(withQuery ? expected : "Stopped", get(uri.c_str())) << uri.size();
  }
}

TEST_F(HandleRequestTest, UploadBodies) {
  // CR LF and control characters go; the text is stored with "\n" line ends.
  EXPECT_EQ("<response>true</response>",
            post("/x?uploadConfigBase64", dataUri("a\r\nb\tc\x01\xC3\xA9")));
  EXPECT_EQ("a\nbc\xC3\xA9\n", readFile("localdata/mosquitto.conf"));

  // A form field holding the data URI, percent-encoded by the browser.
  const std::string text = "listener 1884\n# >>>?\n";
  ASSERT_NE(std::string::npos, dataUri(text).find('+'));
  EXPECT_EQ("<response>true</response>",
            post("/x?uploadConfigBase64", "file=" + escapePlus(dataUri(text))));
  EXPECT_EQ(text, readFile("localdata/mosquitto.conf"));
  // A bare "+" arrives as a space, which is no base64.
  EXPECT_EQ("<reponse>Error Catch - file error</response>\n",
            post("/x?uploadConfigBase64", dataUri(text)));
  EXPECT_EQ(text, readFile("localdata/mosquitto.conf"));

  EXPECT_EQ("<reponse>Base64 file error</response>\n",
            post("/x?uploadConfigBase64", "listener 1885\n"));
  EXPECT_EQ("<reponse>Error Catch - file error</response>\n",
            post("/x?uploadConfigBase64", "data:text/plain;base64,Zm9vY"));
  EXPECT_EQ(text, readFile("localdata/mosquitto.conf"));

  // Only the first value-less pair sees the body; a pair with "=" reads nothing.
  EXPECT_EQ("<response>true</response><reponse>Base64 file error</response>\n",
            post("/x?uploadUsersBase64&uploadConfigBase64", dataUri("bob:x\n")));
  EXPECT_EQ("bob:x\n", readFile("localdata/users.txt"));
  EXPECT_EQ("<response>true</response><response>true</response>",
            post("/x?uploadConfigBase64=&uploadUsersBase64", dataUri("carol:y")));
  EXPECT_EQ("", readFile("localdata/mosquitto.conf"));
  EXPECT_EQ("carol:y\n", readFile("localdata/users.txt"));

  // A GET never reads a body: the upload empties the file.
  EXPECT_EQ("<response>true</response>", get("/x?uploadUsersBase64"));
  EXPECT_EQ("", readFile("localdata/users.txt"));

  // A debug level sent as a file arrives with its line end.
  EXPECT_EQ("<response>Invalid Param</response>\n", post("/x?DEBUG_LEVEL", dataUri("3")));
  EXPECT_EQ(1, debugLevel.load());
}

// The body limit: a body of 102400 bytes counts, even from a stream that hands
// out small pieces; one byte more and it is refused whole, file untouched.
TEST_F(HandleRequestTest, UploadBodyLimit) {
  std::string text;
  while (text.size() < 76500) text += "abcdefghi\n";
  std::string encoded = dataUri(text);
  std::string lead(kBodyLimit - encoded.size(), 'x');
  ASSERT_EQ(kBodyLimit, (lead + encoded).size());

  for (size_t piece : {size_t{1} << 30, size_t{65535}, size_t{1000}}) {
    writeFile("localdata/mosquitto.conf", "");
    StringBody reader(lead + encoded, piece);
    std::string response = handleRequest(manager_, "POST", "/x?uploadConfigBase64", reader);
    EXPECT_EQ(std::string(kResponseHeader) + "<response>true</response>", response) << piece;
    EXPECT_EQ(text, readFile("localdata/mosquitto.conf")) << piece;

    writeFile("localdata/mosquitto.conf", "kept\n");
    for (const std::string& beyond : {std::string("A"), std::string("AAAA"), std::string(50000, 'A')}) {
      StringBody longer(lead + encoded + beyond, piece);
      response = handleRequest(manager_, "POST", "/x?uploadConfigBase64", longer);
      EXPECT_EQ(std::string(kResponseHeader) + "<response>false</response>", response) << piece;
      EXPECT_EQ("kept\n", readFile("localdata/mosquitto.conf")) << piece;
    }
  }
}

TEST_F(HandleRequestTest, EveryTruncationIsAnswered) {
  const std::string uri = "/local/mqttbroker_qev/control.cgi?name=a%3Ab&getStatus=&uploadUsersBase64";
  for (size_t n = 0; n <= uri.size(); ++n) {
    get(uri.substr(0, n).c_str());
  }
  const std::string body = "f=" + escapePlus(dataUri("dave:pw\r\nerin:pw2\r\n"));
  for (size_t n = 0; n <= body.size(); ++n) {
    std::string answer = post("/x?uploadUsersBase64", body.substr(0, n));
    // A cut that leaves a partial account line is refused whole (false).
    EXPECT_TRUE(answer == "<response>true</response>" || answer == "<response>false</response>" ||
                answer.rfind("<reponse>", 0) == 0) << n << ": " << answer;
  }
}

TEST_F(HandleRequestTest, TraceLinesHidePasswords) {
  std::vector<std::string> log;
  {
    LogCapture capture(5);
    get("/x?addUser=dave%3AS3cretOne&passUser=dave:S3cretTwo&addUser&listener=1900");
    post("/x?addUser", dataUri("erin:S3cretThree"));
    log = capture.lines();
  }

  bool sawKey = false;
  for (const auto& line : log) {
    EXPECT_EQ(std::string::npos, line.find("S3cret")) << line;
    sawKey |= line == "Process key [addUser], Value [dave:******]";
  }
  EXPECT_TRUE(sawKey);
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                 "Parsing URI: /x?addUser=dave:******&passUser=dave:******"
                                 "&addUser&listener=1900"));
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "Process key [listener], Value [1900]"));
}

// The web server takes the body only after exactly these bytes, the blank line
// included; the other tests compare against kResponseHeader itself.
TEST_F(HandleRequestTest, ResponseStartsWithTheLiteralHeaderBlock) {
  const std::string header =
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "\r\n";
  EXPECT_EQ(std::string(kResponseHeader), header);
  StringBody none("");
  EXPECT_EQ(handleRequest(manager_, "GET", "/x?getStatus", none), header + "Stopped");
  EXPECT_EQ(handleRequest(manager_, "GET", "/x y", none), header + "Failed to parse URI");
}

}  // namespace
