// The pairs of a request's query (see query_pairs.h).
#include "web/query_pairs.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kHeader = kAlign;

QueryPairs* self(UriMemoryManager* memory) { return static_cast<QueryPairs*>(memory->userData); }

}  // namespace

QueryPairs::QueryPairs()
    : memory_{allocate, allocateZeroed, reallocate, reallocateArray, release, this} {
  std::memset(&uri_, 0, sizeof uri_);
}

QueryPairs::~QueryPairs() {
  uriFreeQueryListMmA(list_, &memory_);
  // A failed parse has already released what it allocated.
  if (parsed_) uriFreeUriMembersMmA(&uri_, &memory_);
}

QueryPairs::Result QueryPairs::parse(const char* text) {
  const char* errorPos = nullptr;
  parsed_ = uriParseSingleUriExMmA(&uri_, text, text + std::strlen(text), &errorPos, &memory_) ==
            URI_SUCCESS;
  if (!parsed_) return Result::kBadUri;
  int count = 0;
  if (uri_.query.first == nullptr ||
      uriDissectQueryMallocExMmA(&list_, &count, uri_.query.first, uri_.query.afterLast, URI_TRUE,
                                 URI_BR_DONT_TOUCH, &memory_) != URI_SUCCESS) {
    return Result::kNoQuery;
  }
  return Result::kParsed;
}

bool QueryPairs::owns(const void* block) const {
  const char* at = static_cast<const char*>(block);
  return at >= buffer_ && at < buffer_ + sizeof buffer_;
}

void* QueryPairs::allocate(UriMemoryManager* memory, size_t size) {
  QueryPairs* pairs = self(memory);
  const size_t needed = kHeader + (size + kAlign - 1) / kAlign * kAlign;
  if (size > sizeof pairs->buffer_ || needed > sizeof pairs->buffer_ - pairs->used_) {
    return std::malloc(size);
  }
  char* block = pairs->buffer_ + pairs->used_;
  pairs->used_ += needed;
  std::memcpy(block, &size, sizeof size);
  return block + kHeader;
}

void* QueryPairs::allocateZeroed(UriMemoryManager* memory, size_t count, size_t size) {
  return uriEmulateCalloc(memory, count, size);
}

void* QueryPairs::reallocate(UriMemoryManager* memory, void* block, size_t size) {
  if (block == nullptr) return allocate(memory, size);
  if (!self(memory)->owns(block)) return std::realloc(block, size);
  size_t old = 0;
  std::memcpy(&old, static_cast<char*>(block) - kHeader, sizeof old);
  void* moved = allocate(memory, size);
  if (moved != nullptr) std::memcpy(moved, block, old < size ? old : size);
  return moved;
}

void* QueryPairs::reallocateArray(UriMemoryManager* memory, void* block, size_t count,
                                  size_t size) {
  return uriEmulateReallocarray(memory, block, count, size);
}

void QueryPairs::release(UriMemoryManager* memory, void* block) {
  if (!self(memory)->owns(block)) std::free(block);
}
