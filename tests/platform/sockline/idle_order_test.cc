// The order connections turned idle in: the head is always the one idle
// longest, whatever turned busy or idle again in between.
#include "platform/sockline/idle_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Order = sockline::IdleOrder<std::string>;

std::vector<std::string> Items(const Order& order) {
  std::vector<std::string> items;
  for (const auto& entry : order) items.push_back(entry.item);
  return items;
}

TEST(IdleOrderTest, TheHeadIsTheConnectionIdleLongest) {
  Order order;
  Order::Place a, b, c;
  order.MarkIdle(a, "a");
  order.MarkIdle(b, "b");
  order.MarkIdle(c, "c");
  EXPECT_EQ(Items(order), (std::vector<std::string>{"a", "b", "c"}));

  // Turning idle again while idle keeps the first time; turning busy and
  // then idle moves it to the back.
  const auto a_since = a.since();
  order.MarkIdle(a, "a");
  EXPECT_EQ(a.since(), a_since);
  EXPECT_EQ(order.oldest().item, "a");
  order.MarkBusy(a);
  EXPECT_FALSE(a.idle());
  order.MarkIdle(a, "a");
  EXPECT_EQ(Items(order), (std::vector<std::string>{"b", "c", "a"}));

  // Idle afresh moves an idle one to the back with a new time.
  order.MarkIdleAfresh(b, "b");
  EXPECT_EQ(Items(order), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_GE(b.since(), a.since());

  order.MarkBusy(c);
  order.MarkBusy(c);  // twice is harmless
  order.MarkBusy(a);
  order.MarkBusy(b);
  EXPECT_TRUE(order.empty());
}

// Whichever of a place and its order goes first, nothing is left pointing
// at what is gone (the sanitizer build sees a use after free otherwise).
TEST(IdleOrderTest, APlaceOrAnOrderDestroyedWhilePlacedLeavesNothingBehind) {
  Order order;
  Order::Place kept;
  order.MarkIdle(kept, "kept");
  {
    Order::Place gone;
    order.MarkIdle(gone, "gone");
    EXPECT_EQ(Items(order), (std::vector<std::string>{"kept", "gone"}));
  }
  EXPECT_EQ(Items(order), (std::vector<std::string>{"kept"}));

  Order::Place outlives;
  {
    Order short_lived;
    short_lived.MarkIdle(outlives, "outlives");
  }
  EXPECT_FALSE(outlives.idle());
  order.MarkIdle(outlives, "outlives");
  EXPECT_EQ(Items(order), (std::vector<std::string>{"kept", "outlives"}));
}

}  // namespace
