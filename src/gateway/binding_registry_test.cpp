/*
 * Exercises the registry through its public calls, each test starting from a fresh one. The
 * helpers build requests for one fixed application and reduce a thrown error to its kind. Within a
 * test the steps build on each other: a refused request must leave generation and recorded keys
 * untouched for the following step to hold.
 */
#include "gateway/binding_registry.h"

#include <gtest/gtest.h>

namespace corvellink {
namespace {

// Uses app "app", release "rel_1" and WebSocket support without event streams, so tests vary only
// key, generations and URL.
BindingActivation activation(std::string key, std::uint64_t expected, std::uint64_t generation,
                             std::string url = "http://127.0.0.1:3000") {
  return {"app", "rel_1", expected, generation, std::move(url), {true, false}, std::move(key)};
}

BindingDeactivation deactivation(std::string key, std::uint64_t expected,
                                 std::uint64_t generation) {
  return {"app", expected, generation, std::move(key)};
}

// When nothing is thrown, the test is marked failed but carries on, and the returned Unavailable
// differs from every kind expected here.
BindingRegistryError::Kind failureOf(auto&& call) {
  try {
    call();
  } catch (const BindingRegistryError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no error";
  return BindingRegistryError::Kind::Unavailable;
}

using K = BindingRegistryError::Kind;

// Walks one application from no slot through generation 5 to inactive at 6, with refused requests
// in between.
TEST(BindingRegistry, GenerationsFollowTheirRules) {
  auto registry = BindingRegistry::fromStaticBindings({});
  EXPECT_EQ(failureOf([&] { registry->activate(activation("k1", 1, 5)); }), K::GenerationConflict);
  try {
    registry->activate(activation("k1", 1, 5));
  } catch (const BindingRegistryError& error) {
    EXPECT_STREQ(error.what(), "binding generation conflict: expected 1, current generation is 0");
  }
  // "k1" can be used again because the refused attempts above were not recorded.
  auto mutation = registry->activate(activation("k1", 0, 5));
  EXPECT_FALSE(mutation.replayed);
  EXPECT_EQ(mutation.status.generation, 5u);
  EXPECT_EQ(mutation.status.loopbackUrl, "http://127.0.0.1:3000/");
  // Equal generations are refused before the slot is looked at.
  EXPECT_EQ(failureOf([&] { registry->activate(activation("k2", 5, 5)); }), K::InvalidGeneration);
  EXPECT_EQ(failureOf([&] { registry->deactivate(deactivation("k3", 5, 7)); }),
            K::InvalidGeneration);
  auto retired = registry->deactivate(deactivation("k3", 5, 6));
  EXPECT_EQ(retired.status.lifecycle, BindingLifecycle::inactive);
  EXPECT_EQ(retired.status.loopbackUrl, std::nullopt);
  // Expecting 6 matches the slot, so the missing binding is what gets reported; expecting 5 on the
  // next check fails earlier, on the generation.
  EXPECT_EQ(failureOf([&] { registry->deactivate(deactivation("k4", 6, 7)); }), K::AlreadyInactive);
  EXPECT_EQ(failureOf([&] { registry->deactivate(deactivation("k5", 5, 6)); }),
            K::GenerationConflict);
  // An application with no slot gives a conflict even when 0 is expected, because there is nothing
  // to deactivate.
  BindingDeactivation unknown{"other", 0, 1, "k6"};
  EXPECT_EQ(failureOf([&] { registry->deactivate(unknown); }), K::GenerationConflict);
}

TEST(BindingRegistry, IdempotencyKeysReplayOrConflict) {
  auto registry = BindingRegistry::fromStaticBindings({});
  auto first = registry->activate(activation("key", 0, 1));
  // Moves the slot to generation 2, so the repeat below can succeed only from the record, not from
  // the current state.
  registry->activate(activation("later", 1, 2, "http://127.0.0.1:4000"));
  auto replay = registry->activate(activation("key", 0, 1));
  EXPECT_TRUE(replay.replayed);
  EXPECT_EQ(replay.status, first.status);
  // Only the trailing slash differs, which shows that the request text is compared and not the
  // parsed URL.
  EXPECT_EQ(
      failureOf([&] { registry->activate(activation("key", 0, 1, "http://127.0.0.1:3000/")); }),
      K::IdempotencyConflict);
  // The generations 2 to 3 are valid, so the refusal comes from the key having been used for an
  // activation.
  EXPECT_EQ(failureOf([&] { registry->deactivate(deactivation("key", 2, 3)); }),
            K::IdempotencyConflict);
  // The same key under another application is a separate operation.
  auto otherApp = activation("key", 0, 1);
  otherApp.appId = "app2";
  EXPECT_FALSE(registry->activate(otherApp).replayed);

  // Covers empty, one byte over the limit, a control byte and DEL.
  const std::string badKeys[] = {"", std::string(129, 'k'), "a\x01", "a\x7f"};
  for (const auto& bad : badKeys) {
    EXPECT_EQ(failureOf([&] { registry->activate(activation(bad, 2, 3)); }),
              K::InvalidIdempotencyKey);
  }
  // Non-ASCII UTF-8 is accepted, and expecting 2 still holds because none of the refused requests
  // moved the slot.
  EXPECT_FALSE(registry->activate(activation("cl\xc3\xa9", 2, 3)).replayed);
}

TEST(BindingRegistry, ForgetsTheOldestOf4096Operations) {
  auto registry = BindingRegistry::fromStaticBindings({});
  // The 4097th activation evicts "k1", leaving "k2" as the oldest record.
  for (std::uint64_t generation = 1; generation <= 4097; ++generation) {
    registry->activate(activation("k" + std::to_string(generation), generation - 1, generation));
  }
  // Forgotten, "k1" is judged as a new request: it expects 0 while the slot is at 4097. Being
  // refused, it is not recorded and so does not push out "k2".
  EXPECT_EQ(failureOf([&] { registry->activate(activation("k1", 0, 1)); }), K::GenerationConflict);
  EXPECT_TRUE(registry->activate(activation("k2", 1, 2)).replayed);
}

TEST(BindingRegistry, ReplacedBindingDrainsWhileLeased) {
  auto registry = BindingRegistry::fromStaticBindings({});
  registry->activate(activation("a", 0, 1));
  // This lease is what keeps generation 1 alive after the replacement.
  auto lease = registry->snapshot(GatewayBindingKey::app("app"), BindingActivity::http);
  ASSERT_TRUE(lease);
  registry->activate(activation("b", 1, 2, "http://127.0.0.1:4000"));
  auto statuses = registry->statuses("app");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].lifecycle, BindingLifecycle::draining);
  EXPECT_EQ(statuses[0].activeHttpRequests, 1u);
  EXPECT_EQ(statuses[1].lifecycle, BindingLifecycle::active);
  // Ending the only lease frees the old binding, so just the active one remains.
  lease.reset();
  EXPECT_EQ(registry->statuses(std::nullopt).size(), 1u);
  EXPECT_TRUE(registry->statuses("nobody").empty());
}

TEST(BindingRegistry, CapsuleLookupFallsBackToMatchingActivation) {
  corvel::Url url = *corvel::parseUrl("http://127.0.0.1:3000");
  auto registry =
      BindingRegistry::fromStaticBindings({{GatewayBindingKey::capsule("static", "cap", 3), url},
                                           {GatewayBindingKey::app("legacy"), url}});
  // Sorted by app id, "legacy" comes before "static".
  auto statuses = registry->statuses(std::nullopt);
  EXPECT_EQ(statuses[0].appId, "legacy");
  EXPECT_EQ(statuses[0].capabilities, (BindingCapabilities{false, false}));
  EXPECT_EQ(statuses[1].capabilities, (BindingCapabilities{true, true}));
  // Static capsule slots are never deactivated: deactivation looks at the app-only key.
  BindingDeactivation retire{"static", 3, 4, "k"};
  EXPECT_EQ(failureOf([&] { registry->deactivate(retire); }), K::GenerationConflict);

  registry->activate(activation("a", 0, 7));
  // Release and generation both match the app's activation. The lease is given for an event stream
  // although this activation has sse off, as the lookup does not check capabilities.
  EXPECT_TRUE(
      registry->snapshot(GatewayBindingKey::capsule("app", "rel_1", 7), BindingActivity::sse));
  EXPECT_FALSE(
      registry->snapshot(GatewayBindingKey::capsule("app", "rel_1", 6), BindingActivity::sse));
  EXPECT_FALSE(
      registry->snapshot(GatewayBindingKey::capsule("app", "rel_2", 7), BindingActivity::sse));
}

}  // namespace
}  // namespace corvellink
