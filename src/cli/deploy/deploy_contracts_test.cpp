// The pure functions: folder and name rules, phase events, the result rules, the app inventory and
// selection, the app dictionary and the managed-address merge, failure data and privacy keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/clikit/catalogue.h"
#include "cli/clikit/cli_error.h"
#include "cli/controlcore/backend_client.h"
#include "cli/deploy/app_dictionary.h"
#include "cli/deploy/app_inventory.h"
#include "cli/deploy/deploy_events.h"
#include "cli/deploy/publication.h"
#include "cli/deploy/result_contract.h"
#include "cli/testing/cli_test_support.h"
#include "platform/http/https_client.h"

namespace tavrin {
namespace {

using corvel::Json;
using corvel::RuntimeDeploymentSummary;
namespace Contract = TavrinCLIResultContract;

// Runs the call and returns a copy of the CLIError it throws, so a test can check several fields
// of one error. Other exception types pass through. A call that returns normally ends in a
// runtime_error, which fails the test instead of handing back an empty error.
CLIError cliErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CLIError& error) {
    return error;
  }
  throw std::runtime_error("no CLIError");
}

// The expected values have "..", "." and the trailing slash removed, so the function must return a
// normalized path and not the text it was given.
TEST(DeployFolder, AcceptsDirectoriesOnlyAndReportsTheResolvedPath) {
  testing::TemporaryDirectory root;
  std::filesystem::create_directories(root.path() / "app" / "sub");
  std::ofstream(root.path() / "app" / "file.txt") << "x";
  EXPECT_EQ(TavrinCLI::existingProjectDirectory((root.path() / "app" / "sub" / "..").string()),
            root.path() / "app");
  EXPECT_EQ(TavrinCLI::existingProjectDirectory((root.path() / "app" / ".").string() + "/"),
            root.path() / "app");
  // A regular file exists but is refused with the same message as a missing folder.
  const CLIError file = cliErrorOf(
      [&] { TavrinCLI::existingProjectDirectory((root.path() / "app" / "file.txt").string()); });
  EXPECT_EQ(file.code, "invalid_input");
  EXPECT_EQ(file.message(), "Project folder not found: " + (root.path() / "app/file.txt").string());
  EXPECT_EQ(file.exitCode, 2);
  // The message shows app/nope although the input was app/sub/../nope, so normalizing must also
  // work for a path that does not exist.
  const CLIError missing = cliErrorOf([&] {
    TavrinCLI::existingProjectDirectory((root.path() / "app" / "sub" / ".." / "nope").string());
  });
  EXPECT_EQ(missing.message(), "Project folder not found: " + (root.path() / "app/nope").string());
}

TEST(DeployFolder, RelativePathsStartAtTheCurrentDirectory) {
  testing::TemporaryDirectory root;
  std::filesystem::create_directories(root.path() / "here");
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  const auto resolved = TavrinCLI::existingProjectDirectory("here/../here");
  // Restored right after the call because the working directory belongs to the whole process and
  // would otherwise leak into later tests.
  std::filesystem::current_path(saved);
  // The temporary root may be reached through a symbolic link, as /tmp is on macOS, while the
  // current directory is reported resolved; canonical() brings both sides to the same form.
  EXPECT_EQ(resolved, std::filesystem::canonical(root.path()) / "here");
}

TEST(DeployEnvironmentNames, FollowTheAsciiRule) {
  // Covers the edges of the accepted set: a lone underscore, a digit after the first character,
  // and the longest length of 128.
  for (const std::string& name : std::vector<std::string>{"_", "a1", std::string(128, 'A'), "PORT_2"}) {
    EXPECT_TRUE(TavrinCLI::isEnvironmentName(name)) << name;
  }
  // One case per broken rule: a leading digit, empty text, a hyphen, letters outside ASCII, one
  // character over the limit, and a space.
  for (const std::string& name : std::vector<std::string>{"1A", "", "A-B", "\xC3\xA9t\xC3\xA9",
                                                        std::string(129, 'A'), "A B"}) {
    EXPECT_FALSE(TavrinCLI::isEnvironmentName(name)) << name;
  }
}

