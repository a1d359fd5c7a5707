/*
 * Pins the JSON keys of both identity records, the split between decoding and validation, and the
 * order in which validation reports bad values. The tests start from fully filled valid records
 * and change a few fields, or decode small hand-written documents. The validation tables run
 * through failingField, which turns the thrown error into its field path and gives "valid" when
 * nothing is thrown, so one string comparison covers both outcomes.
 */
#include "shared/plan/plan_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shared/plan/plan_test_support.h"
#include "shared/plan/validation.h"

namespace corvel {
namespace {

using test::failingField;

// Between them the values contain a hyphen, underscore, colon, slash and dot, so the "valid" case
// also proves that identifiers may hold these characters.
RuntimePlanIdentityV1 validIdentity() {
  return {.localRecordId = "local-1",
          .controlPlaneAppId = "app_2",
          .controlPlaneCapsuleId = "capsule:3",
          .runtimeApplicationId = "rt/app",
          .releaseId = "release.4"};
}

// Sets all three optional values, so a test can reset them to get the smallest record.
RuntimeDeploymentIdentitiesV1 validIdentities() {
  return {.localRecordId = "local-1",
          .controlPlaneAppId = "app_2",
          .runtimeApplicationId = "rt/app",
          .releaseId = "release.4",
          .runtimeInstanceId = "instance-5",
          .providerInstanceId = "provider-6",
          .datastoreId = "datastore-7",
          .routeBindingId = "route-8"};
}

TEST(RuntimePlanIdentityV1, EncodesWithItsKeysAndReadsBack) {
  auto identity = validIdentity();
  Json encoded = encodeJson(identity);
  // Comparing with literal JSON catches a key misspelled the same way in to_json and from_json,
  // which the round trip below would let through.
  EXPECT_EQ(encoded, Json::parse(R"({"local_record_id":"local-1","control_plane_app_id":"app_2",
      "control_plane_capsule_id":"capsule:3","runtime_application_id":"rt/app",
      "release_id":"release.4"})"));
  EXPECT_EQ(decodeJson<RuntimePlanIdentityV1>(encoded), identity);
}

TEST(RuntimePlanIdentityV1, AbsentOptionalsAreLeftOutAndNullReadsAsAbsent) {
  // Covers both forms of absence at once: the app id key is missing, while the capsule key is
  // present with null. The unknown key must be ignored rather than refused.
  auto decoded = corvelDecode<RuntimePlanIdentityV1>(
      R"({"local_record_id":"l","control_plane_capsule_id":null,"runtime_application_id":"r",
          "release_id":"x","unknown":true})");
  EXPECT_FALSE(decoded.controlPlaneAppId.has_value());
  EXPECT_FALSE(decoded.controlPlaneCapsuleId.has_value());
  // Neither the null nor the unknown key comes back, so decoding and encoding again may give a
  // smaller document than the one read.
  EXPECT_EQ(
      encodeJson(decoded),
      Json::parse(R"({"local_record_id":"l","runtime_application_id":"r","release_id":"x"})"));
}

TEST(RuntimePlanIdentityV1, DecodingRequiresTheRequiredKeysAndChecksNothing) {
  // Here runtime_application_id is missing; in the next document it is present but a number, which
  // must fail too instead of being converted to text.
  EXPECT_THROW(corvelDecode<RuntimePlanIdentityV1>(R"({"local_record_id":"l","release_id":"x"})"),
               JsonDecodeError);
  EXPECT_THROW(corvelDecode<RuntimePlanIdentityV1>(
                   R"({"local_record_id":"l","runtime_application_id":7,"release_id":"x"})"),
               JsonDecodeError);
  // An empty identifier decodes without error, because only validate() applies the identifier
  // rules.
  auto invalid = corvelDecode<RuntimePlanIdentityV1>(
      R"({"local_record_id":"","runtime_application_id":"r","release_id":"x"})");
  EXPECT_EQ(invalid.localRecordId, "");
}

TEST(RuntimePlanIdentityV1, ValidationReportsTheFirstInvalidValue) {
  // Each row changes a valid record and names the expected path. The bad values cover an empty
  // string, a space, a plus sign and a length of 129 characters.
  const struct {
    const char* why;
    std::function<void(RuntimePlanIdentityV1&)> change;
    const char* field;
  } cases[] = {
      {"valid", [](auto&) {}, "valid"},
      {"optionals absent",
       [](auto& i) {
         i.controlPlaneAppId.reset();
         i.controlPlaneCapsuleId.reset();
       },
       "valid"},
      {"local record", [](auto& i) { i.localRecordId = "a b"; }, "identity.local_record_id"},
      {"empty present app id", [](auto& i) { i.controlPlaneAppId = ""; },
       "identity.control_plane_app_id"},
      {"capsule", [](auto& i) { i.controlPlaneCapsuleId = "a+b"; },
       "identity.control_plane_capsule_id"},
      {"runtime application", [](auto& i) { i.runtimeApplicationId = std::string(129, 'a'); },
       "identity.runtime_application_id"},
      {"release", [](auto& i) { i.releaseId = ""; }, "identity.release_id"},
      {"declaration order",
       [](auto& i) {
         // The release is broken first, yet the capsule is reported: the order of the checks
         // counts, not the order of the changes.
         i.releaseId = "";
         i.controlPlaneCapsuleId = "";
       },
       "identity.control_plane_capsule_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh record for each row keeps one row's damage out of the next.
    auto identity = validIdentity();
    c.change(identity);
    EXPECT_EQ(failingField([&] { identity.validate(); }), c.field);
  }
}

TEST(RuntimeDeploymentIdentitiesV1, EncodesWithItsKeysAndReadsBack) {
  auto identities = validIdentities();
  Json encoded = encodeJson(identities);
  EXPECT_EQ(encoded, Json::parse(R"({"local_record_id":"local-1","control_plane_app_id":"app_2",
      "runtime_application_id":"rt/app","release_id":"release.4",
      "runtime_instance_id":"instance-5","provider_instance_id":"provider-6",
      "datastore_id":"datastore-7","route_binding_id":"route-8"})"));
  EXPECT_EQ(decodeJson<RuntimeDeploymentIdentitiesV1>(encoded), identities);

  identities.controlPlaneAppId.reset();
  identities.datastoreId.reset();
  identities.routeBindingId.reset();
  encoded = encodeJson(identities);
  // Eight keys less the three reset optionals leaves five; an absent value written as null would
  // still count and fail here.
  EXPECT_EQ(encoded.size(), 5u);
  EXPECT_EQ(decodeJson<RuntimeDeploymentIdentitiesV1>(encoded), identities);

  // The document decoded a moment ago, so the missing required key is the only possible cause of
  // the error.
  encoded.erase("provider_instance_id");
  EXPECT_THROW(decodeJson<RuntimeDeploymentIdentitiesV1>(encoded), JsonDecodeError);
}

TEST(RuntimeDeploymentIdentitiesV1, ValidationChecksRequiredValuesBeforeOptionalOnes) {
  // The single-field rows show that each value is checked at all; the last two rows break two
  // values at once to fix the order.
  const struct {
    const char* why;
    std::function<void(RuntimeDeploymentIdentitiesV1&)> change;
    const char* field;
  } cases[] = {
      {"valid", [](auto&) {}, "valid"},
      {"local record", [](auto& i) { i.localRecordId = ""; }, "identities.local_record_id"},
      {"runtime application", [](auto& i) { i.runtimeApplicationId = ""; },
       "identities.runtime_application_id"},
      {"release", [](auto& i) { i.releaseId = ""; }, "identities.release_id"},
      {"instance", [](auto& i) { i.runtimeInstanceId = ""; }, "identities.runtime_instance_id"},
      {"provider", [](auto& i) { i.providerInstanceId = ""; }, "identities.provider_instance_id"},
      {"app id", [](auto& i) { i.controlPlaneAppId = ""; }, "identities.control_plane_app_id"},
      {"datastore", [](auto& i) { i.datastoreId = ""; }, "identities.datastore_id"},
      {"route binding", [](auto& i) { i.routeBindingId = ""; }, "identities.route_binding_id"},
      {"route binding and instance",
       [](auto& i) {
         // Both values are bad, and the required instance must win although the route binding was
         // broken first.
         i.routeBindingId = "a b";
         i.runtimeInstanceId = "a b";
       },
       "identities.runtime_instance_id"},
      {"app id and provider",
       [](auto& i) {
         // The app id is declared before the provider, so checking in declaration order would
         // report the app id and fail this row.
         i.controlPlaneAppId = "a b";
         i.providerInstanceId = "a b";
       },
       "identities.provider_instance_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto identities = validIdentities();
    c.change(identities);
    EXPECT_EQ(failingField([&] { identities.validate(); }), c.field);
  }
}

}  // namespace
}  // namespace corvel
