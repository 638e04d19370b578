// The bridge link's state, from the broker's sockets and output lines (see
// bridge.h).
#include "broker/bridge.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/process_info.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

// Splits "<epoch>: <text>" as the broker writes its log lines.
bool splitLogLine(const std::string& line, time_t* when, std::string* text) {
  size_t colon = line.find(": ");
  if (colon == std::string::npos || colon == 0 || colon > 20) {
    *when = 0;
    *text = line;
    return false;
  }
  for (size_t i = 0; i < colon; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      *when = 0;
      *text = line;
      return false;
    }
  }
  int64_t seconds = 0;
  parseLeadingInt64(line, &seconds);
  *when = static_cast<time_t>(seconds);
  *text = line.substr(colon + 2);
  return true;
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

// True for "<start><reason><end>" with a reason that holds no ':', so that a
// client id that begins with the bridge's and goes on with ": ..." does not
// pass for it.
bool fixedFormWithReason(const std::string& text, const std::string& start, const char* end) {
  const size_t endSize = std::char_traits<char>::length(end);
  if (!startsWith(text, start) || text.size() < start.size() + endSize) return false;
  if (text.compare(text.size() - endSize, endSize, end) != 0) return false;
  return text.find(':', start.size()) >= text.size() - endSize;
}

// An error the broker logs about its bridge: a refusal by the central broker, a
// failure to connect or to agree on TLS (2), or only the bridge's connection
// dropped or closed (1); 0 for other lines. Only the bridge's own lines count:
// the forms that start with what no client can write at the start of a line,
// and the client lines in their exact form with exactly the bridge's local id,
// so that no client's id or topic can forge the link's state.
int bridgeErrorWeight(const std::string& text, const std::string& clientId) {
  for (const char* start : {"Connection Refused", "OpenSSL Error", "Error creating bridge",
                            "Error in initial bridge registration"}) {
    if (startsWith(text, start)) return 2;
  }
  if (clientId.empty()) return 0;
  const std::string client = "Client local." + clientId;
  for (const char* end : {" closed its connection.", " disconnected.",
                          " disconnected, not authorised.",
                          " has exceeded timeout, disconnecting."}) {
    if (text == client + end) return 1;
  }
  if (fixedFormWithReason(text, client + " disconnected: ", ".") ||
      fixedFormWithReason(text, "Bad socket read/write on client local." + clientId + ": ", "") ||
      text == std::string("Bridge connection ") + kBridgeConnectionName +
                  " has exceeded idle timeout, disconnecting.") {
    return 1;
  }
  return 0;
}


}  // namespace

// --- Link state ---------------------------------------------------------------------

bool linkSocketEstablished(pid_t pid, int32_t remotePort) {
  return pid > 0 && establishedTcpConnections(pid, remotePort) > 0;
}

BridgeLink bridgeLinkState(bool socketEstablished, const std::vector<std::string>& output,
                           const std::string& clientId) {
  BridgeLink link;
  size_t lastAttempt = 0;  // index + 1 of the last connection attempt, 0 when none
  size_t lastError = 0;    // index + 1 of the last error line
  int weight = 0;          // of the error shown, since the last attempt
  time_t attemptTime = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    time_t when;
    std::string text;
    splitLogLine(output[i], &when, &text);
    if (text.compare(0, 17, "Connecting bridge") == 0) {
      lastAttempt = i + 1;
      attemptTime = when;
      weight = 0;
      continue;
    }
    int lineWeight = bridgeErrorWeight(text, clientId);
    if (lineWeight == 0) continue;
    lastError = i + 1;
    // A dropped connection after a refusal says less than the refusal itself.
    if (lineWeight >= weight) {
      link.lastError = output[i];
      weight = lineWeight;
    }
  }
  link.connected = socketEstablished && (lastError == 0 || lastError < lastAttempt);
  if (link.connected && lastAttempt != 0) link.since = attemptTime;
  // An error before the connection that stands explains nothing any more.
  if (link.connected) link.lastError.clear();
  return link;
}

std::string bridgeLinkXml(const BridgeLink& link) {
  char since[32] = "";
  struct tm local;
  if (link.since != 0 && localtime_r(&link.since, &local) != nullptr) {
    strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
  }
  return xmlBoolElement("connected", link.connected) + xmlTextElement("connected_since", since) +
         xmlTextElement("last_error", escapeXmlText(link.lastError));
}
