// Probes of the broker's TCP listeners (as brokerListeners reads them from
// its configuration): a connect that wakes the broker or shows it accepts,
// and a bind that finds a port another program holds. Any thread; neither
// looks up a host name, so none waits for a resolver.
#ifndef QEV_BROKER_LISTENER_PROBE_H_
#define QEV_BROKER_LISTENER_PROBE_H_

#include <vector>

#include "broker/config_file.h"

// Connects once, without blocking, to each listener in turn (127.0.0.1 for a
// listener on every address, else its numeric bind address) and closes the
// connection at once. True at the first that accepted; false when none did.
bool connectToAnyListener(const std::vector<BrokerListener>& listeners);

// The port of the first listener whose address and port another socket holds
// (a bind, as the broker's, fails with EADDRINUSE); 0 when none.
int listenerPortInUse(const std::vector<BrokerListener>& listeners);

#endif  // QEV_BROKER_LISTENER_PROBE_H_
