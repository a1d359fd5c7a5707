/*
 * Runs one table against the rule for well-formed environment names and another against the names
 * that the platform reserves. The first function answers by throwing, so its test needs a separate
 * path for accepted and refused names, while the second returns a bool. The second does not judge
 * form: an empty name is simply not reserved.
 */
#include "shared/database/database_validator.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/plan/validation.h"

namespace corvel {
namespace {

TEST(RuntimeDatabaseV2ValidatorEnvironmentName, AcceptsOnlyPortableVariableNames) {
  const struct {
    std::string name;
    bool valid;
    const char* why;
  } cases[] = {
      {"DATABASE_URL", true, "upper case with underscore"},
      {"_private", true, "underscore first"},
      {"a1", true, "digit after the first"},
      {std::string(128, 'A'), true, "128 bytes"},
      {std::string(129, 'A'), false, "129 bytes"},
      {"", false, "empty"},
      {"1DB", false, "digit first"},
      {"DB-URL", false, "hyphen"},
      {"DB URL", false, "space"},
      {"DB\u00C9", false, "non-ASCII letter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.valid) {
      EXPECT_NO_THROW(RuntimeDatabaseV2Validator::environmentName(c.name, "some.field"));
      continue;
    }
    try {
      RuntimeDatabaseV2Validator::environmentName(c.name, "some.field");
      // Reached when nothing was thrown; without it a wrongly accepted name would go unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const RuntimePlanValidationError& error) {
      EXPECT_EQ(error.field(), "some.field");
    }
  }
}

TEST(RuntimeDatabaseV2ValidatorReservedName, ReservesThePlatformNamesInAnyLetterCase) {
  const struct {
    std::string name;
    bool reserved;
  } cases[] = {
      {"TAVRIN_DB", true},
      {"tavrin_db", true},
      {"Ld_PRELOAD", true},
      {"dyld_x", true},
      {"LOGNAME", true},
      {"tmpdir", true},
      {"Port", true},
      {"NO_PROXY", true},
      {"node_use_env_proxy", true},
      {"BASH_ENV", true},
      {"TAVRIN", false},
      {"LD", false},
      {"PATHS", false},
      {"MY_PATH", false},
      {"DATABASE_URL", false},
      {"PGHOST", false},
      {"DYLDX", false},
      {"", false},
      // Characters whose upper case is ASCII reach the same names.
      {"\u0131fs", true},
      {"ho\u017Ftname", true},
      {"tavr\u0131n_x", true},
      {"\u00E9nv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RuntimeDatabaseV2Validator::isPlatformReservedEnvironmentName(c.name), c.reserved);
  }
}

}  // namespace
}  // namespace corvel
