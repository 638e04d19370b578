// The broker's bridge to a central broker: one outgoing connection from the
// camera's broker that forwards chosen topics both ways. This header holds the
// settings (`BridgeSettings`) and their validation (bridge.cc), the topic
// rules' grammar (bridge_topics.cc), the CA upload's check (bridge_ca.cc), the
// block of lines they take in the configuration file and the reading of that
// block back (bridge_config.cc), and the link's state as seen from the
// broker's sockets in /proc and its output lines (bridge_link.cc).
//
// Threads: pure functions of their arguments, except linkSocketEstablished,
// which reads /proc; the manager calls them under its lock.
#ifndef QEV_BROKER_BRIDGE_H_
#define QEV_BROKER_BRIDGE_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

// One topic rule: the broker's "topic <pattern> <direction> <qos> [<local
// prefix> <remote prefix>]".
struct BridgeTopic {
  std::string pattern;
  std::string direction = "out";  // out, in or both
  int32_t qos = 0;
  std::string localPrefix;
  std::string remotePrefix;
  bool operator==(const BridgeTopic& other) const;
};

struct BridgeSettings {
  bool enabled = false;
  std::string address;  // host name or IPv4 address of the central broker
  int32_t port = 1883;
  std::string remoteUsername;
  std::string remotePassword;  // never shown: "******"
  std::vector<BridgeTopic> topics;
  bool tls = false;
  // With TLS: the central broker's certificate is checked against the uploaded
  // CA certificate (true) or the system's CA store (false).
  bool uploadedCa = false;
  std::string clientId;  // empty: bridgeDefaultClientId(serial number)
  bool operator==(const BridgeSettings& other) const;
  bool operator!=(const BridgeSettings& other) const { return !(*this == other); }
};

// Where the system's CA certificates are (Debian and the camera alike).
inline constexpr char kSystemCaPath[] = "/etc/ssl/certs";
inline constexpr size_t kMaxBridgeTopics = 64;
// The connection's name in the broker's file and its output lines.
inline constexpr char kBridgeConnectionName[] = "central";

// "cam-" and the serial number ("cam-unknown" without one): unique per camera
// at the central broker.
std::string bridgeDefaultClientId(const std::string& serial);

// --- Validation ----------------------------------------------------------------
// Each returns an empty text when the value is acceptable, otherwise the reason
// in a sentence for the operator. Nothing the broker's syntax cannot hold gets
// through: no line ends, no control characters, no spaces where the broker
// splits words.

// What the broker refuses in any line of its file (refusedBrokerText), after
// which it does not start at all: `what` and the reason, or empty.
std::string brokerTextError(const std::string& text, const char* what);
std::string checkBridgeAddress(const std::string& address);
std::string checkBridgePort(int32_t port);
std::string checkBridgeUsername(const std::string& name);
std::string checkBridgePassword(const std::string& password);
std::string checkBridgeClientId(const std::string& id);
// Parses the rule list: one rule a line, "<pattern> <direction> <qos> [<local
// prefix> [<remote prefix>]]", words split by spaces, "" for an empty prefix;
// blank lines are skipped. On success stores the rules in *topics.
std::string parseBridgeTopics(const std::string& text, std::vector<BridgeTopic>* topics);
// One rule in the form parseBridgeTopics reads ("cam/# out 1").
std::string bridgeTopicText(const BridgeTopic& topic);
// What must hold before the bridge is enabled: an address and a rule; with the
// uploaded CA chosen, the file at `caPath` exists.
std::string checkBridgeComplete(const BridgeSettings& settings, bool caFileExists);
// An uploaded CA file: at least one PEM certificate block, each framed by its
// BEGIN and END lines around standard base64 of a DER sequence. Text around the
// blocks is left out; any other block (a private key pasted after the
// certificate above all) refuses the whole text. On success stores only the
// certificate blocks, "\n"-ended, in *certificates.
std::string checkCaCertificate(const std::string& text, std::string* certificates);

// A password needs a user name: the reason, or empty.
std::string checkBridgeCredentials(const BridgeSettings& settings);

// Sets one setting by its name, the control key of its row in
// block_setting_table.h (applyBlockSetting), and checks the credentials.
// Returns the reason and changes nothing when the value is refused; an unknown
// name is refused too.
std::string applyBridgeSetting(const std::string& name, const std::string& value,
                               BridgeSettings* settings);

// The settings as XML elements without a wrapper (blockSettingsXml), the
// password as "******" (or empty when none is set), the client id as in
// effect.
std::string bridgeSettingsXml(const BridgeSettings& settings, const std::string& serial);

// --- Configuration file --------------------------------------------------------

// The bridge's block of the configuration file, empty when the settings are
// the defaults (the file then holds no trace of a bridge). An enabled bridge is
// written as the broker's directives; a disabled one as the same lines
// commented out, so it reads back but the broker ignores it.
std::string bridgeConfigText(const BridgeSettings& settings, const std::string& serial,
                             const std::string& caPath);
// A running broker ignores the block when it reloads its file: a bridge added
// is not made, one removed or changed keeps its link and topics until the
// broker restarts (mosquitto 2.0.11, setting_table_test.cc).
inline constexpr bool kBridgeBlockReloads = false;

// `text` without the bridge's block (from its "# BRIDGE = ..." line through its
// closing separator and the empty line after it); everything else byte for byte.
std::string withoutBridgeBlock(const std::string& text);

// The line with a remote password replaced by "******", for the log.
std::string redactBridgeLine(const std::string& line);

// A configuration text for download: each remote_password line's value as
// "******" (line ends kept).
std::string hideBridgePasswords(const std::string& text);
// An uploaded text: "remote_password ******" lines (a downloaded file sent
// back) get `password` again when there is one.
std::string restoreBridgePassword(const std::string& text, const std::string& password);

// Reads the block back line by line, in the order of the file.
class BridgeConfigReader {
 public:
  void parseLine(const std::string& line, BridgeSettings* settings);

 private:
  bool inBlock_ = false;
};

// --- Link state ----------------------------------------------------------------

struct BridgeLink {
  bool connected = false;
  time_t since = 0;       // when the broker connected the bridge, 0 when unknown
  std::string lastError;  // the broker's last error line about the bridge
};

// True when the process `pid` holds an established TCP connection to
// `remotePort`: the broker's only outgoing connections are its bridges.
bool linkSocketEstablished(pid_t pid, int32_t remotePort);
// The link's state from the socket check and the broker's output lines (oldest
// first, each "<epoch seconds>: <text>"): connected when the socket stands and
// no refusal or disconnection of the bridge followed its last connection
// attempt. The last error only while not connected.
BridgeLink bridgeLinkState(bool socketEstablished, const std::vector<std::string>& output,
                           const std::string& clientId);
// <connected>, <connected_since> (local time, empty when unknown or not
// connected) and <last_error>, escaped.
std::string bridgeLinkXml(const BridgeLink& link);

#endif  // QEV_BROKER_BRIDGE_H_
