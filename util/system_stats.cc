// Memory and CPU figures from /proc (see system_stats.h). Runs on the main
// thread at start-up and on the FastCGI thread for the status actions.
#include "util/system_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/log.h"
#include "util/read_file.h"
#include "util/text.h"
#include "util/xml.h"

namespace {

// Parses a whole token of decimal digits into a wrapping 32-bit value, so the
// figures come out the same on the 32-bit camera and on a 64-bit host. False
// for anything else (a sign included), which ends the parse of the file.
bool parseCount(const char* token, size_t length, uint32_t* value) {
  if (length == 0) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = token[i];
    if (c < '0' || c > '9') return false;
    result = result * 10u + static_cast<uint32_t>(c - '0');
  }
  *value = result;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The number that starts at the line's first digit, up to the first non-digit;
// 0 when the line holds no digit.
uint32_t leadingNumber(const char* line, size_t length) {
  size_t position = 0;
  while (position < length && !isDigit(line[position])) ++position;
  uint32_t result = 0;
  for (; position < length && isDigit(line[position]); ++position) {
    result = result * 10u + static_cast<uint32_t>(line[position] - '0');
  }
  return result;
}

bool startsWith(const char* line, size_t length, const char* key) {
  size_t keyLength = std::strlen(key);
  return length >= keyLength && std::memcmp(line, key, keyLength) == 0;
}

// White-space separated tokens of text[begin, end), read in place, with the
// white space of the C locale as a stream reads them.
class Tokens {
 public:
  Tokens(const std::string& text, size_t begin, size_t end)
      : text_(text), position_(begin), end_(end) {}

  // Moves to the next token; false at the end.
  bool next(const char** token, size_t* length) {
    while (position_ < end_ && isSpaceByte(text_[position_])) ++position_;
    if (position_ == end_) return false;
    size_t start = position_;
    while (position_ < end_ && !isSpaceByte(text_[position_])) ++position_;
    *token = text_.data() + start;
    *length = position_ - start;
    return true;
  }
  // Reads the next token as a count into *value. False at the end or at a
  // token that is not a count.
  bool nextCount(uint32_t* value) {
    const char* token = nullptr;
    size_t length = 0;
    return next(&token, &length) && parseCount(token, length, value);
  }
  bool skip(int count) {
    const char* token = nullptr;
    size_t length = 0;
    for (int i = 0; i < count; ++i) {
      if (!next(&token, &length)) return false;
    }
    return true;
  }

 private:

  const std::string& text_;
  size_t position_;
  size_t end_;
};

// Calls takeLine(line, length) with each line of the open file, in the read
// buffer where the line is whole in it, until takeLine returns true or the
// file ends. The last line may lack its line end; a failed read ends the file
// too.
template <typename TakeLine>
void scanLines(int fd, TakeLine takeLine) {
  char buffer[4096];
  std::string partial;  // a line cut by the end of a read
  bool found = false;
  while (!found) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!partial.empty()) takeLine(partial.data(), partial.size());
      break;
    }
    const char* position = buffer;
    const char* const end = buffer + got;
    while (!found) {
      const size_t left = static_cast<size_t>(end - position);
      const char* lineEnd = static_cast<const char*>(std::memchr(position, '\n', left));
      if (lineEnd == nullptr) {
        partial.append(position, end);
        break;
      }
      if (partial.empty()) {
        found = takeLine(position, static_cast<size_t>(lineEnd - position));
      } else {
        partial.append(position, lineEnd);
        found = takeLine(partial.data(), partial.size());
        partial.clear();
      }
      position = lineEnd + 1;
    }
  }
}

// The system-wide CPU times of the aggregate "cpu" line of /proc/stat.
struct SystemTimes {
  uint32_t user = 0;
  uint32_t nice = 0;
  uint32_t system = 0;
  uint32_t all = 0;
};

// Step 1 of sampleTask: the task's CPU times and virtual size.
bool readTaskStat(const std::string& statPath, SystemStats* stats) {
  std::string statText;
  if (readFileText(statPath, &statText) != 0) {
    DIAG_LOG(kLogFailure, "Can't open stat file %s", statPath.c_str());
    return false;
  }
  // The command name is in parentheses and may itself hold spaces or ")", so
  // the fields are counted from after the last ")" (the state, field 3).
  size_t nameEnd = statText.rfind(')');
  Tokens fields(statText, nameEnd == std::string::npos ? 0 : nameEnd + 1, statText.size());
  if (nameEnd != std::string::npos || fields.skip(2)) {
    if (fields.skip(11) && fields.nextCount(&stats->utime) && fields.nextCount(&stats->stime) &&
        fields.skip(7)) {
      fields.nextCount(&stats->vsize);
    }
  }
  return true;
}

