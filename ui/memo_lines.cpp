#include "ui/memo_lines.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace ui {

namespace {

// Small memos (a receive buffer, a few lines) stay small; large ones use blocks big enough
// that their count and their unused ends do not matter.
constexpr std::size_t kMinBlock = 1024;
constexpr std::size_t kMaxBlock = std::size_t{1} << 20;
// Dropped bytes are kept until they are this many and more than the live ones.
constexpr std::size_t kWasteAllowed = 64 * 1024;

}  // namespace

MemoLines::Entry MemoLines::Place(std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("line too long");
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < n) {
    const std::size_t grown =
        blocks_.empty() ? kMinBlock : std::clamp(blocks_.back().capacity * 2, kMinBlock, kMaxBlock);
    Block b;
    b.capacity = std::max(grown, n);
    b.data = std::make_unique_for_overwrite<char[]>(b.capacity);
    blocks_.push_back(std::move(b));
  }
  Block& b = blocks_.back();
  Entry e{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(b.used),
          static_cast<std::uint32_t>(n)};
  b.used += n;
  return e;
}

MemoLines::Entry MemoLines::Store(std::string_view bytes) {
  // `bytes` may be one of our own lines: blocks never move, so it stays where it is.
  const Entry e = Place(bytes.size());
  if (!bytes.empty())
    std::memcpy(blocks_[e.block].data.get() + e.offset, bytes.data(), bytes.size());
  live_ += bytes.size();
  return e;
}

void MemoLines::Drop(const Entry& e) {
  live_ -= e.length;
  Block& b = blocks_[e.block];
  if (e.block + 1 == blocks_.size() && e.offset + e.length == b.used) {
    b.used -= e.length;  // the newest bytes: their room is used again
  } else {
    garbage_ += e.length;
  }
}

void MemoLines::PackIfWasteful() {
  if (index_.empty()) {
    clear();
    return;
  }
  if (garbage_ <= kWasteAllowed || garbage_ <= live_) return;
  MemoLines packed;
  packed.index_.reserve(index_.size());
  for (std::size_t i = 0; i < index_.size(); ++i) packed.push_back((*this)[i]);
  *this = std::move(packed);
}

void MemoLines::push_back(std::string_view line) {
  const Entry e = Store(line);
  index_.push_back(e);
}

void MemoLines::AppendToBack(std::string_view bytes) {
  if (bytes.empty()) return;
  Entry& e = index_.back();
  Block& b = blocks_[e.block];
  if (e.block + 1 == blocks_.size() && e.offset + e.length == b.used &&
      b.capacity - b.used >= bytes.size()) {
    std::memcpy(b.data.get() + b.used, bytes.data(), bytes.size());
    b.used += bytes.size();
    e.length += static_cast<std::uint32_t>(bytes.size());
    live_ += bytes.size();
    return;
  }
  // Moved to room for twice its new length, so a line that keeps growing is copied a
  // bounded number of times per byte.
  const Entry old = e;
  const std::size_t length = old.length + bytes.size();
  if (blocks_.back().capacity - blocks_.back().used < length) {
    Block grown;
    grown.capacity = std::max(2 * length, kMinBlock);
    grown.data = std::make_unique_for_overwrite<char[]>(grown.capacity);
    blocks_.push_back(std::move(grown));
  }
  const Entry moved = Place(length);
  char* to = blocks_[moved.block].data.get() + moved.offset;
  std::memcpy(to, blocks_[old.block].data.get() + old.offset, old.length);
  std::memcpy(to + old.length, bytes.data(), bytes.size());
  live_ += length;
  Drop(old);
  index_.back() = moved;
  PackIfWasteful();
}

void MemoLines::ShrinkBack(std::size_t count) {
  Entry& e = index_.back();
  count = std::min<std::size_t>(count, e.length);
  Drop({e.block, e.offset + e.length - static_cast<std::uint32_t>(count),
        static_cast<std::uint32_t>(count)});
  e.length -= static_cast<std::uint32_t>(count);
  PackIfWasteful();
}

void MemoLines::Set(std::size_t index, std::string_view text) {
  const Entry old = index_[index];
  index_[index] = Store(text);
  Drop(old);
  PackIfWasteful();
}

void MemoLines::Splice(std::size_t first, std::size_t count,
                       const std::vector<std::string>& lines) {
  count = std::min(count, index_.size() - first);
  for (std::size_t i = first; i < first + count; ++i) Drop(index_[i]);
  std::vector<Entry> added;
  added.reserve(lines.size());
  for (const auto& line : lines) added.push_back(Store(line));
  const auto at = index_.begin() + static_cast<std::ptrdiff_t>(first);
  const std::size_t common = std::min(count, added.size());
  std::copy(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(common), at);
  if (count > common) {
    index_.erase(at + static_cast<std::ptrdiff_t>(common), at + static_cast<std::ptrdiff_t>(count));
  } else {
    index_.insert(at + static_cast<std::ptrdiff_t>(common),
                  added.begin() + static_cast<std::ptrdiff_t>(common), added.end());
  }
  PackIfWasteful();
}

void MemoLines::clear() {
  index_.clear();
  live_ = garbage_ = 0;
  // A small last block is kept for what comes next: a receive buffer is emptied often.
  if (!blocks_.empty() && blocks_.back().capacity <= kMaxBlock) {
    Block keep = std::move(blocks_.back());
    keep.used = 0;
    blocks_.clear();
    blocks_.push_back(std::move(keep));
  } else {
    blocks_.clear();
  }
  index_.shrink_to_fit();
}

std::vector<std::string> MemoLines::ToVector() const {
  std::vector<std::string> lines;
  lines.reserve(index_.size());
  for (std::size_t i = 0; i < index_.size(); ++i) lines.emplace_back((*this)[i]);
  return lines;
}

bool MemoLines::Equals(const std::vector<std::string>& lines) const {
  if (lines.size() != index_.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if ((*this)[i] != lines[i]) return false;
  }
  return true;
}

}  // namespace ui
