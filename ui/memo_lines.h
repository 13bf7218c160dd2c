// The lines of a memo, held compactly: their bytes packed one after another in large
// blocks, and a 12-byte index entry per line, instead of one heap string per line. A year
// of records (a million lines of about 120 bytes) costs its bytes and 12 MB, not the
// 160 MB and more that a string per line takes.
//
// Blocks never move or grow once made, so a view of a line stays valid while lines are
// appended; any other change may move lines. Bytes of removed or replaced lines are left
// where they are until they outweigh the live ones; then the lines are packed again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class MemoLines {
 public:
  MemoLines() = default;
  MemoLines(MemoLines&&) noexcept = default;
  MemoLines& operator=(MemoLines&&) noexcept = default;
  MemoLines(const MemoLines&) = delete;
  MemoLines& operator=(const MemoLines&) = delete;

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const Entry& e = index_[i];
    return {blocks_[e.block].data.get() + e.offset, e.length};
  }
  std::string_view back() const { return (*this)[index_.size() - 1]; }
  // The bytes of all lines together (no line ends).
  std::size_t Bytes() const { return live_; }

  // Room in the index for `lines` lines, so a large load does not hold the old and the
  // grown index at once.
  void reserve(std::size_t lines) { index_.reserve(lines); }
  void push_back(std::string_view line);
  // Appends `bytes` to the last line, which must exist.
  void AppendToBack(std::string_view bytes);
  // Drops the last `count` bytes of the last line.
  void ShrinkBack(std::size_t count);
  // Replaces line `index`.
  void Set(std::size_t index, std::string_view text);
  // Replaces `count` lines from `first` on with `lines`.
  void Splice(std::size_t first, std::size_t count, const std::vector<std::string>& lines);
  void clear();

  std::vector<std::string> ToVector() const;
  bool Equals(const std::vector<std::string>& lines) const;

 private:
  struct Entry {
    std::uint32_t block, offset, length;
  };
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t used = 0, capacity = 0;
  };
  // Room for `n` bytes at the end of the last block, or in a new one.
  Entry Place(std::size_t n);
  Entry Store(std::string_view bytes);
  // Counts a line's bytes as dropped; packs the lines again once they outweigh the rest.
  void Drop(const Entry& e);
  void PackIfWasteful();

  std::vector<Block> blocks_;
  std::vector<Entry> index_;
  std::size_t live_ = 0, garbage_ = 0;
};

}  // namespace ui
