/*
 * Checks that wiping really clears memory, by keeping a raw pointer to the storage and reading it
 * afterwards, and that growth, moves, comparison and printing behave.
 */
#include "shared/foundation/secret_bytes.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvel {
namespace {

TEST(Zeroize, LeavesAnEmptyBufferAndZerosWhereTheBytesWere) {
  std::vector<std::uint8_t> buffer = {'s', 'e', 'c', 'r', 'e', 't'};
  // Taken before the wipe; it stays valid because zeroize keeps the allocation.
  const std::uint8_t* storage = buffer.data();
  zeroize(buffer);
  EXPECT_TRUE(buffer.empty());
  ASSERT_GE(buffer.capacity(), 6u);  // the same allocation is still held
  for (int index = 0; index < 6; ++index) EXPECT_EQ(storage[index], 0) << index;

  std::vector<std::uint8_t> empty;
  zeroize(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(SecretBytes, WipesOnWipeAndKeepsContentAcrossGrowthAndMoves) {
  SecretBytes secret("abc");
  // The capacity goes from 3 to 32, 64 and 128, so the content is copied three times on the way to
  // 3 + 100 bytes.
  for (int index = 0; index < 100; ++index) secret.push_back('x');  // several growths
  EXPECT_EQ(secret.size(), 103u);
  EXPECT_EQ(secret.view().substr(0, 4), "abcx");

  SecretBytes moved = std::move(secret);
  EXPECT_EQ(moved.size(), 103u);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

  const std::uint8_t* storage = moved.data();
  moved.wipe();
  EXPECT_TRUE(moved.empty());
  for (int index = 0; index < 103; ++index) EXPECT_EQ(storage[index], 0) << index;
}

TEST(SecretBytes, ComparesContentAndPrintsOnlyItsSize) {
  SecretBytes a("hunter2");
  EXPECT_TRUE(a == a.clone());
  // Same length, different last byte, so the content comparison decides.
  EXPECT_FALSE(a == SecretBytes("hunter3"));
  std::ostringstream printed;
  PrintTo(a, &printed);
  EXPECT_EQ(printed.str(), "<redacted 7 bytes>");
}

}  // namespace
}  // namespace corvel
