/*
 * These tests drive MemoLines through a long run of seeded random edits and compare every result
 * with a std::vector<std::string> model that receives the same edit. The size is compared after
 * each step. The full content is compared through Equals only now and then, and through ToVector
 * and Bytes at the end. A second test takes a string_view of the first line and checks that later
 * appends do not move its bytes.
 */
#include "ui/memo_lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ui {
namespace {

// The length is drawn uniformly from 0 to max inclusive, so empty strings occur. The letters are
// 'a' to 'z', taken from the shared generator so each run sees the same sequence.
std::string Text(std::mt19937& rng, std::size_t max) {
  std::string s(std::uniform_int_distribution<std::size_t>(0, max)(rng), ' ');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// Every change against the same change on a vector of strings, with lines of every size
// (empty, past a block, growing piece by piece) and enough removed bytes that the lines
// are packed again many times.
TEST(MemoLines, EveryChangeGivesTheLinesAVectorOfStringsWouldHold) {
  std::mt19937 rng(20261213);
  MemoLines lines;
  std::vector<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    const std::size_t n = model.size();
    // 3u << 20 is 3,145,728 bytes. It applies on step 0 and on every 997th step after it; other
    // steps stay at 200.
    const std::size_t max = step % 997 == 0 ? 3u << 20 : 200;
    // Eight outcomes weight the edits: push_back and Splice get two each, and the others get one
    // each.
    switch (rng() % 8) {
      case 0:
      case 1: {
        const std::string t = Text(rng, max);
        lines.push_back(t);
        model.push_back(t);
        break;
      }
      case 2:
        if (n > 0) {
          // A line that grows in pieces, as a receive buffer's does.
          const std::string t = Text(rng, max / 4);
          lines.AppendToBack(t);
          model.back() += t;
        }
        break;
      case 3:
        if (n > 0) {
          // k runs from 0 to the last line's length, so ShrinkBack removes anything from nothing
          // up to the whole line, never more.
          const std::size_t k = rng() % (model.back().size() + 1);
          lines.ShrinkBack(k);
          model.back().resize(model.back().size() - k);
        }
        break;
      case 4:
        if (n > 0) {
          const std::size_t i = rng() % n;
          // Also a line's own bytes given back to it.
          const std::string t = rng() % 4 == 0 ? model[rng() % n] : Text(rng, max);
          if (rng() % 4 == 0) {
            // The argument is a view into the container itself and may be line i; the model then
            // takes whatever line i reads back.
            lines.Set(i, lines[rng() % n]);
            model[i] = std::string(lines[i]);
          } else {
            lines.Set(i, t);
            model[i] = t;
          }
        }
        break;
      case 5:
      case 6: {
        // first may equal n, one past the last line.
        const std::size_t first = n > 0 ? rng() % (n + 1) : 0;
        const std::size_t count = rng() % 4;
        std::vector<std::string> added(rng() % 4);
        for (auto& a : added) a = Text(rng, max);
        // At first == n only a pure insert (count 0) is tried. Otherwise removal is clamped to the
        // lines that exist: with n = 5, first = 4 and count = 3, the model drops one line.
        if (first < n || (first == n && count == 0)) {
          lines.Splice(first, count, added);
          const std::size_t removed = std::min(count, n - first);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(first),
                      model.begin() + static_cast<std::ptrdiff_t>(first + removed));
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(first), added.begin(),
                       added.end());
        }
        break;
      }
      case 7:
        if (rng() % 50 == 0) {
          lines.clear();
          model.clear();
        }
        break;
    }
    ASSERT_EQ(lines.size(), model.size()) << "step " << step;
    // Equals walks every line, so it runs only every 97th step or while the model holds fewer than
    // 8 lines.
    if (step % 97 == 0 || model.size() < 8) {
      ASSERT_TRUE(lines.Equals(model)) << "step " << step;
    }
  }
  EXPECT_EQ(lines.ToVector(), model);
  std::size_t bytes = 0;
  for (const auto& m : model) bytes += m.size();
  EXPECT_EQ(lines.Bytes(), bytes);
}

TEST(MemoLines, AppendedLinesLeaveEarlierViewsInPlace) {
  MemoLines lines;
  lines.push_back("first");
  const std::string_view first = lines[0];
  // 100,000 lines of 100 bytes add about 10 MB, enough to force the storage to grow many times.
  for (int i = 0; i < 100000; ++i) lines.push_back(std::string(100, 'x'));
  EXPECT_EQ(first.data(), lines[0].data());
  EXPECT_EQ(first, "first");
}

}  // namespace
}  // namespace ui
