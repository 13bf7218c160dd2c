#include "calls/text_stream.h"

namespace calls {

TextStream::TextStream(std::unique_ptr<RowCursor> cursor, TextFormat format, Encoding encoding,
                       std::shared_ptr<void> keep)
    : keep_(std::move(keep)),
      cursor_(std::move(cursor)),
      format_(MakeFormat(format)),
      encoding_(encoding) {}

bool TextStream::Next(std::string& chunk, std::size_t size) {
  chunk.clear();
  if (ended_) return false;
  if (!begun_) {
    begun_ = true;
    format_->Begin(cursor_->Columns(), chunk);
  }
  while (chunk.size() < size) {
    if (!cursor_->Next(row_)) {
      format_->End(chunk);
      ended_ = true;
      // The statement and its connection go back at once, not when the reply is freed.
      cursor_.reset();
      keep_.reset();
      break;
    }
    ConvertRow(cursor_->Columns(), row_, encoding_, converted_);
    format_->Row(converted_, chunk);
  }
  return !chunk.empty();
}

}  // namespace calls
