/*
 * Tests SmallBytes and SmallVector, containers that keep up to a fixed count of elements inline
 * and move to the heap beyond it. Each test compares them with Bytes or std::vector after
 * construction, copies, moves, self-assignment, edits that read the container's own elements, and
 * thousands of random edits. For SmallBytes, is_inline must follow the size exactly, so storage
 * returns inline whenever the size falls back to the limit. SmallVector is tested with SmallBytes
 * rows, so both inline layers are exercised together.
 */
#include "base/small_storage.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace norvane {
namespace {

using Row = SmallBytes<48>;

// The byte at i is seed + 7*i modulo 256, so sizes and seeds give distinct contents; for example
// pattern(3, 1) is {1, 8, 15}.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

// Inline up to 48 bytes, on the heap beyond; every way of making and moving
// one keeps the bytes.
TEST(SmallBytes, KeepsBytesOnBothSidesOfTheInlineLimit) {
  // Sizes on both sides of the 48-byte limit, plus the empty case and one large heap case.
  for (std::size_t n : {0u, 1u, 16u, 47u, 48u, 49u, 96u, 5000u}) {
    SCOPED_TRACE(n);
    const Bytes want = pattern(n, static_cast<std::uint8_t>(n));
    const Row row(want);
    EXPECT_EQ(row.is_inline(), n <= 48);
    EXPECT_EQ(row.size(), n);
    EXPECT_EQ(row, want);
    EXPECT_EQ(want, row);
    EXPECT_EQ(Bytes(row), want);
    EXPECT_EQ(Row(want.begin(), want.end()), row);
    EXPECT_EQ(Row(std::span<const std::uint8_t>(want)), row);

    Row copy = row;
    EXPECT_EQ(copy, row);
    // A moved-from SmallBytes must be empty, and after move assignment it must also be inline
    // again, whatever size it had.
    Row moved = std::move(copy);
    EXPECT_EQ(moved, want);
    EXPECT_TRUE(copy.empty());
    copy = moved;
    EXPECT_EQ(copy, want);
    // Starts non-empty, so the move assignment has old contents to replace.
    Row assigned{9, 9};
    assigned = std::move(moved);
    EXPECT_EQ(assigned, want);
    EXPECT_TRUE(moved.empty());
    EXPECT_TRUE(moved.is_inline());
  }
  // Row(3) means three zero bytes, while braces give a list of bytes. A 50-byte fill takes the
  // heap path. Ordering is lexicographic, and 48 and 47 bytes with a shared prefix must compare
  // unequal.
  EXPECT_EQ(Row(3), (Bytes{0, 0, 0}));
  EXPECT_EQ(Row(50, 0x3c), Bytes(50, 0x3c));
  EXPECT_EQ((Row{1, 2, 3}), (Bytes{1, 2, 3}));
  EXPECT_LT((Row{1, 2}), (Row{1, 3}));
  EXPECT_NE(Row(pattern(48)), Row(pattern(47)));
}

// Swapping an element with itself (as a shuffle may) self-move-assigns.
TEST(SmallBytes, SelfAssignmentAndSelfSwapKeepTheValue) {
  for (std::size_t n : {10u, 48u, 100u}) {
    Row row(pattern(n));
    // same aliases row, so each statement below assigns or swaps an object with itself; 10, 48 and
    // 100 bytes cover inline, exactly full and heap storage.
    Row& same = row;
    row = same;
    EXPECT_EQ(row, pattern(n));
    row = std::move(same);
    EXPECT_EQ(row, pattern(n));
    std::swap(row, same);
    EXPECT_EQ(row, pattern(n));
  }
}

// Random edits applied to a SmallBytes and to a std::vector alike, crossing
// the inline limit both ways, agree after every step.
TEST(SmallBytes, MatchesVectorUnderRandomEdits) {
  std::mt19937 rng(48);
  Row row;
  Bytes model;
  for (int step = 0; step < 4000; ++step) {
    // An index from 0 to the current size inclusive, valid as an insert position or as the start
    // of a range.
    const auto at = [&] { return rng() % (model.size() + 1); };
    const auto v = static_cast<std::uint8_t>(rng());
    // Pushes are twice as likely as any other edit, so the string drifts upward, and resizing to
    // as many as 69 bytes crosses 48 both ways.
    switch (rng() % 9) {
      case 0:
      case 1:
        row.push_back(v);
        model.push_back(v);
        break;
      case 2:
        if (!model.empty()) {
          row.pop_back();
          model.pop_back();
        }
        break;
      case 3: {
        const std::size_t n = rng() % 70;
        row.resize(n, v);
        model.resize(n, v);
        break;
      }
      case 4: {
        const std::size_t i = at(), n = rng() % 30;
        row.insert(row.begin() + i, n, v);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(i), n, v);
        break;
      }
      case 5: {
        // A range taken from the string itself.
        const std::size_t i = at(), from = at();
        // The range runs from from to at most the end and may be empty. The model copies the range
        // first, since std::vector::insert must not take iterators into its own vector, while
        // SmallBytes must cope with that aliasing itself.
        const std::size_t to = from + rng() % (model.size() - from + 1);
        row.insert(row.begin() + i, row.begin() + from, row.begin() + to);
        const Bytes part(model.begin() + static_cast<std::ptrdiff_t>(from),
                         model.begin() + static_cast<std::ptrdiff_t>(to));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(i), part.begin(), part.end());
        break;
      }
      case 6: {
        const std::size_t from = at();
        const std::size_t to = from + rng() % (model.size() - from + 1);
        row.erase(row.begin() + from, row.begin() + to);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(from),
                    model.begin() + static_cast<std::ptrdiff_t>(to));
        break;
      }
      case 7:
        if (!model.empty()) {
          const std::size_t i = rng() % model.size();
          // Changes one existing byte through operator[], which must return a writable reference.
          row[i] ^= v;
          model[i] ^= v;
        }
        break;
      default:
        // Clearing only one time in eight keeps the string long enough to reach the heap often.
        if (rng() % 8 == 0) {
          row.clear();
          model.clear();
        }
        break;
    }
    ASSERT_EQ(row, model) << "step " << step;
    // Inline exactly when the size is at most 48: every shrinking edit must bring the bytes back
    // inline.
    ASSERT_EQ(row.is_inline(), model.size() <= 48) << "step " << step;
  }
}

