/*
 * Converts between byte strings and Qt text using a 128-entry table for bytes 0x80 to 0xFF, with
 * bytes below 0x80 mapping to themselves. The reverse direction uses a map built lazily from the
 * same table, so any character missing from it becomes '?'.
 */
#include "ui/qt/codepage.h"

#include <cstdint>
#include <unordered_map>

#include "base/windows_1250.h"

namespace ui::qt {

namespace {

// U+FFFD marks the five unassigned bytes, which are shown as that replacement mark.
constexpr const std::uint16_t (&kUpperHalf)[128] = base::kWindows1250;

// Built once on first call and never freed; skipping U+FFFD entries keeps the replacement mark
// from mapping back to any byte, so ByteOf turns it into '?'.
const std::unordered_map<char16_t, char>& ReverseTable() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<char16_t, char>;
    for (int i = 0; i < 128; ++i) {
      if (kUpperHalf[i] != 0xFFFD) (*t)[kUpperHalf[i]] = static_cast<char>(0x80 + i);
    }
    return t;
  }();
  return *table;
}

}  // namespace

QString ToQString(std::string_view bytes) {
  QString out;
  out.reserve(static_cast<qsizetype>(bytes.size()));
  for (unsigned char b : bytes) {
    out.append(b < 0x80 ? QChar(static_cast<char16_t>(b)) : QChar(kUpperHalf[b - 0x80]));
  }
  return out;
}

char ByteOf(QChar c) {
  char16_t u = c.unicode();
  // ASCII passes straight through without the table, e.g. U+0041 gives 'A'.
  if (u < 0x80) return static_cast<char>(u);
  const auto& table = ReverseTable();
  auto it = table.find(u);
  return it == table.end() ? '?' : it->second;
}

std::string FromQString(const QString& text) {
  std::string out;
  // Each QChar yields exactly one byte, so this reserve is the final length.
  out.reserve(static_cast<std::size_t>(text.size()));
  for (QChar c : text) out.push_back(ByteOf(c));
  return out;
}

}  // namespace ui::qt
