// Figures of one process read from /proc: its established TCP connections and
// its resident memory. Any thread; each call reads the files afresh.
#ifndef QEV_UTIL_PROCESS_INFO_H_
#define QEV_UTIL_PROCESS_INFO_H_

#include <sys/types.h>

#include <string>

// TCP connections in the ESTABLISHED state whose sockets the process holds
// (its descriptors matched against its tcp and tcp6 tables); listening sockets
// do not count. With `remotePort` > 0, only connections to that port count.
// -1 when its descriptors can't be read.
int establishedTcpConnections(pid_t pid, int remotePort = 0,
                              const std::string& procRoot = "/proc");

// VmRSS of the process in kB; -1 when it can't be read.
long residentKb(pid_t pid, const std::string& procRoot = "/proc");

#endif  // QEV_UTIL_PROCESS_INFO_H_