using Table = SmallVector<Row, 4>;

TEST(SmallVector, FourRowsOf48BytesNeedNoHeap) {
  // Four rows of exactly 48 bytes fill both limits at once: the table's four inline slots and each
  // row's inline bytes.
  Table table{pattern(48, 1), pattern(48, 2), pattern(48, 3), pattern(48, 4)};
  EXPECT_TRUE(table.is_inline());
  for (const Row& row : table) EXPECT_TRUE(row.is_inline());
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table[2], pattern(48, 3));
  // A fifth row moves the table to the heap, and the earlier rows must come through that move
  // unchanged.
  table.push_back(pattern(47));
  EXPECT_FALSE(table.is_inline());
  EXPECT_EQ(table.back(), pattern(47));
  EXPECT_EQ(table[0], pattern(48, 1));
}

TEST(SmallVector, ConstructionComparisonAndMoves) {
  const std::vector<Bytes> rows{pattern(48, 1), Bytes{}, pattern(49, 2)};
  // Built by conversion from a vector of Bytes that holds an empty row and a 49-byte heap row,
  // then compared with it directly.
  const Table table = rows;
  EXPECT_EQ(table, rows);
  EXPECT_EQ(Table(rows.begin(), rows.end()), table);
  EXPECT_EQ(Table(2, Row{5}), (Table{Row{5}, Row{5}}));
  EXPECT_NE(table, (Table{pattern(48, 1), Bytes{}}));

  // Counts below, at and past the capacity of 4. Row i has 13*i bytes, so the later rows are heap
  // rows too.
  for (std::size_t n : {0u, 3u, 4u, 5u, 40u}) {
    SCOPED_TRACE(n);
    Table t;
    for (std::size_t i = 0; i < n; ++i) t.emplace_back(pattern(i * 13, static_cast<std::uint8_t>(i)));
    const Table copy = t;
    Table moved = std::move(t);
    EXPECT_EQ(moved, copy);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(moved.is_inline(), n <= 4);
    // Moving into a table that already holds a row must replace that row.
    Table other{Row{1}};
    other = std::move(moved);
    EXPECT_EQ(other, copy);
    other = copy;
    EXPECT_EQ(other, copy);
    // Self-move-assignment must keep the value; the free swap then hands it to the empty
    // moved-from t.
    Table& same = other;
    other = std::move(same);
    EXPECT_EQ(other, copy);
    swap(other, t);
    EXPECT_EQ(t, copy);
    EXPECT_TRUE(other.empty());
  }
}

