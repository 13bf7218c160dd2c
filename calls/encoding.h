// PBX text (the bytes of its code page) as UTF-8, and the width UTF-8 text takes on a
// terminal. The journal and the database keep the bytes as received; only output converts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace calls {

enum class Encoding { kWindows1250, kWindows1252, kIso8859_1, kIso8859_2, kUtf8 };

// The setting's values, for messages.
inline constexpr const char* kEncodingNames =
    "windows-1250, windows-1252, iso-8859-1, iso-8859-2, utf-8";
// One of kEncodingNames (any letter case).
std::optional<Encoding> EncodingFromText(std::string_view text);

// Every byte becomes its character; a byte the code page leaves undefined, or a byte of
// "UTF-8" text that is not UTF-8, becomes U+FFFD, so nothing disappears silently.
std::string ToUtf8(std::string_view bytes, Encoding encoding);

// The length of the well-formed UTF-8 sequence at `i` of `text` (1 for ASCII), 0 when
// there is none there (overlong forms, surrogates and code points beyond U+10FFFF are
// none): the one UTF-8 decoder of the program.
std::size_t Utf8Length(std::string_view text, std::size_t i);
// Whether all of `text` is UTF-8.
bool IsUtf8(std::string_view text);

// Columns the UTF-8 text takes: combining marks none, East Asian wide characters two.
std::size_t DisplayWidth(std::string_view utf8);

}  // namespace calls
