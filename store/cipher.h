// Scrambling of stored strings: a keyed byte cipher and a printable armour for its output.
//
// The cipher runs a 16-bit state that starts as the key. Each byte is XORed with the high
// byte of the state, and the scrambled byte (the output when encoding, the input when
// decoding) is fed back: s := (s + c) * 52845 + 22719 modulo 65536. The output is as long
// as the input and may hold any byte value. It hides a password from a casual look at the
// file; it is not encryption.
//
// The armour turns any bytes into text from the 64 characters '0'..'o': the decimal byte
// count, a ':', then 4 characters for every 3 bytes (padded with blanks), 6 bits each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

std::string EncryptBytes(std::string_view plain, std::uint16_t key);
std::string DecryptBytes(std::string_view scrambled, std::uint16_t key);

std::string ArmourBytes(std::string_view bytes);
// nullopt when `text` is not a well-formed armour.
std::optional<std::string> UnarmourText(std::string_view text);

}  // namespace store
