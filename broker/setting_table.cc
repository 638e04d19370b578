// The broker settings' rows (see setting_table.h).
#include "broker/setting_table.h"

#include <cstring>
#include <iterator>

#include "util/xml.h"

namespace {

// The plain listener can't take the TLS listener's port.
bool isTlsPort(const BrokerSettings& settings, int32_t value) {
  return value == settings.tls.listener;
}

using Kind = SettingRow::Kind;

// key, kind, number field, flag field, range, check, restart, line argument,
// file order, file after, file first
const SettingRow kRows[] = {
    {"listener", Kind::kNumber, &BrokerSettings::listener, nullptr, kListenerRange, isTlsPort,
     true, true, 20, nullptr, false},
    {"max_packet_size", Kind::kNumber, &BrokerSettings::maxPacketSize, nullptr,
     kMaxPacketSizeRange, nullptr, true, false, 50, nullptr, false},
    {"memory_limit", Kind::kNumber, &BrokerSettings::memoryLimit, nullptr, kMemoryLimitRange,
     nullptr, true, false, 60, nullptr, false},
    {"max_connections", Kind::kNumber, &BrokerSettings::maxConnections, nullptr,
     kMaxConnectionsRange, nullptr, true, false, 70, nullptr, false},
    // Only saved: a change shows no restart notice, which the page relies on,
    // though the broker takes it at a start like the others. First in the
    // file, as it governs the lines after it.
    {"per_listener_settings", Kind::kZeroOrOne, nullptr, &BrokerSettings::perListenerSettings,
     {0, 1}, nullptr, false, false, 10, nullptr, true},
    {"allow_anonymous", Kind::kOnOff, nullptr, &BrokerSettings::allowAnonymous, {0, 1}, nullptr,
     true, false, 25, nullptr, false},
    {"persistence", Kind::kOnOff, nullptr, &BrokerSettings::persistence, {0, 1}, nullptr, true,
     false, 80, "max_connections", false},
};

}  // namespace

std::string settingLine(const SettingRow& row, const BrokerSettings& settings) {
  const std::string value = row.kind == Kind::kNumber ? std::to_string(settings.*row.number)
                                                      : boolText(settings.*row.flag);
  return std::string(row.key) + " " + value;
}

SettingRows settingRows() { return {kRows, std::size(kRows)}; }

const SettingRow* findSettingRow(const std::string& key) {
  for (const SettingRow& row : kRows) {
    if (key == row.key) return &row;
  }
  return nullptr;
}
