// The kept read of the activity feed: segments put in front of older ones
// read as one feed, newest first, however many folds made them.
#include <gtest/gtest.h>

#include "versions/activity_feed.hpp"
#include "versions/activity_kept_read.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

ActivityEvent kept_event(int n) {
  return new_activity_event(ActivityType::VersionCreated, "a.md", "v" + std::to_string(n), std::nullopt,
                            local_user_source(), std::to_string(n),
                            VersionClock{[n] { return DateTime{1'700'000'000 + n, 0}; }});
}

TEST(KeptActivityRead, ManySegmentsReadAsOneFeedNewestFirst) {
  // 40 folds of 3 events each onto a feed of 5: more segments than are
  // ever kept apart.
  std::vector<ActivityEvent> base;
  for (int n = 5; n >= 1; --n) base.push_back(kept_event(n));
  auto stored = make_stored(base, nullptr, true);
  int next = 6;
  for (int fold = 0; fold < 40; ++fold) {
    std::vector<ActivityEvent> front;
    for (int k = next + 2; k >= next; --k) front.push_back(kept_event(k));
    next += 3;
    stored = make_stored(std::move(front), stored, true);
  }
  ASSERT_EQ(stored->total, 125u);
  EXPECT_LE(stored->depth, 32u);

  std::vector<ActivityEvent> all;
  copy_stored_front(*stored, stored->total, all);
  ASSERT_EQ(all.size(), 125u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].description, std::to_string(125 - i)) << i;
  std::vector<ActivityEvent> first;
  copy_stored_front(*stored, 4, first);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first.back().description, "122");

  EXPECT_TRUE(stored_holds(*stored, activity_event_key(all.back())));
  EXPECT_TRUE(stored_holds(*stored, activity_event_key(all.front())));
  EXPECT_FALSE(stored_holds(*stored, activity_event_key(kept_event(126))));
}

}  // namespace
}  // namespace velna
