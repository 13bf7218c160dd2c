// Private-profile (INI) files: sections of "key=value" lines, read and written in place.
//
// Reading. A section starts at a line whose first non-blank character is '[' and which
// holds a ']'; its name is what lies between the '[' and the last ']', without surrounding
// blanks. A key line is any other line with a '=' whose first non-blank character is not
// ';' (a comment); the key is the text before the first '=' and the value the text after
// it, both without surrounding blanks (space, tab, vertical tab, form feed). Names compare
// ignoring ASCII letter case. Only the first section of a name is searched, and the first
// key of a name in it wins. A value enclosed in a matching pair of quotes (" or ') loses
// them. Lines end with CR LF, LF or a lone CR; lines before the first section belong to
// none. A UTF-8 byte-order mark at the start of the file is read past (and kept).
//
// Writing replaces the value part of the first matching key line, or inserts a key line
// after the last non-blank line of the section, or appends the section with the key at the
// end of the file. Every other byte of the file stays as it was. New lines take the line
// ending the file already uses (CR LF for a new file).
//
// Escaped values. A value that would not read back exactly as written (one holding NUL, CR
// or LF, beginning or ending with a blank, or enclosed in a pair of matching quotes) is
// stored between double quotes, inside which NUL, CR, LF and the backslash are written as
// \x00, \x0D, \x0A and \x5C; every other byte stays itself. Reading a double-quoted value
// turns each \xHH (two hex digits) back into its byte and keeps any other backslash as it
// is. Every other value is stored byte for byte, so files stay readable by any
// private-profile reader, and no value can add a line, key or section to the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

class IniFileError : public base::Error {
 public:
  using base::Error::Error;
};

// The form in which `value` is stored on a key line, and the value a stored form reads as.
std::string IniEncodeValue(std::string_view value);
std::string IniDecodeValue(std::string_view stored);

// The text of one INI file, with the reading and writing rules above.
class IniDocument {
 public:
  explicit IniDocument(std::string text = {}) : text_(std::move(text)) {}

  std::optional<std::string> Read(std::string_view section, std::string_view ident) const;
  // False (and nothing changed) when `section` or `ident` cannot be stored as a name that
  // reads back: empty, or holding NUL, CR or LF; an ident holding '=' or starting with
  // '[' or ';'.
  bool Write(std::string_view section, std::string_view ident, std::string_view value);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// One read or write of an INI file on disk, each a whole operation of its own. A read
// delivers at most kMaxIniRead bytes; a missing or unreadable file reads as empty. A write
// that cannot be completed raises IniFileError "Unable to write to <file>".
inline constexpr std::size_t kMaxIniRead = 2047;

std::optional<std::string> ReadIniValue(const std::string& file, std::string_view section,
                                        std::string_view ident);
void WriteIniValue(const std::string& file, std::string_view section, std::string_view ident,
                   std::string_view value);

}  // namespace store
