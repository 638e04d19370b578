// Decoding UTF-8 one character at a time, for the checks of names and topic
// filters that come from outside. Pure function; any thread.
#ifndef QEV_UTIL_UTF8_H_
#define QEV_UTIL_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Decodes the UTF-8 sequence at text[*at] into *code and advances *at past it.
// False for a byte that starts no valid sequence (overlong forms, surrogates and
// values past U+10FFFF included); *at then moves one byte on. *at must be
// inside the text.
bool decodeUtf8(const std::string& text, size_t* at, uint32_t* code);

#endif  // QEV_UTIL_UTF8_H_
