// A result as text pulled piece by piece: what a reply sent at the client's pace serves.
// Only what one piece needs is held in memory, however many rows the result has, and
// nothing is spooled to a file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "calls/encoding.h"
#include "calls/output.h"
#include "calls/query.h"

namespace calls {

class TextStream {
 public:
  // `keep` holds what the cursor reads through (a connection, a directory): released
  // after the cursor.
  TextStream(std::unique_ptr<RowCursor> cursor, TextFormat format, Encoding encoding,
             std::shared_ptr<void> keep = {});
  // The next piece into `chunk` (whole rows, about `size` bytes, the first with the
  // header); false, and `chunk` empty, once the text has ended. Throws DatabaseError.
  bool Next(std::string& chunk, std::size_t size = 64 * 1024);

 private:
  std::shared_ptr<void> keep_;
  std::unique_ptr<RowCursor> cursor_;
  std::unique_ptr<RowFormat> format_;
  Encoding encoding_;
  bool begun_ = false, ended_ = false;
  std::vector<Cell> row_, converted_;
};

}  // namespace calls