TEST(DeployEvents, WriteByOutputMode) {
  using Phase = TavrinCLIDeploymentPhase;
  std::ostringstream out;
  std::ostringstream err;
  // JSON mode must stay silent for both the start and the completion, and text mode for the
  // completion, so the three calls share one check for empty streams.
  TavrinCLI::phaseStarted(Phase::build, "Building", "op/1", CLIOutputMode::json, out, err);
  TavrinCLI::phaseCompleted(Phase::build, std::chrono::system_clock::now(), "op/1",
                            CLIOutputMode::json, out);
  TavrinCLI::phaseCompleted(Phase::build, std::chrono::system_clock::now(), "op/1",
                            CLIOutputMode::text, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");

  // In text mode the progress line goes to standard error, which keeps standard output free.
  TavrinCLI::phaseStarted(Phase::build, "Building", "op/1", CLIOutputMode::text, out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Building\n");

  // Cleared so that the later check proves stream-JSON mode writes nothing to standard error.
  err.str("");
  const auto started =
      TavrinCLI::phaseStarted(Phase::publish, "Publishing", "op/1", CLIOutputMode::streamJson,
                              out, err);
  // A clock set back: the start lies in the future.
  TavrinCLI::phaseCompleted(Phase::publish, started + std::chrono::hours(1), "op/1",
                            CLIOutputMode::streamJson, out);
  EXPECT_EQ(err.str(), "");
  std::istringstream lines(out.str());
  std::string first;
  std::string second;
  std::string rest;
  std::getline(lines, first);
  std::getline(lines, second);
  // A third read must fail, which proves that each event is exactly one line.
  EXPECT_FALSE(std::getline(lines, rest));
  const std::string stamp = corvel::CorvelISO8601::format(started);
  // Compared as raw text because parsing would hide what is fixed here: keys in alphabetical order
  // and the slash in "op/1" written as \/.
  EXPECT_EQ(first,
            R"({"elapsed_ms":0,"event":"phase_started","message":"Publishing","operation_id":"op\/1",)"
            R"("phase":"publish","schema_version":"tavrin.cli.event.v2","timestamp":")" +
                stamp + "\"}");
  const Json completed = Json::parse(second);
  // The start lies an hour ahead, so a plain subtraction would give about -3,600,000 ms; the
  // expected 0 shows that negative durations are clamped.
  EXPECT_EQ(completed["elapsed_ms"], 0);
  EXPECT_EQ(completed["event"], "phase_completed");
  EXPECT_EQ(completed["status"], "succeeded");
  EXPECT_EQ(completed.size(), 7u);
  // Checks the leading bytes as well, since the parsed object says nothing about the order in
  // which keys were written.
  EXPECT_EQ(second.find("{\"elapsed_ms\":0,\"event\":\"phase_completed\",\"operation_id\""), 0u);
}

TEST(DeployResultContract, GatewayAttestsOnlyAConnectedMatchingRelease) {
  corvel::RuntimeGatewayStatus status;
  status.running = true;
  status.remoteConnected = true;
  // Each entry holds an app id, an optional release id and a number. The first has no release id,
  // so a matching app id alone must not be enough to attest.
  status.activeBindingIdentities = {{"app-1", std::nullopt, 3}, {"app-2", "capsule-r1", 1}};
  EXPECT_FALSE(Contract::gatewayAttests(status, "app-1", "capsule-r1"));  // no release id
  EXPECT_TRUE(Contract::gatewayAttests(status, "app-2", "capsule-r1"));
  EXPECT_FALSE(Contract::gatewayAttests(status, "app-2", "capsule-r2"));
  // Only the connection changes, so the identity that was attested above must now be refused.
  status.remoteConnected = false;
  EXPECT_FALSE(Contract::gatewayAttests(status, "app-2", "capsule-r1"));
}

TEST(DeployResultContract, SecretReferenceIdentity) {
  using corvel::RuntimeSecretScopeV1;
  // An empty list gives the fixed word "none", not the digest of empty text.
  EXPECT_EQ(Contract::secretReferenceReleaseIdentity({}), "none");
  // Fixes the digested form of one reference: scope, name and version joined by colons.
  EXPECT_EQ(Contract::secretReferenceReleaseIdentity({{"API", RuntimeSecretScopeV1::runtime, "v1"}}),
            TavrinCLI::digest("runtime:API:v1"));
  const corvel::RuntimeSecretReferenceV1 a{"A", RuntimeSecretScopeV1::build, "1"};
  const corvel::RuntimeSecretReferenceV1 b{"B", RuntimeSecretScopeV1::runtime, "2"};
  // The references are joined by a zero byte. The length is passed explicitly because a plain
  // literal would end at that byte: 9 bytes for "build:A:1", 1 for the separator and 11 for
  // "runtime:B:2" make 21.
  EXPECT_EQ(Contract::secretReferenceReleaseIdentity({a, b}),
            TavrinCLI::digest(std::string("build:A:1\0runtime:B:2", 21)));
  // The order of the references is part of the identity, so a caller that reorders them gets a
  // different value.
  EXPECT_NE(Contract::secretReferenceReleaseIdentity({a, b}),
            Contract::secretReferenceReleaseIdentity({b, a}));
}

TEST(DeployResultContract, RetryCommandQuotesThePathForTheShell) {
  // --confirm-public is added only for the exact text "public"; the capitalized "Public" in the
  // next case is copied through without it.
  EXPECT_EQ(Contract::deployRetryCommand("/p", "public", std::nullopt),
            "tavrin deploy '/p' --privacy public --confirm-public");
  EXPECT_EQ(Contract::deployRetryCommand("/p", "Public", std::string("sqlite")),
            "tavrin deploy '/p' --privacy Public --database sqlite");
  // The shell reads the quoted path back as the one argument it was.
  const std::string path = "/tmp/it's a \"folder\" $HOME";
  const std::string command = Contract::deployRetryCommand(path, "private", std::nullopt);
  // Cuts the quoted path out of the command: "tavrin deploy " is 14 characters long and "
  // --privacy private" is 18. Both numbers must change if the command's wording or the mode used
  // here does.
  const std::string quoted = command.substr(14, command.size() - 14 - 18);
  // popen runs the text through a real shell, and printf %s adds no newline. Wrong quoting would
  // expand $HOME, split at the space or end at the apostrophe, and the output would differ from
  // the path.
  FILE* shell = ::popen(("printf %s " + quoted).c_str(), "r");
  ASSERT_NE(shell, nullptr);
  char buffer[256] = {};
  const std::size_t read = std::fread(buffer, 1, sizeof buffer, shell);
  ::pclose(shell);
  EXPECT_EQ(std::string(buffer, read), path);
}

TEST(DeployResultContract, RetryModeAndPublicationRecovery) {
  // The neighbouring code and the empty text both give none, so the match is on the exact code and
  // not on the "runtime_" prefix.
  EXPECT_EQ(Contract::deployRetryMode("runtime_1315"), Contract::DeployRetryMode::normal);
  EXPECT_EQ(Contract::deployRetryMode("runtime_1316"), Contract::DeployRetryMode::none);
  EXPECT_EQ(Contract::deployRetryMode(""), Contract::DeployRetryMode::none);
  using Kind = Contract::DeployPublicationRecovery::Kind;
  // Fixes the path, mode and database, so the cases below differ only in the error.
  const auto recover = [](const std::exception& error) {
    return Contract::deployPublicationRecovery(error, "/p", "private", std::nullopt);
  };
  const std::string retry = "tavrin deploy '/p' --privacy private";
  // A 404 offers no recovery, whereas the 503 below offers the same deploy again along with the
  // full command to run.
  EXPECT_EQ(recover(BackendCLIClientError::rejected(404, "x")).kind, Kind::none);
  EXPECT_EQ(recover(BackendCLIClientError::rejected(503, "x")),
            (Contract::DeployPublicationRecovery{Kind::retrySameDeploy, retry}));
  EXPECT_EQ(recover(BackendCLIClientError::structuredRejected(401, {"c", "m"})).kind,
            Kind::signInRequired);
  EXPECT_EQ(recover(BackendCLIClientError::invalidResponse()).kind, Kind::none);
  using corvel::http::HttpTransportError;
  using corvel::http::HttpTransportFailure;
  // Failing to reach the host at all is treated like the 503: the same deploy can be retried.
  EXPECT_EQ(recover(HttpTransportError(HttpTransportFailure::cannotConnectToHost, "h", "d")).kind,
            Kind::retrySameDeploy);
  // An exception of an unrelated type must fall through to none instead of being taken as
  // retryable.
  EXPECT_EQ(recover(std::runtime_error("other")).kind, Kind::none);
}

TEST(DeployResultContract, ReleaseTaskFailureData) {
  corvel::UserInfo info{{"release_task_id", std::string("migrate")}};
  // A task id alone is not enough; without an exit code there is no failure data at all.
  EXPECT_FALSE(Contract::releaseTaskFailureData(info));  // no exit code
  info["release_task_exit_code"] = std::int64_t{3};
  info["release_task_timed_out"] = true;
  // Longer than the bound on purpose: of these 20000 bytes, 16384 must remain.
  info["release_task_stdout"] = std::string(20000, 'o');
  // Present but empty, which must leave the key out of the result instead of reporting an empty
  // text.
  info["release_task_stderr"] = std::string();
  const Json data = *Contract::releaseTaskFailureData(info);
  EXPECT_EQ(data["task_id"], "migrate");
  EXPECT_EQ(data["exit_code"], 3);
  EXPECT_EQ(data["timed_out"], true);
  // The info has neither a truncation flag nor a duration, so these are the defaults. The flag
  // stays false although stdout is shortened here, so it does not report this cut.
  EXPECT_EQ(data["output_truncated"], false);
  EXPECT_EQ(data["duration_ms"], 0);
  EXPECT_EQ(data["stdout"].get<std::string>().size(), 16384u);
  EXPECT_FALSE(data.contains("stderr"));
  // A character cut at the bound becomes one replacement character.
  info["release_task_stdout"] = std::string(16383, 'o') + "\xC3\xA9";
  EXPECT_EQ(Contract::releaseTaskFailureData(info)->at("stdout"),
            std::string(16383, 'o') + "\xEF\xBF\xBD");
}

// Builds a running record with nothing but an app id, a provider instance derived from it ("a2"
// gives "pi-a2") and perhaps a name. Tests add other fields themselves, so an unset field is
// absent on purpose.
RuntimeDeploymentSummary record(std::string appId, std::optional<std::string> name = std::nullopt) {
  RuntimeDeploymentSummary summary;
  summary.appId = std::move(appId);
  summary.providerInstance = "pi-" + summary.appId;
  summary.state = "running";
  summary.displayName = std::move(name);
  return summary;
}

// Reduces records to their app ids in the given order, so one comparison checks both the selection
// and the sorting.
std::vector<std::string> ids(const std::vector<RuntimeDeploymentSummary>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.appId);
  return out;
}