// Step 2: the system-wide CPU time, from the aggregate "cpu" line only.
bool readSystemTimes(const std::string& procRoot, SystemTimes* times) {
  std::string systemStat;
  if (readFileText(procRoot + "/stat", &systemStat) != 0) {
    DIAG_LOG(kLogFailure, "Can't open /proc/stat");
    return false;
  }
  Tokens cpuFields(systemStat, 0, std::min(systemStat.find('\n'), systemStat.size()));
  uint32_t count = 0;
  cpuFields.skip(1);
  // The time since boot is the sum of user, nice, system, idle, iowait, irq,
  // softirq and steal; the guest counts that may follow are already part of
  // user and nice.
  const int kTimeFields = 8;
  for (int index = 0; index < kTimeFields && cpuFields.nextCount(&count); ++index) {
    if (index == 0) times->user = count;
    if (index == 1) times->nice = count;
    if (index == 2) times->system = count;
    times->all += count;
  }
  return true;
}

// Step 3: the task's memory, which statm gives in pages.
bool readTaskMemory(const std::string& statmPath, SystemStats* stats) {
  const uint32_t pageSize = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  std::string statmText;
  if (readFileText(statmPath, &statmText) != 0) {
    DIAG_LOG(kLogFailure, "Can't open /proc/[PID]/stat");
    return false;
  }
  Tokens statm(statmText, 0, statmText.size());
  uint32_t* const byteFigures[] = {&stats->sizeBytes, &stats->residentBytes, &stats->shareBytes,
                                   &stats->textBytes, &stats->libBytes,      &stats->dataBytes,
                                   &stats->dtBytes};
  for (uint32_t* figure : byteFigures) {
    uint32_t pages = 0;
    if (!statm.nextCount(&pages)) break;
    *figure = pages * pageSize;
  }
  return true;
}

// Step 4: the figures go to the trace log only.
void logTaskFigures(int32_t taskId, const SystemStats& stats, const SystemTimes& times) {
  const double cpuTime = static_cast<double>(static_cast<uint32_t>(stats.utime + stats.stime)) /
                         static_cast<double>(stats.totalTime) * 100.0;
  DIAG_LOG(kLogTrace, "PID %d stat, utime=%lu, stime=%lu, vsize=%lu", taskId,
           static_cast<unsigned long>(stats.utime), static_cast<unsigned long>(stats.stime),
           static_cast<unsigned long>(stats.vsize));
  DIAG_LOG(kLogTrace, "CpuTime = %f, UserTime=%lu,niceTime=%lu,systemTime=%lu,totalTime=%lu",
           cpuTime, static_cast<unsigned long>(times.user), static_cast<unsigned long>(times.nice),
           static_cast<unsigned long>(times.system), static_cast<unsigned long>(stats.totalTime));
  DIAG_LOG(kLogTrace,
           "sizeInKB = %lu,residentInKB=%lu,shareInKB=%lu,textInKB=%lu,libInKB=%lu,dataInKB=%lu,"
           "dtInKB=%lu",
           static_cast<unsigned long>(stats.sizeBytes >> 10),
           static_cast<unsigned long>(stats.residentBytes >> 10),
           static_cast<unsigned long>(stats.shareBytes >> 10),
           static_cast<unsigned long>(stats.textBytes >> 10),
           static_cast<unsigned long>(stats.libBytes >> 10),
           static_cast<unsigned long>(stats.dataBytes >> 10),
           static_cast<unsigned long>(stats.dtBytes >> 10));
}

}  // namespace

SystemStats::SystemStats(std::string procRoot) : procRoot_(std::move(procRoot)) {}

bool SystemStats::readMemInfo() {
  // Read in place, on every status request: the lines are parsed in the read
  // buffer and the reading stops once the three keys are found, so the usual
  // file costs one read and no allocation.
  int fd;
  do {
    fd = open((procRoot_ + "/meminfo").c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    DIAG_LOG(kLogFailure, "Can't open /proc/meminfo");
    return false;
  }
  memFree = 0;
  memAvailable = 0;
  memTotal = 0;
  memInfoLinesRead = 0;
  // True once the three keys are known; the rest of the file is not needed.
  scanLines(fd, [this](const char* line, size_t length) {
    ++memInfoLinesRead;
    if (startsWith(line, length, "MemFree:")) {
      memFree = leadingNumber(line, length);
    } else if (startsWith(line, length, "MemAvailable:")) {
      memAvailable = leadingNumber(line, length);
    } else if (startsWith(line, length, "MemTotal:")) {
      memTotal = leadingNumber(line, length);
    }
    return memFree != 0 && memAvailable != 0 && memTotal != 0;
  });
  close(fd);
  memInfoXml.clear();
  memInfoXml.reserve(112);
  appendXmlIntElement(&memInfoXml, "MemTotal", memTotal);
  appendXmlIntElement(&memInfoXml, "MemFree", memFree);
  appendXmlIntElement(&memInfoXml, "MemAvailable", memAvailable);
  return true;
}

bool SystemStats::sampleTask(int32_t taskId) {
  const std::string taskDir = procRoot_ + "/" + std::to_string(taskId);
  SystemTimes times;
  if (!readTaskStat(taskDir + "/stat", this) || !readSystemTimes(procRoot_, &times)) return false;
  totalTime = times.all;
  if (!readTaskMemory(taskDir + "/statm", this)) return false;
  logTaskFigures(taskId, *this, times);
  return true;
}
