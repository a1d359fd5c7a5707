/*
 * Checks how a candidate's identities turn into object names and labels, and how networks, egress
 * settings and a record turn into addresses, environment entries and a command line. The cases
 * build plain values in memory and compare the returned strings, so no Docker engine is needed.
 * Name and label cases share one context builder that varies three identities and keeps the rest
 * fixed. Refusals are checked as closely as results, since a wrong identity or subnet must end in
 * an exception and not in a usable object name.
 */
#include "agent/release/release_objects.h"

#include <gtest/gtest.h>

#include "agent/release/release_egress.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

using AdapterError = DockerRuntimePlanAdapterError;

// Only the application, release and runtime instance vary; the operation, hash and generation stay
// constant, so two differing names can be traced to the one argument that changed.
RuntimePlanExecutionContext contextFor(std::string application, std::string release,
                                       std::string instance) {
  // The plan supplies everything not overwritten below, including the workspace "ws-1" that the
  // label case expects.
  corvel::RuntimePlanV1 plan = corvel::test::validPlan();
  plan.identity.runtimeApplicationId = std::move(application);
  plan.identity.releaseId = std::move(release);
  return {.operationId = "op-1",
          .idempotencyKey = "op-1",
          .plan = plan,
          .planHash = "sha256:" + std::string(64, 'c'),
          .generation = 3,
          .runtimeInstanceId = std::move(instance)};
}

