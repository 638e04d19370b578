// The daemon's lines merged into the configuration file as the operator left
// it: a save replaces only what the daemon owns. mergeConfigText is pure;
// saveConfigFile writes the file (see config_file.h for its threads).
#ifndef QEV_BROKER_CONFIG_MERGE_H_
#define QEV_BROKER_CONFIG_MERGE_H_

#include <string>

#include "broker/config_file.h"

// The file after a save of `oldText`: each daemon line in place of its old one
// (a listener line keeps what follows its port, e.g. a bind address; a CR
// before the line end stays), later repeats of a directive the daemon owns
// dropped as they would override its value (log_type excepted: the broker adds
// those up), and missing daemon lines added: header lines after the last one
// present (else at the top), a line with an `after` behind that line,
// directives after the last one present (per_listener_settings before the
// first, acl_file directly after password_file), else at the end of the
// daemon's part. log_type, persistence_location and autosave_interval lines in
// the daemon's part go when the settings write none; a persistence_location
// outside it (which the broker refuses twice) keeps the daemon from adding its
// own. All other lines stay byte for byte. The TLS and bridge blocks are taken
// out of `oldText` and written afresh at the end. An empty `oldText` gives
// configFileText, as does a file the daemon
// wrote itself.
std::string mergeConfigText(const std::string& oldText, const BrokerSettings& settings,
                            const std::string& usersPath, const ConfigFileHeader& header);

// Replaces `path` with mergeConfigText of its current text (configFileText
// when it is missing), mode configFileMode. False when anything fails: the old file stays as it was,
// "Can't write config file" and the reason are logged. A file that exists but
// can't be read is not replaced: its foreign lines would be lost.
bool saveConfigFile(const std::string& path, const BrokerSettings& settings,
                    const std::string& usersPath, const ConfigFileHeader& header);

#endif  // QEV_BROKER_CONFIG_MERGE_H_
