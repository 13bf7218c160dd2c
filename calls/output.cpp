#include "calls/output.h"

#include <algorithm>
#include <cstdio>

namespace calls {

namespace {

void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The length of a well-formed UTF-8 sequence at `i`, 0 when there is none.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  if (n == 3 && ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))) return 0;
  return n;
}

// A CSV cell as a spreadsheet may safely open it: control bytes other than tab, CR and LF
// go (a NUL ends the text for many readers), and text it would take for a formula gets a
// leading ' (shown as text, the quote hidden). Numbers are ours and stay as they are.
std::string SafeCsvCell(const std::string& text, bool formula_guard) {
  std::string out;
  out.reserve(text.size() + 1);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) continue;
    out += ch;
  }
  if (formula_guard && !out.empty() &&
      std::string_view("=+-@\t\r").find(out[0]) != std::string_view::npos) {
    out.insert(out.begin(), '\'');
  }
  return CsvField(out);
}

class CsvFormat : public RowFormat {
 public:
  void Begin(const std::vector<Column>& columns, std::string& out) override {
    guard_.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += ',';
      out += CsvField(columns[i].name);
      // The line stays as received: it is the record of what the PBX sent.
      guard_.push_back(!columns[i].numeric && columns[i].name != "line");
    }
    out += "\r\n";
  }
  void Row(const std::vector<Cell>& cells, std::string& out) override {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out += ',';
      out += SafeCsvCell(cells[i].text, i < guard_.size() && guard_[i]);
    }
    out += "\r\n";
  }
  void End(std::string&) override {}

 private:
  std::vector<bool> guard_;
};

class JsonLinesFormat : public RowFormat {
 public:
  void Begin(const std::vector<Column>& columns, std::string&) override { columns_ = columns; }
  void Row(const std::vector<Cell>& cells, std::string& out) override {
    out += '{';
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out += ',';
      out += JsonString(columns_[i].name) + ":";
      if (cells[i].null) {
        out += "null";
      } else if (columns_[i].numeric) {
        out += cells[i].text;
      } else {
        out += JsonString(cells[i].text);
      }
    }
    out += "}\n";
  }
  void End(std::string&) override {}

 private:
  std::vector<Column> columns_;
};

// The web view's form: every value a string or null, the columns' names and kinds first.
class JsonDocumentFormat : public RowFormat {
 public:
  void Begin(const std::vector<Column>& columns, std::string& out) override {
    out += "{\"columns\":[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      out += (i > 0 ? "," : "") + JsonString(columns[i].name);
    }
    out += "],\"numeric\":[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      out += std::string(i > 0 ? "," : "") + (columns[i].numeric ? "true" : "false");
    }
    out += "],\"rows\":[";
  }
  void Row(const std::vector<Cell>& cells, std::string& out) override {
    out += first_ ? "[" : ",[";
    first_ = false;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out += ',';
      out += cells[i].null ? std::string("null") : JsonString(cells[i].text);
    }
    out += ']';
  }
  void End(std::string& out) override { out += "]}"; }

 private:
  bool first_ = true;
};

// A format written to a file as the rows come.
class FormatSink : public RowSink {
 public:
  FormatSink(std::unique_ptr<RowFormat> format, std::FILE* out)
      : format_(std::move(format)), out_(out) {}
  void Begin(const std::vector<Column>& columns) override {
    format_->Begin(columns, text_);
    Write();
  }
  void Row(const std::vector<Cell>& cells) override {
    format_->Row(cells, text_);
    Write();
  }
  void End() override {
    format_->End(text_);
    Write();
    std::fflush(out_);
  }

 private:
  void Write() {
    std::fwrite(text_.data(), 1, text_.size(), out_);
    text_.clear();
  }
  std::unique_ptr<RowFormat> format_;
  std::FILE* out_;
  std::string text_;
};

