/*
 * Checks the item vector of the file-system update: appending into fixed room, sorting by five
 * keys, and looking up ranges and single items, plus the two bisection searches over plain arrays.
 * The Items helper owns the storage and lends it to a FileItemVector, which tracks the count, the
 * room and the key of the current order. Lookups depend on that order, since they return positions
 * in the sorted vector and not in the order of insertion.
 */
#include "engine/fsupdate/file_items.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// v.base points into store, so store must keep its size, and a copied Items would still point at
// the storage of the first.
struct Items {
  std::vector<FileItem> store;
  FileItemVector v{};
  explicit Items(size_t room) : store(room) {
    v.base = store.data();
    v.room = static_cast<uint32_t>(room);
  }
  // Callers stay within the room, since a full vector makes append return null.
  FileItem* add(int32_t partition, uint32_t id, uint32_t a = ITEM_NONE, uint32_t b = ITEM_NONE, uint32_t c = 0) {
    FileItem* it = file_items_append(&v);
    it->partition = partition;
    it->id = id;
    it->order_a = a;
    it->order_b = b;
    it->order_c = c;
    return it;
  }
  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < v.count; ++i) out.push_back(v.base[i].id);
    return out;
  }
};

TEST(FileItems, NewItemsStartInTheirInitialState) {
  Items s(1);
  FileItem* it = file_items_append(&s.v);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->action, ITEM_ACTION_NEW);
  EXPECT_EQ(it->update_index, -1);
  EXPECT_EQ(it->new_size, ITEM_NONE);
  EXPECT_EQ(it->flags, 0u);
  EXPECT_EQ(it->old_path, 0u);
  EXPECT_EQ(file_items_append(&s.v), nullptr);  // the room is fixed
  EXPECT_EQ(file_items_at(&s.v, 1), nullptr);
  EXPECT_EQ(file_items_at(&s.v, -1), nullptr);
}

TEST(FileItems, SortKeysOrderAsTheyShould) {
  struct Case {
    uint32_t key;
    std::vector<uint32_t> want;
  } cases[] = {
      {1, {1, 2, 3, 4}},  // partition, then id
      {2, {3, 1, 2, 4}},  // order_a ascending, none last
      {3, {1, 3, 2, 4}},  // order_a descending, none last
      {4, {2, 3, 1, 4}},  // order_c
      {5, {2, 3, 1, 4}},  // order_b ascending, none last
  };
  // With key 2, partition 0 has order_a 5, none and 3 for ids 1, 2 and 3, which gives 3, 1, 2; id
  // 4 follows although its order_a is 1, because the partition counts first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Items s(4);
    // id, order_a, order_b, order_c; ids are given against the key order.
    s.add(0, 1, 5, ITEM_NONE, 20);
    s.add(0, 2, ITEM_NONE, 1, 10);
    s.add(0, 3, 3, 2, 15);
    s.add(1, 4, 1, 0, 0);  // partition 1 comes last under every key
    // Puts partition 1 in front, so even key 1 has something to move.
    std::swap(s.v.base[0], s.v.base[3]);
    ASSERT_EQ(file_items_sort(&s.v, c.key, true), ENGINE_OK);
    EXPECT_EQ(s.ids(), c.want);
    EXPECT_EQ(s.v.key, c.key);
  }
}

TEST(FileItems, UnknownKeysAreRefusedAndKeepTheOrder) {
  Items s(3);
  s.add(1, 5);
  s.add(0, 7);
  ASSERT_EQ(file_items_sort(&s.v, 1, false), ENGINE_OK);
  for (uint32_t key : {0u, 6u}) {
    EXPECT_EQ(file_items_sort(&s.v, key, true), ENGINE_ERR_SORT_KEY);
    EXPECT_EQ(s.ids(), (std::vector<uint32_t>{7, 5}));
    EXPECT_EQ(s.v.key, 1u);
  }
  // Already in key 1 and not forced: nothing moves.
  std::swap(s.v.base[0], s.v.base[1]);
  EXPECT_EQ(file_items_sort(&s.v, 1, false), ENGINE_OK);
  EXPECT_EQ(s.ids(), (std::vector<uint32_t>{5, 7}));
}

TEST(FileItems, EqualRangeAndFind) {
  Items s(6);
  s.add(2, 1);
  s.add(0, 3);
  s.add(2, 0);
  s.add(0, 1);
  s.add(5, 0);
  int32_t first = 0, end = 0;
  // Sorted by partition and id the items are (0,1), (0,3), (2,0), (2,1), (5,0), so partition 2
  // fills [2, 4). The sixth slot is unused and must not take part.
  EXPECT_EQ(file_items_equal_range(&s.v, 2, &first, &end, 1), 1u);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(end, 4);
  EXPECT_EQ(file_items_equal_range(&s.v, 3, &first, &end, 1), 0u);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(end, -1);
  FileItem* it = nullptr;
  EXPECT_EQ(file_items_find(&s.v, 0, 3, &it), ENGINE_OK);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->id, 3u);
  EXPECT_EQ(file_items_find(&s.v, 0, 2, &it), ENGINE_ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(it, nullptr);
}

// The difference gives the right sign while it fits in an int32_t, as it does for these small
// values.
int32_t cmp_int(const void* a, const void* b) {
  return *static_cast<const int32_t*>(a) - *static_cast<const int32_t*>(b);
}

TEST(FileItems, BisectionSearches) {
  const int32_t v[] = {2, 4, 6, 8};
  struct Case {
    int32_t key;
    int exact, floor;  // index or -1
  } cases[] = {{1, -1, -1}, {2, 0, 0}, {5, -1, 1}, {8, 3, 3}, {9, -1, 3}, {6, 2, 2}};
  // For key 5 there is no exact match, and the floor is index 1, the value 4. Key 1 lies below all
  // elements and has no floor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const void* e = bsearch_exact(&c.key, v, 4, 4, cmp_int);
    const void* f = bsearch_floor(&c.key, v, 4, 4, cmp_int);
    EXPECT_EQ(e ? static_cast<const int32_t*>(e) - v : -1, c.exact);
    EXPECT_EQ(f ? static_cast<const int32_t*>(f) - v : -1, c.floor);
  }
  EXPECT_EQ(bsearch_exact(&v[0], v, 0, 4, cmp_int), nullptr);
}

}  // namespace
