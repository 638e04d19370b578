// Memory and CPU figures from /proc (see system_stats.h). Runs on the main
// thread at start-up and on the FastCGI thread for the status actions.
#include "util/system_stats.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "util/log.h"

namespace {

// Parses a whole token of decimal digits into a wrapping 32-bit value, so the
// figures come out the same on the 32-bit camera and on a 64-bit host. False
// for anything else (a sign included), which ends the parse of the file.
bool parseCount(const std::string& token, uint32_t* value) {
  if (token.empty()) return false;
  uint32_t result = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    result = result * 10u + static_cast<uint32_t>(c - '0');
  }
  *value = result;
  return true;
}

// The number that starts at the line's first digit, up to the first non-digit;
// 0 when the line holds no digit.
uint32_t leadingNumber(const std::string& line) {
  size_t position = line.find_first_of("0123456789");
  uint32_t result = 0;
  for (; position < line.size() && line[position] >= '0' && line[position] <= '9'; ++position) {
    result = result * 10u + static_cast<uint32_t>(line[position] - '0');
  }
  return result;
}

bool startsWith(const std::string& line, const char* key) { return line.find(key) == 0; }

// Reads the next white-space separated token as a count into *value. False at
// the end of the stream or at a token that is not a count.
bool nextCount(std::istream& in, uint32_t* value) {
  std::string token;
  return static_cast<bool>(in >> token) && parseCount(token, value);
}

bool skipTokens(std::istream& in, int count) {
  std::string token;
  for (int i = 0; i < count; ++i) {
    if (!(in >> token)) return false;
  }
  return true;
}

}  // namespace

SystemStats::SystemStats(std::string procRoot) : procRoot_(std::move(procRoot)) {}

bool SystemStats::readMemInfo() {
  std::ifstream file(procRoot_ + "/meminfo");
  if (!file) {
    DIAG_LOG(kLogFailure, "Can't open /proc/meminfo");
    return false;
  }
  memFree = 0;
  memAvailable = 0;
  memTotal = 0;
  memInfoLinesRead = 0;
  std::string line;
  // The three keys lead the file on current kernels; the rest is not needed.
  while (std::getline(file, line)) {
    ++memInfoLinesRead;
    if (startsWith(line, "MemFree:")) {
      memFree = leadingNumber(line);
    } else if (startsWith(line, "MemAvailable:")) {
      memAvailable = leadingNumber(line);
    } else if (startsWith(line, "MemTotal:")) {
      memTotal = leadingNumber(line);
    }
    if (memFree != 0 && memAvailable != 0 && memTotal != 0) break;
  }
  memInfoXml = "<MemTotal>" + std::to_string(memTotal) + "</MemTotal><MemFree>" +
               std::to_string(memFree) + "</MemFree><MemAvailable>" + std::to_string(memAvailable) +
               "</MemAvailable>";
  return true;
}

bool SystemStats::sampleTask(int32_t taskId) {
  const std::string taskDir = procRoot_ + "/" + std::to_string(taskId);

  // Step 1: the task's CPU times and virtual size.
  const std::string statPath = taskDir + "/stat";
  std::ifstream statFile(statPath);
  if (!statFile) {
    DIAG_LOG(kLogFailure, "Can't open stat file %s", statPath.c_str());
    return false;
  }
  std::string statText((std::istreambuf_iterator<char>(statFile)),
                       std::istreambuf_iterator<char>());
  statFile.close();
  // The command name is in parentheses and may itself hold spaces or ")", so
  // the fields are counted from after the last ")" (the state, field 3).
  size_t nameEnd = statText.rfind(')');
  std::istringstream fields(nameEnd == std::string::npos ? statText : statText.substr(nameEnd + 1));
  if (nameEnd != std::string::npos || skipTokens(fields, 2)) {
    if (skipTokens(fields, 11) && nextCount(fields, &utime) && nextCount(fields, &stime) &&
        skipTokens(fields, 7)) {
      nextCount(fields, &vsize);
    }
  }

  // Step 2: the system-wide CPU time, from the aggregate "cpu" line only.
  std::ifstream systemStatFile(procRoot_ + "/stat");
  if (!systemStatFile) {
    DIAG_LOG(kLogFailure, "Can't open /proc/stat");
    return false;
  }
  std::string cpuLine;
  std::getline(systemStatFile, cpuLine);
  systemStatFile.close();
  std::istringstream cpuFields(cpuLine);
  uint32_t userTime = 0;
  uint32_t niceTime = 0;
  uint32_t systemTime = 0;
  uint32_t allTime = 0;
  uint32_t count = 0;
  skipTokens(cpuFields, 1);
  // The time since boot is the sum of user, nice, system, idle, iowait, irq,
  // softirq and steal; the guest counts that may follow are already part of
  // user and nice.
  const int kTimeFields = 8;
  for (int index = 0; index < kTimeFields && nextCount(cpuFields, &count); ++index) {
    if (index == 0) userTime = count;
    if (index == 1) niceTime = count;
    if (index == 2) systemTime = count;
    allTime += count;
  }
  totalTime = allTime;

  // Step 3: the task's memory, which statm gives in pages.
  const uint32_t pageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  std::ifstream statmFile(taskDir + "/statm");
  if (!statmFile) {
    DIAG_LOG(kLogFailure, "Can't open /proc/[PID]/stat");
    return false;
  }
  uint32_t* const byteFigures[] = {&sizeBytes, &residentBytes, &shareBytes, &textBytes,
                                   &libBytes,  &dataBytes,     &dtBytes};
  for (uint32_t* figure : byteFigures) {
    uint32_t pages = 0;
    if (!nextCount(statmFile, &pages)) break;
    *figure = pages * pageSize;
  }
  statmFile.close();

  // Step 4: the figures go to the trace log only.
  const double cpuTime = static_cast<double>(static_cast<uint32_t>(utime + stime)) /
                         static_cast<double>(totalTime) * 100.0;
  DIAG_LOG(kLogTrace, "PID %d stat, utime=%lu, stime=%lu, vsize=%lu", taskId,
           static_cast<unsigned long>(utime), static_cast<unsigned long>(stime),
           static_cast<unsigned long>(vsize));
  DIAG_LOG(kLogTrace, "CpuTime = %f, UserTime=%lu,niceTime=%lu,systemTime=%lu,totalTime=%lu",
           cpuTime, static_cast<unsigned long>(userTime), static_cast<unsigned long>(niceTime),
           static_cast<unsigned long>(systemTime), static_cast<unsigned long>(totalTime));
  DIAG_LOG(kLogTrace,
           "sizeInKB = %lu,residentInKB=%lu,shareInKB=%lu,textInKB=%lu,libInKB=%lu,dataInKB=%lu,"
           "dtInKB=%lu",
           static_cast<unsigned long>(sizeBytes >> 10),
           static_cast<unsigned long>(residentBytes >> 10),
           static_cast<unsigned long>(shareBytes >> 10),
           static_cast<unsigned long>(textBytes >> 10), static_cast<unsigned long>(libBytes >> 10),
           static_cast<unsigned long>(dataBytes >> 10), static_cast<unsigned long>(dtBytes >> 10));
  return true;
}
