/*
 * Checks the owning containers for secret bytes and text, and the helpers that wipe and compare
 * memory. Many tests read the block past the current size, up to the capacity, because the central
 * rule is that unused bytes are zero after clearing, shrinking, growing or moving. Contents are
 * mostly compared through constant_time_equal or the text view. The later tests repeat these rules
 * for large blocks and for buffers with room kept in front.
 */
#include "zelk/common/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

namespace zelk::common {
namespace {

// Callers pass ranges beyond size() but within the block, so this works on a raw pointer and not
// on the buffer's own view. An empty range counts as zero.
bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// An accidental copy would leave a second secret in memory, so duplicating takes an explicit call
// to copy().
static_assert(!std::is_copy_constructible_v<SecretBuffer>);
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(std::is_convertible_v<const SecretBuffer&, std::span<const std::uint8_t>>);

TEST(SecretBuffer, ClearWipesTheWholeCapacityAndKeepsIt) {
  SecretBuffer buffer;
  for (int i = 0; i < 100; ++i) {
    buffer.push_back(0xA5);
  }
  const std::size_t capacity = buffer.capacity();
  ASSERT_GE(capacity, 100u);
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), capacity);
  // The block must not be released by clear, or this read would touch freed memory.
  EXPECT_TRUE(all_zero(buffer.data(), capacity));
}

TEST(SecretBuffer, ShrinkingWipesTheCutOffBytesAndGrowingAddsZeros) {
  SecretBuffer buffer(byte_view("0123456789"));
  buffer.resize(4);
  EXPECT_EQ(buffer, SecretBuffer(byte_view("0123")));
  // The six bytes '4' to '9' are cut off and have to be gone from memory, not just from the size.
  EXPECT_TRUE(all_zero(buffer.data() + 4, buffer.capacity() - 4));
  buffer.resize(6);
  // Growing back from 4 to 6 must show zeros, not the former '4' and '5'.
  const std::uint8_t expected[] = {'0', '1', '2', '3', 0, 0};
  EXPECT_TRUE(constant_time_equal(buffer, expected));
}

TEST(SecretBuffer, AppendKeepsContentsAcrossReallocations) {
  SecretBuffer buffer;
  std::string reference;
  // The numbers 0 to 999 give 10 + 180 + 2700 = 2890 bytes in small pieces, so the block has to
  // grow on the way.
  for (int i = 0; i < 1000; ++i) {
    const std::string chunk = std::to_string(i);
    buffer.append(byte_view(chunk));
    reference += chunk;
  }
  EXPECT_TRUE(constant_time_equal(buffer, byte_view(reference)));
}

TEST(SecretBuffer, MoveTransfersOwnershipAndCopyIsIndependent) {
  SecretBuffer original(byte_view("key material"));
  SecretBuffer copy = original.copy();
  SecretBuffer moved = std::move(original);
  EXPECT_TRUE(original.empty());  // the moved-from state is empty by contract
  EXPECT_EQ(original.data(), nullptr);
  // Changing one byte of the copy shows that it shares no memory with the moved buffer.
  copy[0] = 'K';
  EXPECT_TRUE(constant_time_equal(moved, byte_view("key material")));
  EXPECT_TRUE(constant_time_equal(copy, byte_view("Key material")));

  // Assigning over a buffer that already owns a block must replace its contents, unlike the
  // construction above.
  moved = std::move(copy);
  EXPECT_TRUE(constant_time_equal(moved, byte_view("Key material")));
}

TEST(ConstantTimeEqual, ComparesLengthAndContents) {
  EXPECT_TRUE(constant_time_equal(byte_view(""), byte_view("")));
  EXPECT_TRUE(constant_time_equal(byte_view("abc"), byte_view("abc")));
  EXPECT_FALSE(constant_time_equal(byte_view("abc"), byte_view("abd")));
  EXPECT_FALSE(constant_time_equal(byte_view("abc"), byte_view("abcd")));
  // Different lengths compare unequal even when the shorter side is empty and there is no byte to
  // compare.
  EXPECT_FALSE(constant_time_equal(byte_view(""), byte_view("a")));
}

TEST(SecureZero, OverwritesTheRange) {
  std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  secure_zero(bytes + 2, 4);
  // Four bytes from offset 2 are cleared, and the neighbours 2 and 7 show that neither end is
  // overrun.
  const std::uint8_t expected[] = {1, 2, 0, 0, 0, 0, 7, 8};
  EXPECT_TRUE(std::equal(std::begin(bytes), std::end(bytes), std::begin(expected)));
}

TEST(SecretString, KeepsTextTerminatedThroughAppendsAndClear) {
  SecretString text;
  // A text that has never held anything must still give a terminated string, not a null pointer.
  EXPECT_STREQ(text.c_str(), "");
  EXPECT_TRUE(text.empty());
  text.append("Bearer ");
  for (int i = 0; i < 50; ++i) {
    text.push_back('x');
  }
  EXPECT_EQ(text.size(), 57u);
  EXPECT_EQ(text.view(), "Bearer " + std::string(50, 'x'));
  // Reading up to the terminator gives the same text, so the NUL stands right after the last of
  // the 57 characters.
  EXPECT_EQ(std::string_view(text.c_str()), text.view());

  text.clear();
  EXPECT_EQ(text.view(), "");
  EXPECT_STREQ(text.c_str(), "");
  text.append("again");
  EXPECT_STREQ(text.c_str(), "again");
}