TEST(DeployAppInventory, OneRecordPerApplicationSortedByName) {
  auto olderPublished = record("a-old", "Notes");
  olderPublished.controlPlaneAppId = "app_1";
  olderPublished.publicURL = "https://notes.example.test/";
  olderPublished.updatedAt = corvel::Timestamp(std::chrono::seconds(100));
  // A copy that shares the control-plane id, so both records stand for one application. It is
  // newer but has no public URL, and the expected "a-old" shows that being published outweighs
  // being recent.
  auto newerUnpublished = olderPublished;
  newerUnpublished.appId = "a-new";
  newerUnpublished.publicURL.reset();
  newerUnpublished.updatedAt = corvel::Timestamp(std::chrono::seconds(200));
  auto retired = record("gone", "Gone");
  retired.state = "retired";
  // This name differs from the next one only in case, and this record comes first in the input.
  // The expected x1 before x2 shows that such a tie is not settled by input order.
  auto lowerAlpha = record("x2", "alpha");
  lowerAlpha.runtimeApplicationId = "rt-b";
  auto upperAlpha = record("x1", "Alpha");
  upperAlpha.runtimeApplicationId = "rt-a";
  auto beta = record("beta");  // no ids, no name: grouped and sorted by its app id
  const std::vector<RuntimeDeploymentSummary> items{olderPublished, newerUnpublished, retired,
                                                    lowerAlpha, beta, upperAlpha};
  EXPECT_EQ(ids(TavrinCLIAppInventoryContract::canonicalApplications(items)),
            (std::vector<std::string>{"x1", "x2", "beta", "a-old"}));
  // Six records give five candidates: the two sharing app_1 count once, and unlike the list above,
  // the retired record stays in.
  const auto candidates = ids(TavrinCLIAppInventoryContract::deletionCandidates(items));
  EXPECT_EQ(candidates.size(), 5u);
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), "gone"), candidates.end());
}

