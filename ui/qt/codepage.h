// Bytes <-> Qt text through the East European code page (Windows-1250). The core keeps every
// text as bytes; only the Qt layer turns them into characters, and typed characters back
// into bytes ('?' where the code page has none).
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace ui::qt {

QString ToQString(std::string_view bytes);
std::string FromQString(const QString& text);
// One byte for one character; '?' when the code page lacks it.
char ByteOf(QChar c);

}  // namespace ui::qt
