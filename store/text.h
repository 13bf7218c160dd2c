// Small byte-string helpers shared by the store's file formats. Names in INI and registry
// files compare ignoring ASCII letter case only: other bytes are compared as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// Space, tab, vertical tab and form feed: what private-profile reading trims.
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s);
char AsciiLower(char c);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// One line of a text: [begin, content_end) without its line ending, `next` the start of the
// following line. Lines end with CR LF, LF or a lone CR (files saved by old Mac editors).
struct LineSpan {
  std::size_t begin = 0;
  std::size_t content_end = 0;
  std::size_t next = 0;
};
// The line that starts at `pos` (pos < text.size()).
LineSpan LineAt(std::string_view text, std::size_t pos);
// Whether `text` ends with a line ending (CR or LF).
inline bool EndsWithLineBreak(std::string_view text) {
  return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

// A UTF-8 byte-order mark, which some editors put before the first line: no part of the
// first line, and kept where it is when the file is written back.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
inline std::size_t BomLength(std::string_view text) {
  return text.substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
}

// The value of a hexadecimal digit, -1 for any other character.
int HexDigit(char c);

// A signed 32-bit decimal integer ("-12", "+7"), or with `allow_hex` also "0x1F" / "0X1F"
// (at most 8 hex digits, taken as the 32-bit pattern). nullopt for anything else.
std::optional<std::int32_t> ParseInteger(std::string_view text, bool allow_hex);

}  // namespace store
