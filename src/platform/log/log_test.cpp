/*
 * Checks that an equal subsystem and category give the same logger object, another category a
 * different one, and that a slash joins the two in the name.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>

TEST(Log, SameSubsystemAndCategoryShareOneLogger) {
  auto first = corvel::log::logger("com.fennbrook.corvel.test", "alpha");
  auto again = corvel::log::logger("com.fennbrook.corvel.test", "alpha");
  auto other = corvel::log::logger("com.fennbrook.corvel.test", "beta");
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), other.get());
  EXPECT_EQ(first->name(), "com.fennbrook.corvel.test/alpha");
}
