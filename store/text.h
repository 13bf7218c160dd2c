// Small byte-string helpers shared by the store's file formats. Names in INI and registry
// files compare ignoring ASCII letter case only: other bytes are compared as they are.
#pragma once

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

// The value of a hexadecimal digit, -1 for any other character.
int HexDigit(char c);

// A signed 32-bit decimal integer ("-12", "+7"), or with `allow_hex` also "0x1F" / "0X1F"
// (at most 8 hex digits, taken as the 32-bit pattern). nullopt for anything else.
std::optional<std::int32_t> ParseInteger(std::string_view text, bool allow_hex);

}  // namespace store
