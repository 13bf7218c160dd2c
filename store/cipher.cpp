/*
 * Scrambles bytes with a 16-bit keyed stream and turns the result into printable text and back.
 * Each byte is XORed with the state's high byte, and the state then advances from the scrambled
 * byte, so DecryptBytes with the same key walks the same states and undoes EncryptBytes.
 * ArmourBytes writes the decimal length and a colon, then each three bytes as four characters;
 * UnarmourText checks that shape and restores exactly the recorded length.
 */
#include "store/cipher.h"

#include <charconv>

namespace store {
namespace {

// Unsigned arithmetic wraps and the cast keeps the low 16 bits, so the step is defined for every
// state and byte.
constexpr std::uint16_t Next(std::uint16_t state, unsigned char scrambled) {
  return static_cast<std::uint16_t>((state + scrambled) * 52845u + 22719u);
}

constexpr unsigned char kArmourBase = '0';

}  // namespace

std::string EncryptBytes(std::string_view plain, std::uint16_t key) {
  std::string out(plain.size(), '\0');
  std::uint16_t s = key;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // The output byte, not the plain byte, feeds Next, which is what lets decryption advance
    // identically from the bytes it reads.
    auto c = static_cast<unsigned char>(static_cast<unsigned char>(plain[i]) ^ (s >> 8));
    out[i] = static_cast<char>(c);
    s = Next(s, c);
  }
  return out;
}

std::string DecryptBytes(std::string_view scrambled, std::uint16_t key) {
  std::string out(scrambled.size(), '\0');
  std::uint16_t s = key;
  for (std::size_t i = 0; i < scrambled.size(); ++i) {
    auto c = static_cast<unsigned char>(scrambled[i]);
    out[i] = static_cast<char>(c ^ (s >> 8));
    s = Next(s, c);
  }
  return out;
}

std::string ArmourBytes(std::string_view bytes) {
  std::string padded(bytes);
  while (padded.size() % 3 != 0) padded.push_back(' ');
  // The length is recorded before padding so the added spaces can be cut off again when
  // unarmouring.
  std::string out = std::to_string(bytes.size()) + ":";
  out.reserve(out.size() + padded.size() / 3 * 4);
  for (std::size_t i = 0; i < padded.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(padded[i]) << 16 |
                      static_cast<unsigned char>(padded[i + 1]) << 8 |
                      static_cast<unsigned char>(padded[i + 2]);
    // Each character is '0' plus six bits, so output stays within '0'..'o'. Example: "A" pads to
    // 0x41 0x20 0x20, v = 0x412020, giving 16, 18, 0 and 32 and the text "1:@B0P".
    out.push_back(static_cast<char>(kArmourBase + (v >> 18)));
    out.push_back(static_cast<char>(kArmourBase + ((v >> 12) & 63)));
    out.push_back(static_cast<char>(kArmourBase + ((v >> 6) & 63)));
    out.push_back(static_cast<char>(kArmourBase + (v & 63)));
  }
  return out;
}

std::optional<std::string> UnarmourText(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + colon, length);
  if (ec != std::errc() || end != text.data() + colon) return std::nullopt;
  std::string_view body = text.substr(colon + 1);
  // The length must leave 0 to 2 padding bytes in the last group: for "1:@B0P" one group holds 3
  // bytes and 1 <= 3 <= 1 + 2.
  if (body.size() % 4 != 0 || length > body.size() / 4 * 3 || length + 2 < body.size() / 4 * 3) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(body.size() / 4 * 3);
  for (std::size_t i = 0; i < body.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      auto ch = static_cast<unsigned char>(body[i + k]);
      // Any character outside the 64 armour values rejects the whole text.
      if (ch < kArmourBase || ch >= kArmourBase + 64) return std::nullopt;
      v = v << 6 | (ch - kArmourBase);
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  // Drops the padding bytes without examining them.
  out.resize(length);
  return out;
}

}  // namespace store
