/*
 * Parses and edits the INI text held by IniDocument, and reads or writes single values of an INI
 * file. Lines walks the text from after any byte-order mark, and Classify sorts each line as
 * blank, other, section header or key. Read and Write match section and key names without regard
 * to case, and both look only in the first section with the wanted name. IniEncodeValue quotes and
 * hex-escapes values that would not read back as plain text, and IniDecodeValue undoes this.
 * ReadIniValue and WriteIniValue load the whole file, apply one Read or Write, and a write
 * replaces the file atomically.
 */
#include "store/ini_file.h"

#include "store/file_io.h"
#include "store/text.h"

namespace store {
namespace {

using Line = LineSpan;

enum class LineKind { kBlank, kOther, kSection, kKey };

struct Parsed {
  LineKind kind = LineKind::kOther;
  std::string_view name;        // section or key, trimmed
  // This is an offset into the whole text, not into the line, so Write can replace the value in
  // place.
  std::size_t value_begin = 0;  // key lines: offset just after the '='
};

// The lines of a text, after its byte-order mark if it has one.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text), pos_(BomLength(text)) {}
  bool Next(Line& line) {
    if (pos_ >= text_.size()) return false;
    line = LineAt(text_, pos_);
    pos_ = line.next;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_;
};

// Comments starting with ';' and lines with neither a closed header nor an '=' are kOther. A
// header runs to its last ']', so "[a]b]" names "a]b". The key name is whatever comes before the
// first '=', trimmed.
Parsed Classify(std::string_view text, const Line& line) {
  std::string_view content = text.substr(line.begin, line.content_end - line.begin);
  std::string_view body = TrimBlanks(content);
  Parsed p;
  if (body.empty()) {
    p.kind = LineKind::kBlank;
    return p;
  }
  if (body.front() == ';') return p;
  if (body.front() == '[') {
    std::size_t close = body.rfind(']');
    if (close != std::string_view::npos && close > 0) {
      p.kind = LineKind::kSection;
      p.name = TrimBlanks(body.substr(1, close - 1));
      return p;
    }
  }
  std::size_t eq = content.find('=');
  if (eq == std::string_view::npos) return p;
  p.kind = LineKind::kKey;
  p.name = TrimBlanks(content.substr(0, eq));
  p.value_begin = line.begin + eq + 1;
  return p;
}

// The content of the last line of a text that ends with a line ending.
std::string_view LastLine(std::string_view text) {
  // The text must end with a line ending. That ending is removed before searching, so "a\r\nb\r\n"
  // gives "b".
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") {
    text.remove_suffix(2);
  } else {
    text.remove_suffix(1);
  }
  std::size_t brk = text.find_last_of("\r\n");
  return brk == std::string_view::npos ? text : text.substr(brk + 1);
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Escaping is needed for values that would change on the way back: line breaks or NUL would split
// the line, outer blanks would be trimmed, and a matching outer quote pair would be stripped.
bool NeedsEscape(std::string_view value) {
  if (value.empty()) return false;
  if (HasLineBreakOrNul(value)) return true;
  if (IsBlank(value.front()) || IsBlank(value.back())) return true;
  return value.size() >= 2 && value.front() == value.back() &&
         (value.front() == '"' || value.front() == '\'');
}

}  // namespace

std::string IniEncodeValue(std::string_view value) {
  if (!NeedsEscape(value)) return std::string(value);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : value) {
    // Backslash is escaped too, so a literal "\x41" in a value is not decoded on read; quotes
    // inside are left alone, because decoding only strips the outer pair.
    if (c == '\0' || c == '\r' || c == '\n' || c == '\\') {
      auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string IniDecodeValue(std::string_view stored) {
  std::string_view v = TrimBlanks(stored);
  // Surrounding blanks are always trimmed. Single quotes are stripped without decoding any
  // escapes.
  if (v.size() < 2 || v.front() != v.back() || (v.front() != '"' && v.front() != '\'')) {
    return std::string(v);
  }
  char quote = v.front();
  v = v.substr(1, v.size() - 2);
  if (quote == '\'') return std::string(v);
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // An escape needs a backslash, an x, and two hex digits after it; a cut-off or invalid escape
    // such as a trailing "\x4" is kept literally.
    if (v[i] == '\\' && i + 3 < v.size() && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
      int hi = HexDigit(v[i + 2]);
      int lo = HexDigit(v[i + 3]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 3;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

std::optional<std::string> IniDocument::Read(std::string_view section,
                                             std::string_view ident) const {
  section = TrimBlanks(section);
  ident = TrimBlanks(ident);
  bool inside = false;
  Lines lines(text_);
  Line line;
  while (lines.Next(line)) {
    Parsed p = Classify(text_, line);
    if (p.kind == LineKind::kSection) {
      if (inside) return std::nullopt;  // only the first section of the name counts
      inside = EqualsIgnoreCase(p.name, section);
    } else if (inside && p.kind == LineKind::kKey && EqualsIgnoreCase(p.name, ident)) {
      return IniDecodeValue(
          std::string_view(text_).substr(p.value_begin, line.content_end - p.value_begin));
    }
  }
  return std::nullopt;
}

bool IniDocument::Write(std::string_view section, std::string_view ident, std::string_view value) {
  section = TrimBlanks(section);
  ident = TrimBlanks(ident);
  // Names that Read could never find again are refused; an identifier starting with '[' or ';'
  // would classify as a header or a comment.
  if (section.empty() || HasLineBreakOrNul(section) || ident.empty() || HasLineBreakOrNul(ident) ||
      ident.find('=') != std::string_view::npos || ident.front() == '[' || ident.front() == ';') {
    return false;
  }
  // New lines take the text's own line ending, and CRLF is used when the text has none yet.
  const std::string newline(NewlineOf(text_, "\r\n"));
  const std::string stored = IniEncodeValue(value);

  bool inside = false;
  bool found = false;
  std::size_t insert_at = 0;  // after the last non-blank line of the section
  bool insert_needs_newline = false;
  Lines lines(text_);
  Line line;
  while (lines.Next(line)) {
    Parsed p = Classify(text_, line);
    if (p.kind == LineKind::kSection) {
      if (inside) break;
      inside = EqualsIgnoreCase(p.name, section);
      if (!inside) continue;
      found = true;
    } else if (!inside) {
      continue;
    } else if (p.kind == LineKind::kKey && EqualsIgnoreCase(p.name, ident)) {
      // The key keeps its name, spacing and position; only the text after '=' is replaced,
      // including any blanks that followed it.
      text_.replace(p.value_begin, line.content_end - p.value_begin, stored);
      return true;
    } else if (p.kind == LineKind::kBlank) {
      continue;
    }
    // This tracks the end of the last non-blank line of the matching section, so a new key goes
    // before the blank lines that separate it from the next section.
    insert_at = line.next;
    insert_needs_newline = line.next == line.content_end;  // last line, no line ending
  }

  std::string key_line = std::string(ident) + "=" + stored + newline;
  if (found) {
    text_.insert(insert_at, (insert_needs_newline ? newline : "") + key_line);
    return true;
  }
  // A byte-order mark alone is no line: the section follows it directly.
  const std::size_t body = BomLength(text_);
  // A missing section is appended at the end, after the text has been given a final line ending.
  if (text_.size() > body && !EndsWithLineBreak(text_)) text_ += newline;
  if (text_.size() > body && !TrimBlanks(LastLine(std::string_view(text_).substr(body))).empty()) {
    text_ += newline;  // a blank line between sections
  }
  text_ += "[" + std::string(section) + "]" + newline + key_line;
  return true;
}

std::optional<std::string> ReadIniValue(const std::string& file, std::string_view section,
                                        std::string_view ident) {
  std::string text;
  if (ReadWholeFile(file, text) != ReadResult::kOk) return std::nullopt;
  std::optional<std::string> value = IniDocument(std::move(text)).Read(section, ident);
  // Only reads are cut to kMaxIniRead; writes are stored whole.
  if (value && value->size() > kMaxIniRead) value->resize(kMaxIniRead);
  return value;
}

void WriteIniValue(const std::string& file, std::string_view section, std::string_view ident,
                   std::string_view value) {
  std::string text;
  // An existing file we cannot read is never replaced: its other values would be lost.
  if (ReadWholeFile(file, text) == ReadResult::kFailed) {
    throw IniFileError("Unable to write to " + file);
  }
  IniDocument doc(std::move(text));
  // A missing file starts from empty text and is created. A refused name and a failed replacement
  // raise the same error, and ReplaceFile leaves the old file in place on failure.
  if (!doc.Write(section, ident, value) || ReplaceFile(file, doc.Text()) != 0) {
    throw IniFileError("Unable to write to " + file);
  }
}

}  // namespace store
