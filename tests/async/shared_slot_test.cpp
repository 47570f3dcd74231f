#include <gtest/gtest.h>

#include "async/shared_slot.h"

namespace korvan {
namespace {

// Counts its destruction, to see when the slot lets go of the last handle.
struct Held {
  explicit Held(int* destroyed) : destroyed(destroyed) {}
  ~Held() { ++*destroyed; }
  int* destroyed;
};

TEST(SharedSlot, EmptiedOnlyByTheObjectItHolds) {
  int destroyed = 0;
  SharedSlot<Held> slot;
  SharedSlot<Held> other_holder = slot;
  EXPECT_EQ(slot.current(), nullptr);

  auto first = std::make_shared<Held>(&destroyed);
  slot.put(first);
  EXPECT_EQ(other_holder.current(), first);

  // A newer runtime replaced the manager before the older one ended: the older one's end must
  // leave the newer manager in place.
  auto second = std::make_shared<Held>(&destroyed);
  other_holder.put(second);
  EXPECT_FALSE(slot.clear_if_holds(first.get()));
  EXPECT_EQ(slot.current(), second);

  EXPECT_TRUE(slot.clear_if_holds(second.get()));
  EXPECT_EQ(slot.current(), nullptr);
  EXPECT_FALSE(slot.clear_if_holds(second.get()));
  EXPECT_FALSE(slot.clear_if_holds(nullptr));
  EXPECT_EQ(destroyed, 0);
}

TEST(SharedSlot, ReleasesTheLastHandleItHeld) {
  int destroyed = 0;
  SharedSlot<Held> slot;
  slot.put(std::make_shared<Held>(&destroyed));
  slot.put(std::make_shared<Held>(&destroyed));
  EXPECT_EQ(destroyed, 1);
  Held* held = slot.current().get();
  EXPECT_TRUE(slot.clear_if_holds(held));
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace korvan
