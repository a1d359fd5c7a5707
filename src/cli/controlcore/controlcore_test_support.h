// The core library's tests that run the test binary itself as several children at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::controlcore_test {

/// The environment variable that makes the test binary play a child role.
inline constexpr const char* kChildRoleVariable = "TAVRIN_CONTROLCORE_TEST_CHILD";

/// Starts `count` copies of this test binary in `role` with `arguments`, releases them all at
/// once and returns what each printed on standard output (one line each, in start order).
std::vector<std::string> raceChildren(std::string_view role, int count,
                                      const std::vector<std::string>& arguments);

}  // namespace tavrin::controlcore_test
