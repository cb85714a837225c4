// The room the pages' replies take while WebKit holds them unread: what a reply keeps goes when
// the page of the web view it went to has read it, or as soon as that page is gone, whenever the
// reply ends.
#include "reply_room.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zelk::webshell::detail {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// What a reply keeps: its budget room, here a count of the replies holding room.
struct Held {
  explicit Held(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
  Held(Held&& other) noexcept : count(std::move(other.count)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      if (count) --*count;
      count = std::move(other.count);
    }
    return *this;
  }
  ~Held() {
    if (count) --*count;
  }
  std::shared_ptr<int> count;
};

using Room = ReplyRoom<Held, Held>;

// Two windows, "main" and "second", each showing its first document.
class ReplyRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    room.replace("main");
    room.replace("second");
  }
  std::shared_ptr<int> held = std::make_shared<int>(0);
  Room room{2 * MiB};
};

TEST_F(ReplyRoomTest, AReplyKeepsItsRoomUntilThePageOfItsWebViewHasReadIt) {
  const auto main = room.current("main");
  ASSERT_EQ(room.fate(main, MiB), Room::Fate::goes);
  const auto number = room.take(main, MiB, Held(held));
  // Another web view's page cannot say it read this reply, whatever number it sends.
  EXPECT_FALSE(room.read("second", number));
  EXPECT_FALSE(room.read("main", number + 1));
  EXPECT_EQ(room.unread_bytes(), MiB);
  EXPECT_EQ(*held, 1);
  auto kept = room.read("main", number);
  ASSERT_TRUE(kept);
  kept.reset();
  EXPECT_EQ(*held, 0);
  EXPECT_EQ(room.unread_bytes(), 0u);
  EXPECT_FALSE(room.read("main", number));
}

TEST_F(ReplyRoomTest, ARepliesRoomGoesWithItsDocumentWheneverTheReplyEnds) {
  const auto before = room.current("main");
  const auto other = room.current("second");
  room.take(before, MiB, Held(held));
  room.take(other, MiB / 2, Held(held));
  room.wait(before, 2 * MiB, Held(held));
  EXPECT_EQ(*held, 3);

  // The page is reloaded: what its replies kept goes, those waiting go too; the other view's
  // reply is left as it was.
  room.replace("main");
  EXPECT_EQ(*held, 1);
  EXPECT_EQ(room.unread_bytes(), MiB / 2);
  EXPECT_EQ(room.waiting_count(), 0u);
  // A reply the old page asked for that ends now has no page to read it: it takes no room.
  EXPECT_EQ(room.fate(before, MiB), Room::Fate::gone);
  // A reply of the new page larger than the room the old ones would have left goes at once.
  const auto after = room.current("main");
  EXPECT_NE(after, before);
  EXPECT_EQ(room.fate(after, 3 * MiB / 2), Room::Fate::goes);

  // A window that is gone: the same, and a reply of it ending later takes nothing.
  room.replace("second");
  EXPECT_EQ(*held, 0);
  EXPECT_EQ(room.unread_bytes(), 0u);
  EXPECT_EQ(room.fate(other, 1), Room::Fate::gone);
}

}  // namespace
}  // namespace zelk::webshell::detail