TEST(RuntimePlanObjectNames, AreSafeDistinctPerCandidateAndRefuseUnsafeIdentities) {
  // Both readable parts are lower-cased and lose their punctuation: "Shop.App" becomes "shopapp"
  // and "release:42" becomes "release42". Only the prefix is compared, because more text follows
  // the last hyphen.
  const auto names = runtimePlanObjectNames(contextFor("Shop.App", "release:42", "runtime-op-1"));
  EXPECT_TRUE(names.applicationContainer.starts_with("tavrin-shopapp-release42-"));
  EXPECT_EQ(names.applicationNetwork, names.applicationContainer + "-net");
  EXPECT_EQ(names.artifactImage, "tavrin.local/" + names.applicationContainer + ":artifact");
  // Identities the readable part cannot tell apart still get names of their own.
  const auto cut = [](std::string release) {
    return runtimePlanObjectNames(contextFor("app", std::move(release), "runtime-1"))
        .applicationContainer;
  };
  // These releases are 39 characters long and differ only in the last one, so a name built from a
  // shortened release alone would collide.
  EXPECT_NE(cut("release-" + std::string(30, 'x') + "1"),
            cut("release-" + std::string(30, 'x') + "2"));
  // Here the only difference is punctuation, which the readable part does not keep, as "Shop.App"
  // shows above.
  EXPECT_NE(cut("a.b"), cut("a-b"));
  // The same application and release in another runtime instance must also get a container name of
  // its own.
  EXPECT_NE(runtimePlanObjectNames(contextFor("app", "r1", "runtime-1")).applicationContainer,
            runtimePlanObjectNames(contextFor("app", "r1", "runtime-2")).applicationContainer);

  const struct {
    std::string_view why;
    RuntimePlanExecutionContext context;
  } refused[] = {
      {"slash in the application", contextFor("rt/shop", "r1", "runtime-1")},
      {"option-like release", contextFor("app", "-rm", "runtime-1")},
      {"empty instance", contextFor("app", "r1", "")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    // Caught by hand because the error's case is checked too, which EXPECT_THROW cannot do.
    try {
      (void)runtimePlanObjectNames(c.context);
      // Reached only when the call returned normally, which means that an unsafe identity was
      // turned into names.
      ADD_FAILURE() << "accepted";
    } catch (const AdapterError& error) {
      EXPECT_EQ(error.errorCase(), AdapterError::Case::candidateDrift);
    }
  }
  // This hash breaks the rule twice: three digits instead of 64, and upper case. It goes through
  // the label function, so the check is shown to guard labels as well as names.
  auto badHash = contextFor("app", "r1", "runtime-1");
  badHash.planHash = "sha256:ABC";
  EXPECT_THROW((void)runtimePlanLabels(badHash), AdapterError);
}

TEST(RuntimePlanLabels, AreTheNineReleaseLabels) {
  const DockerLabels labels = runtimePlanLabels(contextFor("app", "r1", "runtime-1"));
  // The whole map is compared, so an extra label fails as surely as a missing one. The release
  // identifier "r1" appears twice, as version and as release.
  EXPECT_EQ(labels, (DockerLabels{{"io.tavrin.owner", "runtime-agent"},
                                  {"io.tavrin.workspace-id", "ws-1"},
                                  {"io.tavrin.app-id", "app"},
                                  {"io.tavrin.version-id", "r1"},
                                  {"io.tavrin.release-id", "r1"},
                                  {"io.tavrin.runtime-instance-id", "runtime-1"},
                                  {"io.tavrin.generation", "3"},
                                  {"io.tavrin.operation-id", "op-1"},
                                  {"io.tavrin.plan-hash", "sha256:" + std::string(64, 'c')}}));
}

TEST(LastHostAddress, IsTheBroadcastAddressLessOne) {
  EXPECT_EQ(lastHostAddress("10.1.2.0/24"), "10.1.2.254");
  // A /15 leaves 17 host bits, so the block runs past its second octet to 198.19.255.255. This
  // catches arithmetic that only touches the last octet.
  EXPECT_EQ(lastHostAddress("198.18.0.0/15"), "198.19.255.254");
  // A /30 is the smallest block accepted: .8 to .11, with broadcast .11 and last host .10.
  EXPECT_EQ(lastHostAddress("192.168.7.8/30"), "192.168.7.10");
  // In order: a prefix above 30, an address with host bits set, no prefix at all, a prefix of
  // zero, and text that is no address.
  for (const char* refused : {"10.1.2.0/31", "10.1.2.1/24", "10.1.2.0", "10.1.2.0/0", "x/24"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW((void)lastHostAddress(refused), AdapterError);
  }
}

TEST(RuntimePlanEgressEnvironment, CarriesTheSubnetExactlyInPublicHTTPSAndThePrivateNames) {
  const auto configuration = [](corvel::RuntimeEgressModeV1 mode) {
    return TavrinEgressConfiguration::withPolicy(TavrinCanonicalEgressPolicy::make(mode, {}));
  };
  const auto denyAll = runtimePlanEgressEnvironment(
      configuration(corvel::RuntimeEgressModeV1::denyAll), std::nullopt, {});
  // An ASSERT, since the two lines below index the vector and must not run on a shorter one.
  ASSERT_EQ(denyAll.size(), 2u);
  EXPECT_TRUE(denyAll[0].starts_with("TAVRIN_EGRESS_POLICY_B64="));
  EXPECT_TRUE(denyAll[1].starts_with("TAVRIN_EGRESS_POLICY_SHA256=sha256:"));

  const auto publicHTTPS = configuration(corvel::RuntimeEgressModeV1::publicHTTPS);
  const auto transparent =
      runtimePlanEgressEnvironment(publicHTTPS, std::string("10.9.0.0/24"), {});
  EXPECT_EQ(transparent.back(), "TAVRIN_TRANSPARENT_SUBNET=10.9.0.0/24");
  // The subnet and the mode must agree in both directions: public HTTPS without a subnet is
  // refused, and so are deny-all and the legacy configuration with one.
  EXPECT_THROW((void)runtimePlanEgressEnvironment(publicHTTPS, std::nullopt, {}), AdapterError);
  EXPECT_THROW(
      (void)runtimePlanEgressEnvironment(configuration(corvel::RuntimeEgressModeV1::denyAll),
                                         std::string("10.9.0.0/24"), {}),
      AdapterError);
  EXPECT_THROW((void)runtimePlanEgressEnvironment(TavrinEgressConfiguration::legacyPublic(),
                                                  std::string("10.9.0.0/24"), {}),
               AdapterError);
}

TEST(TransparentEgressAddress, NeedsTheRequestedAddressAndAnAssignedOneWhenShown) {
  using Attachment = DockerContainerInspection::NetworkAttachment;
  // The two addresses live in different places: the requested one in the IPAM configuration, the
  // assigned one directly on the attachment.
  const auto attachment = [](std::optional<std::string> requested,
                             std::optional<std::string> assigned) {
    return std::optional<Attachment>(Attachment{
        .gatewayPriority = std::nullopt,
        .ipAddress = std::move(assigned),
        .ipamConfiguration = Attachment::IPAMConfiguration{.ipv4Address = std::move(requested)}});
  };
  // An empty assigned address passes while the last argument is false and fails once it is true,
  // with the same requested address.
  EXPECT_TRUE(transparentEgressAddressMatches(attachment("10.0.0.254", ""), "10.0.0.254", false));
  EXPECT_FALSE(transparentEgressAddressMatches(attachment("10.0.0.254", ""), "10.0.0.254", true));
  EXPECT_FALSE(
      transparentEgressAddressMatches(attachment("10.0.0.254", "10.0.0.3"), "10.0.0.254", false));
  EXPECT_FALSE(transparentEgressAddressMatches(attachment(std::nullopt, ""), "10.0.0.254", false));
  EXPECT_FALSE(transparentEgressAddressMatches(std::nullopt, "10.0.0.254", false));
}

// The application's command line composed from the shared builders: what a plan adds must land
// among the options, never after the image.
TEST(RuntimePlanApplicationArguments, PlaceAdditionsBeforeTheImageAndRunThePlansCommand) {
  DockerDeploymentRecord record;
  record.workspaceId = "ws-1";
  record.appId = "app";
  record.versionId = "r1";
  record.containerName = "tavrin-app";
  record.imageReference = "tavrin.local/app:artifact";
  record.networkName = "tavrin-app-net";
  record.resources = {.memoryMB = 128, .cpuCores = 0.5, .diskGB = 1};
  record.internalPort = 8080;
  // This mode together with the transparent address below is what the --dns and HTTPS_PROXY
  // expectations at the end depend on.
  record.egressPolicyMode = "public_https";
  record.transparentEgressIPv4 = "10.0.0.254";
  record.runtimePlan = corvel::test::validPlan();
  record.runtimePlan->service.startCommand = std::vector<std::string>{"node", "server.js"};
  RuntimePlanApplicationImage image;
  image.user = "10001";
  // Copied by hand because the image is filled in directly here, without
  // runtimePlanApplicationImage choosing between the plan's command and the image's own.
  image.command = *record.runtimePlan->service.startCommand;
  const auto arguments = runtimePlanApplicationArguments(
      record, {{"io.tavrin.plan-hash", "sha256:x"}}, image, std::nullopt, DockerEngineFeatures{});
  const auto end = std::ranges::find(arguments, std::string("--"));
  ASSERT_NE(end, arguments.end());
  // The command is split: Docker's --entrypoint takes a single executable, so "node" goes among
  // the options and only "server.js" follows the image.
  EXPECT_EQ(std::vector<std::string>(end, arguments.end()),
            (std::vector<std::string>{"--", "tavrin.local/app:artifact", "server.js"}));
  const std::vector<std::string> options(arguments.begin(), end);
  // Looks for a flag directly followed by its value, so a value sitting behind some other flag
  // does not count. Writing the bound as i + 1 keeps it correct for an empty list too.
  const auto has = [&](std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i + 1 < options.size(); ++i) {
      if (options[i] == a && options[i + 1] == b) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("--entrypoint", "node"));
  EXPECT_TRUE(has("--dns", "10.0.0.254"));
  EXPECT_TRUE(has("--label", "io.tavrin.plan-hash=sha256:x"));
  EXPECT_TRUE(has("--env", "PORT=8080"));
  // The forward proxy serves only its health check in this mode.
  EXPECT_FALSE(has("--env", "HTTPS_PROXY=http://tavrin-egress:3128"));
}

}  // namespace
}  // namespace tavrin
