// The pairs of a request URI's query, parsed with uriparser into memory of the
// request's own: a usual request's parse fits a block on the stack and costs no
// malloc. One QueryPairs per request, on the FastCGI thread.
#ifndef QEV_WEB_QUERY_PAIRS_H_
#define QEV_WEB_QUERY_PAIRS_H_

#include <uriparser/Uri.h>

#include <cstddef>

class QueryPairs {
 public:
  enum class Result { kParsed, kBadUri, kNoQuery };

  QueryPairs();
  ~QueryPairs();
  QueryPairs(const QueryPairs&) = delete;
  QueryPairs& operator=(const QueryPairs&) = delete;

  // Parses the URI and splits its query into pairs, "+" read as a space.
  Result parse(const char* uri);
  // The first pair (null when none); pairs stay valid while this object lives.
  const UriQueryListA* first() const { return list_; }

 private:
  static void* allocate(UriMemoryManager* memory, size_t size);
  static void* allocateZeroed(UriMemoryManager* memory, size_t count, size_t size);
  static void* reallocate(UriMemoryManager* memory, void* block, size_t size);
  static void* reallocateArray(UriMemoryManager* memory, void* block, size_t count, size_t size);
  static void release(UriMemoryManager* memory, void* block);
  bool owns(const void* block) const;

  // Each block of the stack buffer starts with its size, for realloc.
  alignas(std::max_align_t) char buffer_[2048];
  size_t used_ = 0;
  UriMemoryManager memory_;
  UriUriA uri_;
  bool parsed_ = false;
  UriQueryListA* list_ = nullptr;
};

#endif  // QEV_WEB_QUERY_PAIRS_H_
