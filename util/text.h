// Small text helpers every parser shares: lines, integers, UTF-8, and the
// characters a value that reaches the broker or the page may hold. Pure
// functions; any thread.
#ifndef QEV_UTIL_TEXT_H_
#define QEV_UTIL_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The lines of `text` without their "\n" (a "\r" before it stays); the last
// line counts even without its end, and *unterminated (when given) tells
// whether it lacked one. Empty text has no lines.
std::vector<std::string> splitLines(std::string_view text, bool* unterminated = nullptr);
// The words of `text`: the runs of bytes between those of `blanks`.
std::vector<std::string> splitWords(std::string_view text, std::string_view blanks = " \t");

// The one integer reader. parseLeadingInt32 reads as strtol does: white
// space, an optional "+" or "-", then the digits up to the first other
// character, which ends the number (the rest is ignored). parseInt32 takes
// only decimal digits with an optional leading "-" (no spaces, no "+", any
// number of leading zeros). parseDigits takes only decimal digits, at most
// `maxDigits` of them (a port: 5). Each is false, *number left alone, for no
// digits or a value that does not fit a signed 32-bit integer.
// parseLeadingInt64 reads as parseLeadingInt32 does, into 64 bits (times in
// seconds, sizes in kB).
bool parseLeadingInt32(std::string_view text, int32_t* number);
bool parseLeadingInt64(std::string_view text, int64_t* number);
bool parseInt32(std::string_view text, int32_t* number);
bool parseDigits(std::string_view text, size_t maxDigits, int32_t* number);

// Decodes the UTF-8 sequence at text[*at] into *code and moves *at past it.
// False for a byte that starts no valid sequence (overlong forms, surrogates and
// values past U+10FFFF included); *at then moves one byte on.
bool decodeUtf8(std::string_view text, size_t* at, uint32_t* code);
bool isUtf8(std::string_view text);

// C0 controls, DEL and the C1 controls (U+0080..U+009F).
bool isControlCharacter(uint32_t code);
// U+FDD0..U+FDEF and the last two code points of every plane (U+xFFFE, U+xFFFF).
bool isNoncharacter(uint32_t code);
// Invisible characters that change how the text around them shows: the format
// controls (soft hyphen, zero-width and joiner characters, the bidirectional
// marks, embeddings, overrides and isolates, the byte order mark, tags, ...)
// and the line and paragraph separators.
bool isFormatCharacter(uint32_t code);

// `text` without the block that starts at a line equal to `opener` or
// `otherOpener` and ends at the next line that starts with "# ---", and
// without one empty line right after that; every other line byte for byte (a
// "\r" before a line end does not count in the comparisons).
std::string withoutMarkedBlock(std::string_view text, std::string_view opener,
                               std::string_view otherOpener);

// White space as the ECMAScript class \s sees it in the "C" locale.
inline bool isSpaceByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// The line's first word: up to its first white space.
std::string_view firstWord(std::string_view line);

// True for an ASCII control byte (below 0x20, or 0x7F); a byte of a UTF-8
// sequence is none.
inline bool isControlByte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }
// True when a byte of `text` is an ASCII control.
bool hasControlByte(std::string_view text);

// Why the broker would refuse `text` in its configuration or password file
// ("is not UTF-8", "holds a control character", "holds a noncharacter": it
// then refuses the whole file); nullptr when it takes it.
const char* refusedBrokerText(std::string_view text);
// As refusedBrokerText, and also "holds an invisible formatting character":
// for names shown to people, where such a character makes one name look like
// another or reorders what follows it.
const char* refusedNameText(std::string_view text);

#endif  // QEV_UTIL_TEXT_H_
