// SystemStats: memory figures of the device from /proc/meminfo, and CPU and
// memory figures of one task from /proc/<id>/stat, /proc/stat and
// /proc/<id>/statm. One instance per use; not shared between threads.
// All figures are unsigned 32-bit and wrap, as on the camera.
#ifndef QEV_UTIL_SYSTEM_STATS_H_
#define QEV_UTIL_SYSTEM_STATS_H_

#include <cstdint>
#include <string>

class SystemStats {
 public:
  // `procRoot` is where the proc files are read; tests point it at fixtures.
  explicit SystemStats(std::string procRoot = "/proc");

  // Reads MemTotal, MemFree, MemAvailable and rebuilds memInfoXml. False (and
  // nothing changed) when meminfo can't be opened.
  bool readMemInfo();
  // Samples the task's stat, the system's stat and the task's statm; logs the
  // figures at level 5. False at the first file that can't be opened.
  bool sampleTask(int32_t taskId);

  uint32_t utime = 0;
  uint32_t stime = 0;
  uint32_t vsize = 0;
  uint32_t totalTime = 0;
  uint32_t sizeBytes = 0;
  uint32_t residentBytes = 0;
  uint32_t shareBytes = 0;
  uint32_t textBytes = 0;
  uint32_t libBytes = 0;
  uint32_t dataBytes = 0;
  uint32_t dtBytes = 0;
  uint32_t memFree = 0;
  uint32_t memAvailable = 0;
  uint32_t memTotal = 0;
  // "<MemTotal>n</MemTotal><MemFree>n</MemFree><MemAvailable>n</MemAvailable>".
  std::string memInfoXml;

  // Number of meminfo lines the last readMemInfo consumed (for tests).
  int memInfoLinesRead = 0;

 private:
  std::string procRoot_;
};

#endif  // QEV_UTIL_SYSTEM_STATS_H_
