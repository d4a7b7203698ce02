/*
 * Checks the container contracts: NUL bytes count in String equality, Map keys order by unsigned
 * bytes with a prefix first, and List cursors edit in place.
 */
#include "libbase/containers.h"

#include <gtest/gtest.h>

TEST(StringTest, EqualityIsLengthAndBytesWithNul) {
  String a("ab\0c", 4), b("ab\0d", 4), c("ab", 2);
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, String("ab\0c", 4));
}

TEST(MapTest, OrdersByUnsignedBytesShorterFirst) {
  Map<int> m;
  m["\xff"] = 1;
  m["a"] = 2;
  m["ab"] = 3;
  m["A"] = 4;
  std::vector<String> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // 'A' sorts before 'a', the prefix "a" before "ab", and "\xff", compared unsigned, comes last.
  EXPECT_EQ(keys, (std::vector<String>{"A", "a", "ab", "\xff"}));
}

TEST(ListTest, CursorReplacesRemovesAndMovesToHead) {
  List<String> l;
  l.put("a");
  l.put("b");
  l.put("c");
  l.putHead("z");
  for (auto it = l.begin(); it != l.end();) {
    if (*it == "b") {
      it = l.remove(it);
    } else {
      if (*it == "a") *it = "A";
      ++it;
    }
  }
  auto it = l.begin();
  ++it;
  ++it;
  l.moveToHead(it);
  std::vector<String> got(l.begin(), l.end());
  // After the walk the list is z, A, c; moving the third element to the head gives c, z, A.
  EXPECT_EQ(got, (std::vector<String>{"c", "z", "A"}));
  List<String> copy = l;
  copy.first() = "x";
  EXPECT_EQ(l.first(), "c");
  EXPECT_EQ(l.count(), 3u);
}