class TableSink : public RowSink {
 public:
  explicit TableSink(std::FILE* out) : out_(out) {}
  void Begin(const std::vector<Column>& columns) override { columns_ = columns; }
  void Row(const std::vector<Cell>& cells) override {
    std::vector<std::string> row;
    row.reserve(cells.size());
    for (const Cell& c : cells) {
      row.push_back(Printable(c.text));
      widths_.push_back(DisplayWidth(row.back()));  // measured once, used twice
    }
    rows_.push_back(std::move(row));
  }
  void End() override {
    // Aligned by the columns the text takes on the terminal, not by its bytes.
    std::vector<std::size_t> width(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) width[i] = columns_[i].name.size();
    const std::size_t* w = widths_.data();
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], *w++);
    }
    w = widths_.data();
    auto print = [&](const std::vector<std::string>& row, bool header) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string pad(width[i] - (header ? DisplayWidth(row[i]) : *w++), ' ');
        if (i > 0) line += "  ";
        const bool last = i + 1 == row.size();
        if (columns_[i].numeric) {
          line += pad + row[i];
        } else {
          line += row[i];
          if (!last) line += pad;
        }
      }
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), out_);
    };
    std::vector<std::string> header;
    for (const Column& c : columns_) header.push_back(c.name);
    print(header, true);
    for (const auto& row : rows_) print(row, false);
    std::fflush(out_);
  }

 private:
  // A terminal shows control bytes as nothing or worse: '?' stands in; trailing blanks of
  // the journal line go.
  static std::string Printable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7f) {
        out += '?';
      } else if (c == 0xC2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        out += '?';  // a C1 control character (U+0080-U+009F)
        ++i;
      } else {
        out += static_cast<char>(c);
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::FILE* out_;
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::size_t> widths_;  // of every cell of rows_, in order
};

// The PBX's text as UTF-8 for every format, so that table, CSV and JSON of a call carry
// the same characters.
class ConvertingSink : public RowSink {
 public:
  ConvertingSink(std::unique_ptr<RowSink> inner, Encoding encoding)
      : inner_(std::move(inner)), encoding_(encoding) {}
  void Begin(const std::vector<Column>& columns) override {
    columns_ = columns;
    inner_->Begin(columns);
  }
  void Row(const std::vector<Cell>& cells) override {
    ConvertRow(columns_, cells, encoding_, converted_);
    inner_->Row(converted_);
  }
  void End() override { inner_->End(); }

 private:
  std::unique_ptr<RowSink> inner_;
  Encoding encoding_;
  std::vector<Column> columns_;
  std::vector<Cell> converted_;
};

}  // namespace

std::unique_ptr<RowFormat> MakeFormat(TextFormat format) {
  switch (format) {
    case TextFormat::kCsv:
      return std::make_unique<CsvFormat>();
    case TextFormat::kJsonLines:
      return std::make_unique<JsonLinesFormat>();
    case TextFormat::kJsonDocument:
      break;
  }
  return std::make_unique<JsonDocumentFormat>();
}

void ConvertRow(const std::vector<Column>& columns, const std::vector<Cell>& cells,
                Encoding encoding, std::vector<Cell>& out) {
  out.resize(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const bool pbx = i >= columns.size() || columns[i].pbx;
    out[i] = {pbx ? ToUtf8(cells[i].text, encoding) : cells[i].text, cells[i].null};
  }
}

std::unique_ptr<RowSink> MakeSink(Format format, std::FILE* out, Encoding encoding) {
  std::unique_ptr<RowSink> sink;
  switch (format) {
    case Format::kCsv:
      sink = std::make_unique<FormatSink>(MakeFormat(TextFormat::kCsv), out);
      break;
    case Format::kJson:
      sink = std::make_unique<FormatSink>(MakeFormat(TextFormat::kJsonLines), out);
      break;
    default:
      sink = std::make_unique<TableSink>(out);
      break;
  }
  return std::make_unique<ConvertingSink>(std::move(sink), encoding);
}

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (std::size_t n = Utf8Length(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      // A byte that is not UTF-8 is read as Latin-1, so no byte is lost.
      AppendUtf8(out, c);
      ++i;
    }
  }
  return out + "\"";
}

}  // namespace calls