TEST(DeployAppSelector, MatchesExactlyAndRefusesToGuess) {
  auto one = record("a1", "Notes");
  one.localRecordId = "l1";
  one.controlPlaneAppId = "app_1";
  one.runtimeApplicationId = "rt-1";
  // Copies every identifier of the first record, so a match on both is still one application and
  // not an ambiguity; the published copy is the one selected.
  auto samePublished = one;
  samePublished.appId = "a1b";
  samePublished.publicURL = "https://n.example.test/";
  auto other = record("a2", "Other");
  // Another application's runtime id equals the first one's display name. Neither kind of match
  // takes precedence, so "Notes" fits two applications and must be ambiguous.
  other.runtimeApplicationId = "Notes";
  other.localRecordId = "l2";

  using Kind = TavrinCLIAppSelection::Kind;
  EXPECT_EQ(TavrinCLIAppSelectorContract::select("Notes", {one, other}).kind, Kind::ambiguous);
  const auto same = TavrinCLIAppSelectorContract::select("Notes", {one, samePublished});
  ASSERT_EQ(same.kind, Kind::selected);
  EXPECT_EQ(same.summary.appId, "a1b");
  // Matching is case-sensitive, although the inventory's sorting is not.
  EXPECT_EQ(TavrinCLIAppSelectorContract::select("notes", {one}).kind, Kind::none);
  // The provider instance works as a selector too; record() derived "pi-a2" from the app id.
  EXPECT_EQ(TavrinCLIAppSelectorContract::select("pi-a2", {one, other}).summary.appId, "a2");

  // exactApp turns the selector's outcomes into errors: no match and several matches have
  // different codes but share exit code 4.
  const CLIError missing = cliErrorOf([&] { TavrinCLI::exactApp("notes", {one}); });
  EXPECT_EQ(missing.code, "app_not_found");
  EXPECT_EQ(missing.message(), "No app matches 'notes'.");
  EXPECT_EQ(missing.suggestion, "Run: tavrin list");
  EXPECT_EQ(missing.exitCode, 4);
  const CLIError ambiguous = cliErrorOf([&] { TavrinCLI::exactApp("Notes", {one, other}); });
  EXPECT_EQ(ambiguous.code, "app_selector_ambiguous");
  EXPECT_EQ(ambiguous.message(), "More than one app exactly matches 'Notes'. Use a stable ID.");
  EXPECT_EQ(ambiguous.exitCode, 4);
}

