// The broker settings, one row each: the control key (also the configuration
// file's directive and the getConfigXML element), its kind, its range or
// check, and whether a running broker takes a change on reload or it waits for
// a restart. The dispatcher, the
// manager's setters, getConfigXML and the file's reader all read these rows;
// the default is the BrokerSettings member's. Any thread (constant data).
#ifndef QEV_BROKER_SETTING_TABLE_H_
#define QEV_BROKER_SETTING_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "broker/config_file.h"

struct SettingRow {
  enum class Kind {
    kNumber,     // a signed 32-bit number within `range`
    kZeroOrOne,  // given as 0 or 1, shown and written as false/true
    kOnOff,      // given as a text holding "true" or not, shown and written as false/true
  };
  const char* key;
  Kind kind;
  int32_t BrokerSettings::*number;  // kNumber
  bool BrokerSettings::*flag;       // kZeroOrOne, kOnOff
  SettingRange range;               // kNumber
  // A further check of a number within range: true refuses it.
  bool (*refuses)(const BrokerSettings& settings, int32_t value);
  // A change raises restartRequired at once: the broker takes it only when it
  // starts (false for a reloaded row, and for one whose change shows no notice).
  bool restart;
  // The file line may carry one more word after the value (a bind address).
  bool lineArgument;
  // Where its line "<key> <value>" goes among the daemon's directives
  // (config_file.cc: password_file is 30, acl_file 40), and the line a save
  // puts it right behind when the old file lacks it (nullptr: the general
  // placement).
  int fileOrder;
  const char* fileAfter;
  // The line governs the directives after it: a save that adds it puts it
  // before the first of them.
  bool fileFirst;
  // A running broker takes a changed line when it reloads its file (SIGHUP),
  // clients staying connected; saveConfig then reloads it. Measured against
  // mosquitto 2.0.11 (setting_table_test.cc): false where the broker keeps
  // the old value, refuses the reload, or comes out of it in a state a start
  // on the same file would not give.
  bool reload;
};

// The rows, in getConfigXML's order: the numbers, then the flags.
struct SettingRows {
  const SettingRow* first;
  size_t count;
  const SettingRow* begin() const { return first; }
  const SettingRow* end() const { return first + count; }
};
SettingRows settingRows();

// The file line "<key> <value>" of the row's setting.
std::string settingLine(const SettingRow& row, const BrokerSettings& settings);

// The row of `key`, or nullptr.
const SettingRow* findSettingRow(const std::string& key);

#endif  // QEV_BROKER_SETTING_TABLE_H_