// An element appended from the list itself at the moment it grows.
TEST(SmallVector, AppendingAnOwnElementWhileGrowing) {
  // The table is full, with a 60-byte heap row first, so the next push_back must grow while its
  // argument still refers into the old storage.
  Table t{pattern(60, 1), pattern(2, 2), pattern(3, 3), pattern(4, 4)};
  ASSERT_EQ(t.size(), t.capacity());
  t.push_back(t[0]);
  t.push_back(t[1]);
  // After the two pushes, t[4] is the copy of t[0]; inserting it at the front shifts it. resize
  // from 7 to 9 then fills with t[2], the 2-byte row, which gives the list below.
  t.insert(t.begin(), t[4]);
  t.resize(9, t[2]);
  EXPECT_EQ(t, (std::vector<Bytes>{pattern(60, 1), pattern(60, 1), pattern(2, 2), pattern(3, 3),
                                   pattern(4, 4), pattern(60, 1), pattern(2, 2), pattern(2, 2),
                                   pattern(2, 2)}));
}

// Random edits on a list of strings long enough to live on the heap, against a
// std::vector; the sanitizer build checks that every element is freed once.
TEST(SmallVector, MatchesVectorUnderRandomEdits) {
  std::mt19937 rng(4);
  SmallVector<std::string, 4> list;
  std::vector<std::string> model;
  for (int step = 0; step < 3000; ++step) {
    const auto at = [&] { return rng() % (model.size() + 1); };
    // Strings of 20 to 59 equal letters, so every copy and move of an element involves memory the
    // sanitizer can track.
    const std::string v(20 + rng() % 40, static_cast<char>('a' + rng() % 26));
    switch (rng() % 8) {
      case 0:
      case 1:
        list.push_back(v);
        model.push_back(v);
        break;
      case 2:
        if (!model.empty()) {
          list.pop_back();
          model.pop_back();
        }
        break;
      case 3: {
        const std::size_t n = rng() % 12;
        list.resize(n, v);
        model.resize(n, v);
        break;
      }
      case 4: {
        const std::size_t i = at();
        list.insert(list.begin() + i, v);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(i), v);
        break;
      }
      case 5: {
        const std::size_t i = at(), from = at();
        const std::size_t to = from + rng() % (model.size() - from + 1);
        list.insert(list.begin() + i, list.begin() + from, list.begin() + to);
        const std::vector<std::string> part(model.begin() + static_cast<std::ptrdiff_t>(from),
                                            model.begin() + static_cast<std::ptrdiff_t>(to));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(i), part.begin(), part.end());
        break;
      }
      case 6: {
        const std::size_t from = at();
        const std::size_t to = from + rng() % (model.size() - from + 1);
        list.erase(list.begin() + from, list.begin() + to);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(from),
                    model.begin() + static_cast<std::ptrdiff_t>(to));
        break;
      }
      default:
        if (rng() % 4 == 0) {
          // One time in four, the list is rebuilt from the model by range construction and move
          // assignment; otherwise, one time in eight, both are cleared.
          list = decltype(list)(model.begin(), model.end());
        } else if (rng() % 8 == 0) {
          list.clear();
          model.clear();
        }
        break;
    }
    ASSERT_EQ(list, model) << "step " << step;
  }
}

}  // namespace
}  // namespace norvane