TEST(DeployAppDictionary, ReportsElevenKeysWithNulls) {
  // With no display name and no control-plane id, the app id fills both "id" and "name".
  auto plain = record("a1");
  plain.resources.memoryMB = 512;
  plain.resources.cpuCores = 0.5;
  // Comparing whole objects also catches an extra or missing key: absent values must appear as
  // null and not be dropped. 0.5 has an exact binary form, so equality is reliable here.
  const Json dictionary = TavrinCLI::appDictionary(plain);
  EXPECT_EQ(dictionary, Json::parse(R"({"id":"a1","name":"a1","state":"running",
    "provider_instance":"pi-a1","runtime_application_id":null,"url":null,"public_url":null,
    "local_url":null,"framework":null,"memory_mb":512,"cpu_cores":0.5})"));
  plain.publicURL = "https://x.example.test/";
  // Once set, the control-plane id replaces the local app id as the reported "id".
  plain.controlPlaneAppId = "app_9";
  const Json published = TavrinCLI::appDictionary(plain);
  EXPECT_EQ(published["url"], "https://x.example.test/");
  EXPECT_EQ(published["public_url"], "https://x.example.test/");
  EXPECT_EQ(published["id"], "app_9");
}

TEST(DeployManagedAddresses, ApplyOnlyToMatchingPublishedRecords) {
  const auto address = [](std::string app, std::string host, std::string binding) {
    corvel::ManagedAppAddress a;
    a.appId = std::move(app);
    a.baseDomain = "example.test";
    a.hostname = std::move(host);
    a.routeBindingId = std::move(binding);
    a.revision = 1;
    return a;
  };
  // The matching case: app id and route binding both agree with an address, and a public URL is
  // already present, so the URL is replaced.
  auto published = record("p");
  published.controlPlaneAppId = "app_p";
  published.routeBindingId = "rb-1";
  published.publicURL = "https://old.example.test/";
  // Keeps binding rb-1 while the address for app_q carries rb-2, so the old URL must survive.
  auto otherBinding = published;
  otherBinding.appId = "q";
  otherBinding.controlPlaneAppId = "app_q";
  // App id and binding both match, but there is no public URL, and the merge must not make an
  // unpublished app look published.
  auto unpublished = record("u");
  unpublished.controlPlaneAppId = "app_u";
  unpublished.routeBindingId = "rb-3";
  const std::vector<corvel::ManagedAppAddress> addresses{
      address("app_p", "new.example.test", "rb-1"), address("app_q", "q.example.test", "rb-2"),
      address("app_u", "u.example.test", "rb-3")};
  const auto applied =
      TavrinCLI::applyingManagedAddresses(addresses, {published, otherBinding, unpublished});
  EXPECT_EQ(applied[0].publicURL, "https://new.example.test/");
  EXPECT_EQ(applied[1].publicURL, "https://old.example.test/");
  EXPECT_FALSE(applied[2].publicURL);
  // Two addresses for one application: nothing changes.
  auto twice = addresses;
  twice.push_back(address("app_p", "again.example.test", "rb-1"));
  EXPECT_EQ(TavrinCLI::applyingManagedAddresses(twice, {published})[0].publicURL,
            "https://old.example.test/");
}

