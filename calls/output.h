// Results as text: CSV (RFC 4180, a header row), JSON lines (one object per row) and the
// web view's JSON document ({"columns", "numeric", "rows"}), each written a row at a time,
// so that a result of any size passes through in little memory. The table, which aligns
// its columns, is a sink of its own (MakeSink).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "calls/encoding.h"
#include "calls/query.h"

namespace calls {

class RowFormat {
 public:
  virtual ~RowFormat() = default;
  // Each appends its text to `out`.
  virtual void Begin(const std::vector<Column>& columns, std::string& out) = 0;
  virtual void Row(const std::vector<Cell>& cells, std::string& out) = 0;
  virtual void End(std::string& out) = 0;
};

enum class TextFormat { kCsv, kJsonLines, kJsonDocument };
std::unique_ptr<RowFormat> MakeFormat(TextFormat format);

// The cells of a row with the PBX's text (the columns marked so) converted to UTF-8.
void ConvertRow(const std::vector<Column>& columns, const std::vector<Cell>& cells,
                Encoding encoding, std::vector<Cell>& out);

}  // namespace calls