TEST(SecretString, AdoptsBufferBytesAndComparesByContents) {
  SecretString from_buffer(SecretBuffer(byte_view("token")));
  EXPECT_EQ(from_buffer.view(), "token");
  EXPECT_STREQ(from_buffer.c_str(), "token");

  const SecretString same("token");
  EXPECT_TRUE(from_buffer == same);
  // The first differs in its last character alone, the second in its length alone.
  EXPECT_FALSE(from_buffer == SecretString("tokem"));
  EXPECT_FALSE(from_buffer == SecretString("token "));
  EXPECT_TRUE(same == std::string_view("token"));

  SecretString copy = same.copy();
  copy.append("!");
  EXPECT_EQ(same.view(), "token");
  EXPECT_EQ(copy.view(), "token!");

  // Text holding NUL bytes keeps its full length.
  const SecretString with_nul(std::string_view("a\0b", 3));
  // The explicit length carries the text past its inner NUL; c_str() read as a C string would stop
  // after "a".
  EXPECT_EQ(with_nul.size(), 3u);
}

}  // namespace
}  // namespace zelk::common

namespace zelk::common {
namespace {

// Blocks of many MiB are mapped on their own: they start zero, keep their contents across
// growth, are wiped when shrunk or cleared, and move like any other.
TEST(SecretBuffer, LargeBlocksKeepTheBufferRules) {
  // The odd three bytes keep the size off a page boundary, so the end of the contents falls inside
  // a page.
  constexpr std::size_t kLarge = 9 * 1024 * 1024 + 3;
  SecretBuffer buffer;
  buffer.reserve(kLarge);
  ASSERT_GE(buffer.capacity(), kLarge);
  buffer.resize(kLarge);
  EXPECT_TRUE(all_zero(buffer.data(), kLarge));
  // A step just under 4096 puts a mark in each 4 KiB stretch, so the wipe checks below would
  // notice a missed page.
  for (std::size_t i = 0; i < kLarge; i += 4093) buffer[i] = 0xA5;
  buffer[kLarge - 1] = 0x5A;
  buffer.reserve(3 * kLarge);  // a larger mapping, the contents copied over
  EXPECT_EQ(buffer.size(), kLarge);
  EXPECT_EQ(buffer[4093], 0xA5);
  EXPECT_EQ(buffer[kLarge - 1], 0x5A);
  // The part of the new block beyond the copied contents must be zero as well.
  EXPECT_TRUE(all_zero(buffer.data() + kLarge, buffer.capacity() - kLarge));
  buffer.resize(10);
  EXPECT_TRUE(all_zero(buffer.data() + 10, buffer.capacity() - 10));
  SecretBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.size(), 10u);
  EXPECT_EQ(moved[0], 0xA5);
  moved.clear();
  EXPECT_TRUE(all_zero(moved.data(), moved.capacity()));
  SecretString text(std::string(kLarge, 'k'));
  EXPECT_EQ(text.view().size(), kLarge);
  // The terminator needs one byte more than the text, also at this size.
  EXPECT_EQ(text.c_str()[kLarge], '\0');
}

// Room kept before the contents takes what is put in front of them without moving them, survives
// growth, and when what is put in front is larger than it, the contents move to a fresh block;
// the buffer rules (zeros past the size, wiping on clear) hold throughout.
TEST(SecretBuffer, FrontRoomTakesWhatIsPutBeforeTheContents) {
  auto bytes = [](const SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
  // The same steps run on a small block and on one of several MiB, as the two may be obtained
  // differently.
  for (std::size_t capacity : {std::size_t{32}, std::size_t{9 * 1024 * 1024}}) {
    auto buffer = SecretBuffer::with_room(16, capacity);
    EXPECT_EQ(buffer.front_room(), 16u);
    EXPECT_EQ(buffer.capacity(), capacity);
    buffer.append(byte_view("body"));
    // Taken before the prepend, so the next check can tell bytes placed in front from contents
    // that were moved.
    const auto* start = buffer.data();
    buffer.prepend(byte_view("head:"));
    EXPECT_EQ(buffer.data(), start - 5);
    EXPECT_EQ(bytes(buffer), "head:body");
    EXPECT_EQ(buffer.front_room(), 11u);
    // The 16 - 5 = 11 bytes still free lie before data() but inside the block, so reading them is
    // valid.
    EXPECT_TRUE(all_zero(buffer.data() - buffer.front_room(), buffer.front_room()));
    buffer.reserve(2 * capacity);
    EXPECT_EQ(buffer.front_room(), 11u);
    EXPECT_EQ(bytes(buffer), "head:body");
    EXPECT_TRUE(all_zero(buffer.data() + buffer.size(), buffer.capacity() - buffer.size()));
    // Twelve bytes do not fit in the eleven left, which forces the move to a fresh block; that
    // block keeps no room in front.
    buffer.prepend(byte_view(std::string(12, '>')));
    EXPECT_EQ(buffer.front_room(), 0u);
    EXPECT_EQ(bytes(buffer), std::string(12, '>') + "head:body");
    EXPECT_TRUE(all_zero(buffer.data() + buffer.size(), buffer.capacity() - buffer.size()));
    SecretBuffer moved = std::move(buffer);
    moved.clear();
    EXPECT_TRUE(all_zero(moved.data(), moved.capacity()));
  }
  // With no block and no front room at all, prepending has to allocate.
  SecretBuffer plain;
  plain.prepend(byte_view("x"));
  EXPECT_EQ(bytes(plain), "x");

  // A text hands its bytes over whole, without the terminator, and is left empty.
  SecretString text("secret");
  // The move is required by the call, which makes it visible that the text gives up its bytes.
  SecretBuffer taken = std::move(text).take_bytes();
  EXPECT_EQ(bytes(taken), "secret");
  EXPECT_EQ(taken[taken.size()], 0);  // still inside the block: the terminator's byte, zero
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace zelk::common
