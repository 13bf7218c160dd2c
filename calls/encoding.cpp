/*
 * Turns bytes in a few single-byte encodings, or in UTF-8, into UTF-8, checks whether text is
 * UTF-8, and measures how many terminal columns UTF-8 text takes. Decode is the shared check of
 * one UTF-8 sequence; Utf8Length, IsUtf8, ToUtf8 and DisplayWidth all build on it. For the
 * single-byte encodings, a table indexed by byte minus 0x80 gives the code point and Append writes
 * it as UTF-8. ISO-8859-1 has no table; its byte value is used as the code point.
 */
#include "calls/encoding.h"

#include <cstdint>

#include "base/windows_1250.h"

namespace calls {

namespace {

using base::kWindows1250;

// Indexed by byte minus 0x80; each entry is the code point ToUtf8 writes for that byte.
constexpr std::uint16_t kWindows1252[128] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039,
    0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3,
    0x00A4, 0x00A5, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB,
    0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3,
    0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB,
    0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// Same layout as the table above: byte minus 0x80 gives a code point.
constexpr std::uint16_t kIso8859_2[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087, 0x0088, 0x0089, 0x008A, 0x008B,
    0x008C, 0x008D, 0x008E, 0x008F, 0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F, 0x00A0, 0x0104, 0x02D8, 0x0141,
    0x00A4, 0x013D, 0x015A, 0x00A7, 0x00A8, 0x0160, 0x015E, 0x0164, 0x0179, 0x00AD, 0x017D, 0x017B,
    0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7, 0x00B8, 0x0161, 0x015F, 0x0165,
    0x017A, 0x02DD, 0x017E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Encodes one code point in one to four bytes. For example, 0xE9 gives 0xC3 and then 0xA9. The
// value is not range-checked; callers pass only decoded or table values.
void Append(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes one well-formed UTF-8 sequence at `i`; its length, 0 when there is none.
std::size_t Decode(std::string_view s, std::size_t i, std::uint32_t& code) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  if (c < 0x80) {
    code = c;
    return 1;
  }
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 can only start overlong or out-of-range forms, so
  // they give no length.
  const std::size_t n = c >= 0xF0 && c <= 0xF4  ? 4
                        : c >= 0xE0 && c < 0xF0 ? 3
                        : c >= 0xC2 && c < 0xE0 ? 2
                                                : 0;
  // A sequence cut off by the end of the text is rejected rather than read past the end.
  if (n == 0 || i + n > s.size()) return 0;
  code = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // For "\xC3\xA9" the lead gives 0x03, and then (0x03 << 6) | 0x29 = 0xE9, with length 2.
    code = code << 6 | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
  if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

// Returns 0 when no valid sequence starts at `i`; `i` must lie inside the text.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  std::uint32_t code = 0;
  return Decode(text, i, code);
}

// Empty text counts as UTF-8.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Code points in these ranges are counted as two columns wide.
bool Wide(std::uint32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Code points in these ranges are counted as zero columns wide.
bool Combining(std::uint32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200B || c == 0x200C || c == 0x200D;
}

}  // namespace

std::optional<Encoding> EncodingFromText(std::string_view text) {
  std::string low;
  // Only ASCII letters are lowered, and names must match exactly: "UTF-8" is accepted, "utf8" is
  // not.
  for (char c : text) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (low == "windows-1250") return Encoding::kWindows1250;
  if (low == "windows-1252") return Encoding::kWindows1252;
  if (low == "iso-8859-1") return Encoding::kIso8859_1;
  if (low == "iso-8859-2") return Encoding::kIso8859_2;
  if (low == "utf-8") return Encoding::kUtf8;
  return std::nullopt;
}

std::string ToUtf8(std::string_view bytes, Encoding encoding) {
  std::string out;
  // Only a lower bound, since each non-ASCII byte can grow to as many as three bytes.
  out.reserve(bytes.size());
  const std::uint16_t* table = encoding == Encoding::kWindows1250   ? kWindows1250
                               : encoding == Encoding::kWindows1252 ? kWindows1252
                               : encoding == Encoding::kIso8859_2   ? kIso8859_2
                                                                    : nullptr;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // ASCII bytes pass through unchanged in every encoding.
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (encoding == Encoding::kUtf8) {
      std::uint32_t code = 0;
      const std::size_t n = Decode(bytes, i, code);
      // Each byte that starts no valid sequence becomes U+FFFD, and the scan moves on by one byte.
      // A lone "\xC3" gives EF BF BD.
      if (n == 0) {
        Append(out, kReplacement);
        ++i;
      } else {
        out.append(bytes.substr(i, n));
        i += n;
      }
    } else {
      // With no table, as for ISO-8859-1, the byte itself is the code point: 0xE9 becomes U+00E9.
      Append(out, table ? table[c - 0x80] : c);
      ++i;
    }
  }
  return out;
}

std::size_t DisplayWidth(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t code = kReplacement;
    const std::size_t n = Decode(utf8, i, code);
    i += n == 0 ? 1 : n;
    // An invalid byte is counted like U+FFFD, one column.
    if (n == 0) code = kReplacement;
    // "e" followed by U+0301 is one column; two code points from a double-width range are four.
    width += Combining(code) ? 0 : Wide(code) ? 2 : 1;
  }
  return width;
}

}  // namespace calls