TEST(DeployFailureData, BaseEntriesAndAgentUserInfo) {
  // With no earlier record the status is "unpublished" and the running release is null; the
  // release that was tried is reported separately.
  const Json fresh =
      TavrinCLI::deploymentFailureData("app_1", "Notes", "rt-1", std::nullopt, "rel-1", nullptr);
  EXPECT_EQ(fresh, Json::parse(R"({"id":"app_1","name":"Notes","runtime_application_id":"rt-1",
    "status":"unpublished","url":null,"release_id":null,"attempted_release_id":"rel-1",
    "database":null})"));
  auto existing = record("a1");
  existing.state = "stopped";
  existing.releaseId = "rel-0";
  // The agent's error carries a release id of its own, and its "rel-2" replaces the "rel-1" passed
  // by the caller as the attempted release.
  const corvel::DomainError agent("com.fennbrook.corvel.runtime", 1313,
                                  {{"operation_id", std::string("op-7")},
                                   {"operation_checkpoint", std::int64_t{4}},
                                   {"release_id", std::string("rel-2")}});
  const Json data =
      TavrinCLI::deploymentFailureData("app_1", "Notes", "rt-1", existing, "rel-1", &agent);
  // Status and release id come from the existing record: a failed attempt leaves the earlier
  // release as the current one.
  EXPECT_EQ(data["status"], "stopped");
  EXPECT_EQ(data["url"], nullptr);
  EXPECT_EQ(data["release_id"], "rel-0");
  EXPECT_EQ(data["attempted_release_id"], "rel-2");
  EXPECT_EQ(data["operation_id"], "op-7");
  EXPECT_FALSE(data.contains("operation_checkpoint"));  // not a text
  EXPECT_FALSE(data.contains("release_task"));

  // The other failure shape, for a deployment that did become active. The existing record still
  // says "stopped" with "rel-0", yet the result must report "running" and name rel-3 as both
  // current and attempted release.
  corvel::RuntimeDeployPlanV1Result deployed;
  deployed.operationId = "op-9";
  deployed.localURL = "http://127.0.0.1:4000/";
  const Json active =
      TavrinCLI::activeDeploymentFailureData("app_1", "Notes", "rt-1", "rel-3", deployed, existing);
  EXPECT_EQ(active["status"], "running");
  EXPECT_EQ(active["release_id"], "rel-3");
  EXPECT_EQ(active["attempted_release_id"], "rel-3");
  EXPECT_EQ(active["local_url"], "http://127.0.0.1:4000/");
  EXPECT_EQ(active["operation_id"], "op-9");
}

