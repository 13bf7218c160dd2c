/*
 * Byte-level helpers for the INI and registry parsers: trimming of blanks, ASCII-only case folding
 * and comparison, line splitting that knows all three line endings, and strict integer parsing.
 * Each works on string views and keeps no state.
 */
#include "store/text.h"

#include <charconv>

namespace store {

// CR and LF are not blanks here, so a line's ending must be removed before it is trimmed.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes outside A-Z, UTF-8 bytes included, come back unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Names of different byte counts never match, whatever their letters.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

LineSpan LineAt(std::string_view text, std::size_t pos) {
  LineSpan line;
  line.begin = pos;
  // For "a\r\nb" at pos 0 this gives content_end 1 and next 3; a CR as the last byte counts as a
  // lone CR.
  std::size_t brk = text.find_first_of("\r\n", pos);
  if (brk == std::string_view::npos) {
    // A last line without an ending has next equal to the text size, which ends a caller's loop.
    line.content_end = line.next = text.size();
  } else {
    line.content_end = brk;
    line.next =
        (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') ? brk + 2 : brk + 1;
  }
  return line;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int32_t> ParseInteger(std::string_view text, bool allow_hex) {
  // The size check sends a bare "0x" to decimal parsing, where it fails.
  if (allow_hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view digits = text.substr(2);
    // More than 8 digits is refused before parsing, so 0x000000001 fails although its value fits.
    if (digits.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // The bits are kept, so 0xFFFFFFFF gives -1.
    return static_cast<std::int32_t>(value);
  }
  // from_chars takes no '+'; a '+' followed by another sign is still refused below.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // After the '+', an empty rest or a '-' fails.
    if (text.empty() || text[0] == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Out-of-range input such as 2147483648 fails through ec, and trailing bytes such as "12a"
  // through end.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace store
