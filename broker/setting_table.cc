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
// file order, file after, file first, reload
const SettingRow kRows[] = {
    // A reload keeps the listeners the broker opened at its start.
    {"listener", Kind::kNumber, &BrokerSettings::listener, nullptr, kListenerRange, isTlsPort,
     true, true, 20, nullptr, false, false},
    // A reload keeps the size the broker started with.
    {"max_packet_size", Kind::kNumber, &BrokerSettings::maxPacketSize, nullptr,
     kMaxPacketSizeRange, nullptr, true, false, 50, nullptr, false, false},
    {"memory_limit", Kind::kNumber, &BrokerSettings::memoryLimit, nullptr, kMemoryLimitRange,
     nullptr, false, false, 60, nullptr, false, true},
    {"max_connections", Kind::kNumber, &BrokerSettings::maxConnections, nullptr,
     kMaxConnectionsRange, nullptr, false, false, 70, nullptr, false, true},
    // Only saved: a change shows no restart notice, which the page relies on,
    // though the broker takes it only at a start. Never reloaded: after a
    // reload that changes it the broker refuses every client, anonymous ones
    // it allows too. First in the file, as it governs the lines after it.
    {"per_listener_settings", Kind::kZeroOrOne, nullptr, &BrokerSettings::perListenerSettings,
     {0, 1}, nullptr, false, false, 10, nullptr, true, false},
    // false drops the anonymous clients already connected.
    {"allow_anonymous", Kind::kOnOff, nullptr, &BrokerSettings::allowAnonymous, {0, 1}, nullptr,
     false, false, 25, nullptr, false, true},
    // The reloaded value decides whether the broker writes its store (at its
    // stop and each autosave).
    {"persistence", Kind::kOnOff, nullptr, &BrokerSettings::persistence, {0, 1}, nullptr, false,
     false, 80, "max_connections", false, true},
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
