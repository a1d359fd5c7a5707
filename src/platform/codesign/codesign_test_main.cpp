// The tests' own main: the same executable, signed into a bundle, also serves as the signed
// host process of the authoriser tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/codesign/codesign_test_support.h"

int main(int argc, char** argv) {
  if (const char* role = std::getenv("CORVEL_TEST_CHILD")) {
    return corvel::codesign::testing::runChildRole(role, argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
