// Helpers shared by the fuzz targets: one scratch directory per fuzzer process
// and a quiet log. isolated_manager.h adds a manager that works only inside the
// scratch directory.
#ifndef QEV_FUZZ_FUZZ_SUPPORT_H_
#define QEV_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_support {

// Created on first use under $TMPDIR (or /tmp) with localdata/ inside; removed
// at a normal exit. The fuzz script points TMPDIR at a directory it removes, so
// a crashing run leaves nothing behind either.
const std::string& scratchDir();

void writeFile(const std::string& path, const uint8_t* data, size_t size);
void writeFile(const std::string& path, const std::string& text);

// Debug level 0, and standard output to /dev/null: an input that raises the
// level must not flood the fuzzer's own output.
void quietLog();

// Splits the input at every occurrence of the separator.
std::vector<std::string> split(const std::string& text, const std::string& separator);

}  // namespace fuzz_support

#endif  // QEV_FUZZ_FUZZ_SUPPORT_H_
