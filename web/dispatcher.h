// dispatchAction: maps one query pair (key, value) of a web request to its action
// and returns the answer text. Runs on the FastCGI thread; the manager's
// operations lock the manager themselves.
#ifndef QEV_WEB_DISPATCHER_H_
#define QEV_WEB_DISPATCHER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class BrokerManager;

std::string dispatchAction(BrokerManager& manager, const std::string& key,
                           const std::string& value);

// Called before the pair `key` when the pair `nextKey` follows it and is sure
// to run: the manager begins what of the next action can overlap this one
// (BrokerManager::beginAhead, which holds the rule; the key table says which
// step each key is).
void beginAhead(BrokerManager& manager, const char* key, const char* nextKey);

// The keys dispatchAction knows, in the order they are tried.
std::vector<std::string> dispatcherKeys();

// The value of `key` is a secret, hidden whole in trace lines: a settings
// row marked secret (block_setting_table.h), or an upload of key material.
bool isSecretKey(const std::string& key);

// "true" anywhere in the value, ignoring case.
bool containsTrue(const std::string& value);

// Kernel task id of the FastCGI thread (0 until it starts).
extern std::atomic<int32_t> threadTaskId;
// threadTaskId; logs "FastCGI Thread ID=%d" at level 5 on every call.
int32_t currentThreadTaskId();

#endif  // QEV_WEB_DISPATCHER_H_
