/*
 * Pins which attachment lists the version-2 identities accept, which error is reported when two
 * rules are broken, and what decoding leaves to validate(). The tests build on one valid set of
 * base identities, and failingField() turns the outcome of a check into a string, either "valid"
 * or the refused field.
 */
#include "shared/database/deployment_v2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;

RuntimeDeploymentIdentitiesV1 baseIdentities() {
  return {.localRecordId = "local-1",
          .controlPlaneAppId = "cp-1",
          .runtimeApplicationId = "rt/shop",
          .releaseId = "release:42",
          .runtimeInstanceId = "instance-1",
          .providerInstanceId = "provider-1",
          .datastoreId = std::nullopt,
          .routeBindingId = std::nullopt};
}

TEST(RuntimeDeploymentIdentitiesV2, AttachmentIdentifiersAreAscendingUniqueIdentifiers) {
  const std::string field = "identities.database_attachment_ids";
  // Order and identifier errors share one field name, so each failing row breaks just one rule:
  // {"a", "a"} holds good identifiers that do not ascend, while {"a b"} is a single entry and
  // cannot be out of order.
  const struct {
    const char* why;
    std::vector<std::string> ids;
    std::string expected;
  } cases[] = {
      {"empty", {}, "valid"},
      {"ascending", {"a", "b", "c"}, "valid"},
      {"identifier characters", {"db.main:att/1_-x"}, "valid"},
      {"128 bytes", {std::string(128, 'a')}, "valid"},
      {"byte order: upper case before lower", {"B", "a"}, "valid"},
      {"descending", {"b", "a"}, field},
      {"duplicate", {"a", "a"}, field},
      {"empty identifier", {""}, field},
      {"129 bytes", {std::string(129, 'a')}, field},
      {"space", {"a b"}, field},
      {"non-ASCII", {"caf\xC3\xA9"}, field},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(failingField(RuntimeDeploymentIdentitiesV2{.base = baseIdentities(),
                                                         .databaseAttachmentIds = c.ids}),
              c.expected);
  }
}

TEST(RuntimeDeploymentIdentitiesV2, BaseIdentitiesAreCheckedFirst) {
  RuntimeDeploymentIdentitiesV2 identities{.base = baseIdentities(),
                                           .databaseAttachmentIds = {"b", "a"}};
  // Two rules are now broken, since the list is descending too. Seeing the release field reported
  // proves that the base check runs first.
  identities.base.releaseId = "release 42";
  EXPECT_EQ(failingField(identities), "identities.release_id");
}

TEST(RuntimeDeploymentIdentitiesV2, EncodesUnderItsKeysAndReadsBack) {
  const RuntimeDeploymentIdentitiesV2 identities{.base = baseIdentities(),
                                                 .databaseAttachmentIds = {"att-1"}};
  const Json encoded = encodeJson(identities);
  EXPECT_EQ(encoded,
            (Json{{"base", encodeJson(identities.base)}, {"database_attachment_ids", {"att-1"}}}));
  EXPECT_EQ(corvelDecode<RuntimeDeploymentIdentitiesV2>(corvelEncode(identities)), identities);

  for (const char* key : {"base", "database_attachment_ids"}) {
    SCOPED_TRACE(key);
    Json missing = encoded;
    missing.erase(key);
    EXPECT_THROW(decodeJson<RuntimeDeploymentIdentitiesV2>(missing), JsonDecodeError);
  }
  // A descending list must decode without an error and keep its order; only validate() refuses it.
  Json unchecked = encoded;
  unchecked["database_attachment_ids"] = {"b", "a"};
  EXPECT_EQ(decodeJson<RuntimeDeploymentIdentitiesV2>(unchecked).databaseAttachmentIds,
            (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace corvel