TEST(DeployPrivacy, PasswordGoesOnlyToTheApprovedDescriptor) {
  int fds[2];
  // A pipe stands in for the caller's descriptor. It buffers the few bytes written, so writing and
  // then reading in one thread does not block.
  ASSERT_EQ(::pipe(fds), 0);
  TavrinCLI::writeGeneratedPassword("s3cret", CLIPasswordDestination{
                                                  CLIPasswordDestination::Kind::fileDescriptor,
                                                  fds[1]});
  char buffer[16] = {};
  // Six password bytes plus the newline make 7, so the reader receives one complete line.
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "s3cret\n");
  // A descriptor that cannot be written is an error, not a silent loss.
  ::close(fds[0]);
  ::close(fds[1]);
  // fds[1] still holds the number of the descriptor closed above, so the write has to fail.
  const CLIError closed = cliErrorOf([&] {
    TavrinCLI::writeGeneratedPassword(
        "s3cret", CLIPasswordDestination{CLIPasswordDestination::Kind::fileDescriptor, fds[1]});
  });
  EXPECT_EQ(closed.code, "password_output_failed");
  // The error text may be printed or logged, so it must not contain the password.
  EXPECT_EQ(closed.message().find("s3cret"), std::string::npos);
  // Without a destination the function refuses and does not fall back to a standard stream.
  const CLIError none = cliErrorOf([] { TavrinCLI::writeGeneratedPassword("x", std::nullopt); });
  EXPECT_EQ(none.code, "secure_password_output_required");
  EXPECT_EQ(none.exitCode, 2);
}

TEST(DeployPrivacy, DictionaryReportsAbsentDatesAsNull) {
  // The update date is left unset, and the key must still appear in the result, with null as its
  // value.
  CLIAppAccessPolicy policy;
  policy.appId = "app_1";
  policy.accessMode = "private";
  policy.accessEpoch = 2;
  EXPECT_EQ(TavrinCLI::privacyDictionary(policy), Json::parse(R"({"app_id":"app_1",
    "access_mode":"private","access_epoch":2,"can_manage":false,"password_configured":false,
    "password_updated_at":null})"));
}

TEST(DeployPublication, LinkKeyAndCapsule) {
  EXPECT_EQ(TavrinCLI::capsuleIdentifier("rel-1"), "capsule-rel-1");
  // The key digests release, route binding and URL joined by "|" in that order, so a change to any
  // one of them gives a new key, while repeating the same publication gives the same one.
  EXPECT_EQ(TavrinCLI::publicationLinkKey("rel-1", "rb-1", "https://n.example.test/"),
            "link-" + TavrinCLI::digest("rel-1|rb-1|https://n.example.test/"));
}

}  // namespace
}  // namespace tavrin
