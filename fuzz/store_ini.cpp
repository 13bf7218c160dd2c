// Feeds the INI reader and writer an arbitrary file and an arbitrary section, key and value
// (input: section \x01 key \x01 value \x01 file text). Whatever the file holds, a value that
// was written reads back exactly, no value adds a line, and the stored form of any value
// decodes to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/ini_file.h"

namespace {

std::string_view Field(std::string_view& rest) {
  std::size_t cut = rest.find('\x01');
  std::string_view field = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return field;
}

std::size_t Lines(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view section = Field(rest);
  std::string_view ident = Field(rest);
  std::string_view value = Field(rest);
  std::string_view text = rest;

  if (store::IniDecodeValue(store::IniEncodeValue(value)) != value) std::abort();

  store::IniDocument doc{std::string(text)};
  (void)doc.Read(section, ident);
  if (!doc.Write(section, ident, value)) return 0;
  if (doc.Read(section, ident) != value) std::abort();
  // One key line, perhaps a blank line, a section header and line endings: never more.
  if (Lines(doc.Text()) > Lines(text) + 4) std::abort();
  return 0;
}
