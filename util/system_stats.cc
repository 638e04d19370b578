// STUB: replaced by the statistics implementation.
#include "util/system_stats.h"
SystemStats::SystemStats(std::string procRoot) : procRoot_(std::move(procRoot)) {}
bool SystemStats::readMemInfo() { return false; }
bool SystemStats::sampleTask(int32_t) { return false; }
