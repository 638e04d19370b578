// The settings of the configuration file's two blocks, the bridge's
// (bridge.h) and the TLS listener's (tls_listener.h), one row each: the control
// key (also its element in getBridgeXML/getTlsXML), its kind, its check, the
// block's lines that carry it, and whether it is a secret. The dispatcher, the
// checks, the answers, the blocks' writers and readers and the trace lines'
// redaction all read these rows; the default is the BridgeSettings or
// TlsSettings member's. The broker's own settings have their rows in
// setting_table.h. Any thread (constant data and pure functions).
#ifndef QEV_BROKER_BLOCK_SETTING_TABLE_H_
#define QEV_BROKER_BLOCK_SETTING_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broker/config_file.h"

// What a block's lines need besides the settings.
struct BlockFileContext {
  std::string serial;        // the bridge's default client id follows it
  std::string bridgeCaPath;  // the uploaded CA certificate
  TlsPaths tlsPaths;
};

struct BlockSettingRow {
  enum class Block { kBridge, kTls };
  enum class Kind {
    kSwitch,  // given as true, false, 1 or 0; shown as true/false
    kNumber,  // a number `check` accepts; shown in digits
    kText,    // a text `check` accepts; shown escaped
    kChoice,  // one of the two `words`; the second sets the flag
    kRules,   // the bridge's topic rules, one a line; shown as <topic> elements
  };
  const char* key;
  Block block;
  Kind kind;
  // Where the value lives, by kind.
  bool* (*flag)(BrokerSettings* settings);          // kSwitch, kChoice
  int32_t* (*number)(BrokerSettings* settings);     // kNumber
  std::string* (*text)(BrokerSettings* settings);   // kText
  // kNumber: read as at most this many digits (0: any signed 32-bit number),
  // refused with `notNumber` otherwise.
  size_t digits;
  const char* notNumber;
  // kNumber, kText: the reason a value is refused, or empty; it sees the
  // other settings as they stand.
  std::string (*checkNumber)(int32_t value, const BrokerSettings& settings);
  std::string (*checkText)(const std::string& value);
  const char* words[2];  // kChoice
  // kText: empty stands for a default made from the serial number, which the
  // answer shows, with <key>_default telling so.
  bool serialDefault;
  // Never shown: the answer says "******" (or nothing when none is set), and
  // downloads and trace lines hide it.
  bool secret;
  // A true value needs the client CA uploaded first.
  bool needsClientCa;
  // The directive its line starts with in the block (nullptr: none, or more
  // than one).
  const char* directive;
  // The block's lines that carry the value ("\n"-ended, without the "# " of a
  // block that is off; empty when none), and where they go among the block's
  // fixed lines (bridge_config.cc, tls_listener.cc). nullptr: the value has no
  // line of its own (it travels in another row's line or the block's header).
  std::string (*fileLines)(const BlockSettingRow& row, const BrokerSettings& settings,
                           const BlockFileContext& context);
  int fileOrder;
  // Takes the block's line "<directive> <value>" when it carries the value:
  // true when it did. A hand-edited value the key would refuse is left out.
  bool (*readLine)(const BlockSettingRow& row, const std::string& directive,
                   const std::string& value, BrokerSettings* settings);
};

// The rows, in the order of the dispatcher and of the answers.
struct BlockSettingRows {
  const BlockSettingRow* first;
  size_t count;
  const BlockSettingRow* begin() const { return first; }
  const BlockSettingRow* end() const { return first + count; }
};
BlockSettingRows blockSettingRows(BlockSettingRow::Block block);

// The row of `key`, or nullptr.
const BlockSettingRow* findBlockSettingRow(const std::string& key);

// Reads `value` as the row's key takes it into *settings, a copy the caller
// drops when this returns a reason: the value is stored even when a check
// refuses it. *malformed (when given) tells whether the value was not of the
// row's kind at all (no number, no switch); *settings is then untouched.
std::string applyBlockSetting(const BlockSettingRow& row, const std::string& value,
                              BrokerSettings* settings, bool* malformed = nullptr);

// The block's rows as elements of its answer, in row order.
std::string blockSettingsXml(BlockSettingRow::Block block, const BrokerSettings& settings,
                             const std::string& serial);

// Lines of a block and their place in it (a row's fileOrder).
struct BlockLines {
  int order;
  std::string lines;  // "\n"-ended
};
// What goes between the block's header and its closing separator: the lines
// of the block's rows and the block's `fixed` lines, in file order, each
// behind "# " when the block is off (read back, ignored by the broker).
std::string blockFileBody(BlockSettingRow::Block block, const BrokerSettings& settings,
                          const BlockFileContext& context, std::vector<BlockLines> fixed,
                          bool on);

// Hands the block's line (without its "# ") to the row that carries it.
void readBlockLine(BlockSettingRow::Block block, const std::string& line,
                   BrokerSettings* settings);

#endif  // QEV_BROKER_BLOCK_SETTING_TABLE_H_
