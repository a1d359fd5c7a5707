/*
 * Drives the client against a scripted test agent and checks both ends of each exchange: the
 * envelope and descriptors the agent receives, and the value or error the caller gets back. A test
 * registers a handler for a selector, makes the blocking call, then compares what the handler
 * captured. Handlers run while the caller waits, so state they share with a test is guarded by a
 * mutex or read after the call has returned. Failures are told apart by type: those the client
 * detects by their kind, the others by domain, code, message or failing field.
 */
#include "cli/controlcore/runtime_cli_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <regex>
#include <thread>

#include "cli/testing/cli_test_support.h"
#include "platform/ipc/ipc_error.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/plan/plan_test_support.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using corvel::Json;
using testing::TestAgent;
using Kind = TavrinCLIClientError::Kind;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Reads to end of file, so on a pipe it returns only once the writing end is closed. A read error
// ends the loop as well and yields the bytes gathered up to then.
std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(count));
  return out;
}

// Runs the call and returns the kind of the client error it throws. An exception of another type
// passes through and fails the test, so an agent or transport error cannot be mistaken for one the
// client detected.
template <class Call>
Kind clientErrorOf(Call&& call) {
  try {
    call();
  } catch (const TavrinCLIClientError& error) {
    return error.kind();
  }
  // Reached only when the call returned normally; throwing here turns a missing error into a test
  // failure.
  throw std::runtime_error("no client error");
}

// The counterpart of clientErrorOf for errors that carry a domain, code and message. It returns a
// copy, so the caller can examine the error after the handler has ended.
template <class Call>
corvel::DomainError domainErrorOf(Call&& call) {
  try {
    call();
  } catch (const corvel::DomainError& error) {
    return error;
  }
  throw std::runtime_error("no domain error");
}

// Gives each test a private home, a running agent and a client that has not connected yet. Members
// are destroyed in reverse order, so mutex_ and requests_, which the handlers use, go before
// agent_; TearDown therefore stops the agent while they still exist.
class RuntimeCLIClientTest : public ::testing::Test {
 protected:
  // The client already exists at this point, but it connects on its first call, so the home and
  // the agent can still be set up here.
  void SetUp() override {
    home_.apply();
    agent_.start();
  }
  // Also runs after tests that stopped the agent themselves, where stop() is then called a second
  // time.
  void TearDown() override { agent_.stop(); }

  // Returns a copy made under the lock, so a test can look through the envelopes while a handler
  // may still append.
  std::vector<Json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Answers `selector` with `payload`, keeping each request envelope.
  void answerKeeping(std::string_view selector, Json payload) {
    // The payload is captured by value because the handler runs long after answerKeeping has
    // returned.
    agent_.handle(selector, [this, payload](TestAgent::Call& call) {
      {
        // The envelope is stored before the reply is built, so it is visible to requests() as soon
        // as the client's call returns. The inner scope releases the lock before the reply is
        // encoded.
        std::lock_guard lock(mutex_);
        requests_.push_back(call.request);
      }
      return TestAgent::reply(call.request, payload);
    });
  }

  testing::PrivateHome home_;
  TestAgent agent_;
  RuntimeCLIClient client_;
  std::mutex mutex_;
  std::vector<Json> requests_;
};

TEST_F(RuntimeCLIClientTest, SendsEmptyPayloadsWithANewIdentifierEachAndReturnsTheReply) {
  const auto ready = testing::ReadyProfile::make();
  answerKeeping("runtimeCLIAuthorizationStatus:withReply:",
                corvel::encodeJson(ready.authorization));
  EXPECT_EQ(client_.authorizationStatus(), ready.authorization);
  EXPECT_EQ(client_.authorizationStatus(), ready.authorization);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // Accepts upper case only. The 4 that opens the third group and the 8, 9, A or B that opens the
  // fourth are the version and variant marks of a random UUID.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (const Json& request : sent) {
    EXPECT_EQ(request["protocol_version"], 12);
    EXPECT_EQ(request["payload"], Json::object());
    EXPECT_TRUE(std::regex_match(request["request_id"].get<std::string>(), uuid));
  }
  EXPECT_NE(sent[0]["request_id"], sent[1]["request_id"]);

  // A null payload is a valid answer here: it becomes an absent binding, not an error.
  agent_.answer("removeRuntimeCLIProjectBinding:withReply:", nullptr);
  EXPECT_FALSE(client_.removeProjectBinding(std::string(64, 'a')));

  // The spaces around the key and name and the empty record identifier are deliberate: the call
  // must send them as given, neither trimmed nor refused.
  corvel::RuntimeCLIProjectBindRequest bind{.projectKey = " k ",
                                            .localRecordId = "",
                                            .controlPlaneAppId = "c",
                                            .runtimeApplicationId = "r",
                                            .displayName = "  Name "};
  const Json binding{{"projectKey", "k"},
                     {"localRecordId", "l"},
                     {"controlPlaneAppId", "c"},
                     {"runtimeApplicationId", "r"},
                     {"displayName", "n"},
                     {"createdAt", "2025-01-01T00:00:00Z"},
                     {"updatedAt", "2025-01-01T00:00:00Z"}};
  answerKeeping("bindRuntimeCLIProject:withReply:", binding);
  EXPECT_EQ(client_.bindProject(bind).controlPlaneAppId, "c");
  // The list still holds the two authorization requests, so the bind request is the last one. The
  // removal was answered without being kept.
  EXPECT_EQ(requests().back()["payload"], corvel::encodeJson(bind));  // field for field
}

// Each case installs a new handler for the same selector and calls again with the same client, so
// a refused reply must not prevent the next call from being answered.
TEST_F(RuntimeCLIClientTest, ChecksEveryReply) {
  const std::string selector = "runtimeStatus:withReply:";
  const Json status = corvel::encodeJson(testing::ReadyProfile::make().runtime);
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  const auto lowerCased = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };

  // Returns the right identifier in lower case. The client compares it exactly, case included, so
  // this counts as the reply to another request.
  agent_.handle(selector, [&](TestAgent::Call& call) {
    Json request = call.request;
    request["request_id"] = lowerCased(request["request_id"]);
    return TestAgent::reply(request, status);
  });
  EXPECT_EQ(clientErrorOf([&] { client_.status(); }), Kind::mismatchedResponse);

  // Both the identifier and the protocol version are wrong here. The result is the agent domain's
  // 1001 and not mismatchedResponse, which shows that the version is judged before the identifier.
  agent_.handle(selector, [&](TestAgent::Call& call) {
    Json request = call.request;
    request["request_id"] = "other";
    return TestAgent::reply(request, status, /*protocolVersion=*/11);
  });
  EXPECT_EQ(domainErrorOf([&] { client_.status(); }).code(), 1001);

  // A reply of no bytes ends as the codec's 1002, the same code as malformed JSON, and not as the
  // client's own emptyResponse.
  agent_.handle(selector, [](TestAgent::Call&) { return std::vector<std::uint8_t>(); });
  EXPECT_EQ(domainErrorOf([&] { client_.status(); }).code(), 1002);
  agent_.handle(selector, [](TestAgent::Call&) { return bytesOf("{not json"); });
  EXPECT_EQ(domainErrorOf([&] { client_.status(); }).code(), 1002);

  // A reply of exactly the largest size decodes; one byte more does not.
  const auto sized = [&](std::size_t size) {
    // Measures the reply with empty padding, then fills the gap with characters that JSON does not
    // escape, one byte each. If the bare reply took 900 bytes, a size of 1048576 would need
    // 1047676 of them. The size is captured by value because the handler outlives this lambda's
    // parameter.
    return [&, size](TestAgent::Call& call) {
      Json padded = status;
      padded["padding"] = "";
      const std::size_t frame = TestAgent::reply(call.request, padded).size();
      padded["padding"] = std::string(size - frame, 'x');
      return TestAgent::reply(call.request, padded);
    };
  };
  agent_.handle(selector, sized(1048576));
  EXPECT_NO_THROW(client_.status());
  agent_.handle(selector, sized(1048577));
  EXPECT_EQ(domainErrorOf([&] { client_.status(); }).code(), 1002);

  // The agent's refusal has to cross with its domain, code and whole user info intact, since
  // callers rely on those details.
  const auto refusal = corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::cliAuthorizationLocked, "Locked.", "Why.", "Do this.");
  agent_.fail(selector, refusal);
  const auto passed = domainErrorOf([&] { client_.status(); });
  EXPECT_EQ(passed.domain(), refusal.domain());
  EXPECT_EQ(passed.code(), 1110);
  EXPECT_EQ(passed.userInfo(), refusal.userInfo());
}

TEST_F(RuntimeCLIClientTest, ATimeoutEndsTheCallAndTheConnectionStaysInUse) {
  // Caps every call of this client at 0.2 seconds; status() would otherwise wait its full 60.
  RuntimeCLIClient impatient(0.2s);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  agent_.handle("runtimeStatus:withReply:", [&](TestAgent::Call& call) {
    // Holds the reply back until the test releases it. Waiting on the flag rather than on the
    // notification alone means a release that comes first is not missed.
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    return TestAgent::reply(call.request,
                            corvel::encodeJson(testing::ReadyProfile::make().runtime));
  });
  answerKeeping("runtimeDeviceSessionStatus:withReply:",
                corvel::encodeJson(testing::ReadyProfile::make().session));
  // The handler is still blocked when this returns, so the call ended by its own timeout and not
  // through a reply.
  EXPECT_EQ(clientErrorOf([&] { impatient.status(); }), Kind::timedOut);
  {
    // The flag changes under the same mutex the handler waits with, so the handler cannot check it
    // and then sleep through the notification.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // The late reply is dropped; the next call goes over the same connection and is answered.
  EXPECT_TRUE(impatient.deviceSession().enrolled);
}

TEST_F(RuntimeCLIClientTest, AServiceThatDoesNotSpeakTheProtocolIsUnavailable) {
  // The test agent must give up the service name before another listener can take it.
  agent_.stop();
  // Pairs the command-line service's name with a different table of operations. A listener is
  // therefore present under the expected name, and the failure comes from what it speaks, unlike
  // in the next test, where nobody listens.
  const corvel::AgentServiceInterface desktopTable{corvel::RuntimeAgentCLIMachService::name,
                                                   corvel::RuntimeAgentXPCProtocol::operations};
  corvel::ipc::Listener stranger(desktopTable, corvel::ipc::sameUserPolicy());
  stranger.start();
  EXPECT_EQ(clientErrorOf([&] { client_.resolveProjectBinding(std::string(64, 'a'), "n"); }),
            Kind::agentUnavailable);
}

TEST_F(RuntimeCLIClientTest, NoAgentIsTheTransportsError) {
  agent_.stop();
  // With no listener the transport's own error reaches the caller unchanged; the client does not
  // turn it into agentUnavailable.
  const auto error = domainErrorOf([&] { client_.status(); });
  EXPECT_TRUE(corvel::ipc::isIpcError(error, corvel::ipc::IpcErrorCode::connectionInvalid));
}

TEST_F(RuntimeCLIClientTest, ValidatesPayloadsBeforeAnythingIsSent) {
  using corvel::test::failingField;
  // Zero and 201 lie just outside the accepted limits, and the failing field names the payload's
  // own validation, not the agent.
  EXPECT_EQ(failingField([&] { client_.operations(0, std::nullopt); }), "operation_list.limit");
  EXPECT_EQ(failingField([&] { client_.operations(201, std::nullopt); }), "operation_list.limit");
  EXPECT_EQ(failingField([&] { client_.reconcileDatabaseOperations(0); }),
            "database_reconcile.limit");
  EXPECT_EQ(failingField([&] { client_.reconcileDatabaseOperations(26); }),
            "database_reconcile.limit");
  corvel::RuntimePublicationUnlinkRequestV1 unlink{.idempotencyKey = "k",
                                                   .requestHash = "sha256:x",
                                                   .runtimeApplicationId = "a",
                                                   .routeBindingId = "r"};
  EXPECT_EQ(failingField([&] { client_.unlinkPublication(unlink); }), "unlink_publication");
  EXPECT_EQ(failingField([&] { client_.operation(""); }), "operation_status.operation_id");
  // An envelope past the codec's 1 MiB is refused before the connection is used.
  const corvel::RuntimeCLIProjectBindRequest huge{.projectKey = std::string(64, 'a'),
                                                  .localRecordId = "l",
                                                  .controlPlaneAppId = "c",
                                                  .runtimeApplicationId = "r",
                                                  .displayName = std::string(1048576, 'n')};
  // The display name alone fills 1 MiB, so the envelope around it is bound to exceed the limit.
  EXPECT_EQ(domainErrorOf([&] { client_.bindProject(huge); }).code(), 1802);
  // Covers all the refusals above at once: none of them reached the agent. A handler is installed
  // only after this check.
  EXPECT_TRUE(agent_.calls().empty());

  answerKeeping("reconcileRuntimeDatabaseOperationsV2:withReply:",
                Json{{"claimed", 0}, {"succeeded", 0}, {"failed", 0}, {"blocked", 0}});
  // Both ends of the range, 1 and 25, are accepted, while 0 and 26 were refused above.
  EXPECT_NO_THROW(client_.reconcileDatabaseOperations(1));
  EXPECT_NO_THROW(client_.reconcileDatabaseOperations(25));
}

TEST_F(RuntimeCLIClientTest, ARollbackCarriesTheSameHashUnderNewIdentifiers) {
  // The status carries its own request_hash, "h", which differs from the one sent. The calls still
  // succeed, so the client does not compare the two.
  const Json status{{"operation_id", "op-1"},
                    {"idempotency_key", "rb-1"},
                    {"kind", "rollback"},
                    {"state", "pending"},
                    {"checkpoint", "accepted"},
                    {"runtime_application_id", "app-1"},
                    {"request_hash", "h"},
                    {"cancellation_requested", false},
                    {"docker_side_effects_applied", false},
                    {"created_at", "2025-01-01T00:00:00Z"},
                    {"updated_at", "2025-01-01T00:00:00Z"}};
  answerKeeping("rollbackRuntimeApplication:withReply:", status);
  client_.rollbackApplication("app-1", std::nullopt, "rb-1");
  client_.rollbackApplication("app-1", std::nullopt, "rb-1");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // Repeating the rollback with the same key, application and target must give the same hash, so
  // the agent can recognise the repeat although the envelope's identifier is new.
  EXPECT_EQ(sent[0]["payload"]["request_hash"], sent[1]["payload"]["request_hash"]);
  EXPECT_EQ(
      sent[0]["payload"]["request_hash"],
      corvel::RuntimeRollbackApplicationRequestV1::makeRequestHash("rb-1", "app-1", std::nullopt));
  EXPECT_NE(sent[0]["request_id"], sent[1]["request_id"]);
}

TEST_F(RuntimeCLIClientTest, AnOperationListMustConfirmTheLookup) {
  const auto operation = [](std::string key) {
    return Json{{"operation_id", "op-" + key},
                {"idempotency_key", key},
                {"kind", "deployment"},
                {"state", "succeeded"},
                {"checkpoint", "done"},
                {"runtime_application_id", "app-1"},
                {"request_hash", "h"},
                {"cancellation_requested", false},
                {"docker_side_effects_applied", true},
                {"created_at", "2025-01-01T00:00:00Z"},
                {"updated_at", "2025-01-01T00:00:00Z"}};
  };
  // Without a family the matched_family key is left out altogether instead of being sent as null.
  const auto list = [](std::vector<Json> operations, std::optional<std::string> family) {
    Json out{{"operations", operations}};
    if (family) out["matched_family"] = *family;
    return out;
  };
  // Each row pairs a lookup with a reply and says whether the client may accept it. For the family
  // deploy-42, deploy-42-retry is a member but deploy-420 is not, although both begin with the
  // same text, so a plain prefix comparison would be wrong. The echo must match exactly, including
  // case, and must be absent when no family was asked for; an empty list with the right echo is a
  // valid answer.
  const struct {
    const char* why;
    std::uint16_t limit;
    std::optional<std::string> family;
    Json reply;
    bool confirmed;
  } cases[] = {
      {"the family and its members", 10, "deploy-42",
       list({operation("deploy-42"), operation("deploy-42-retry")}, "deploy-42"), true},
      {"a key that only begins like the family", 10, "deploy-42",
       list({operation("deploy-42"), operation("deploy-420")}, "deploy-42"), false},
      {"no family echoed", 10, "deploy-42", list({operation("deploy-42")}, std::nullopt), false},
      {"the family in another case", 10, "deploy-42", list({}, "DEPLOY-42"), false},
      {"an empty list echoed", 10, "deploy-42", list({}, "deploy-42"), true},
      {"a family nobody asked for", 10, std::nullopt, list({}, "deploy-42"), false},
      {"more than the limit", 1, std::nullopt, list({operation("a"), operation("b")}, std::nullopt),
       false},
      {"no family, no echo", 5, std::nullopt, list({operation("a")}, std::nullopt), true},
  };
  for (const auto& c : cases) {
    // Adds the row's description to a failure's output, since all rows share the same assertions.
    SCOPED_TRACE(c.why);
    agent_.answer("listRuntimeOperations:withReply:", c.reply);
    if (c.confirmed) {
      EXPECT_NO_THROW(client_.operations(c.limit, c.family));
    } else {
      const auto error = domainErrorOf([&] { client_.operations(c.limit, c.family); });
      EXPECT_EQ(error.code(), 1001);
      EXPECT_EQ(error.message(),
                "The runtime did not confirm the requested exact operation-family lookup. Update "
                "Tavrin and retry.");
    }
  }
}

TEST_F(RuntimeCLIClientTest, HandsTheFolderAndTheSecretsOverAsDescriptorsAndWipesTheSecrets) {
  testing::TemporaryDirectory folder{"tvpr"};
  std::string folderType;
  std::string pipeBytes;
  const auto refusal = corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::processFailed, "The build failed.");
  // The agent gets the folder first and the secrets' pipe second. Refusing the call after reading
  // both tests that the secrets are wiped on a failing path too.
  agent_.handle("prepareRuntimeArtifactV2:directory:buildSecrets:withReply:",
                [&](TestAgent::Call& call) -> std::vector<std::uint8_t> {
                  struct stat status {};
                  ::fstat((*call.descriptors)[0].get(), &status);
                  folderType = S_ISDIR(status.st_mode) ? "directory" : "other";
                  // Returns only at end of file, so the client has to write the envelope and close
                  // its writing end while it still waits for the reply.
                  pipeBytes = readAll((*call.descriptors)[1].get());
                  throw refusal;
                });
  CLISecretValues build;
  build.emplace("NPM_TOKEN", corvel::SecretBytes(std::string_view("npm-token-1")));
  // A second map is needed because the call empties the first, and the expected bytes must come
  // from the same secrets.
  CLISecretValues expectedSecrets;
  expectedSecrets.emplace("NPM_TOKEN", corvel::SecretBytes(std::string_view("npm-token-1")));
  const auto expected = corvel::BuildSecretEnvelopeV1::encode(expectedSecrets);

  const auto error = domainErrorOf(
      [&] { client_.prepareArtifact(corvel::test::validDraft(), "key-1", folder.path(), build); });
  EXPECT_EQ(error.code(), 1503);  // the agent's error, unchanged
  EXPECT_EQ(folderType, "directory");
  EXPECT_EQ(pipeBytes, std::string(expected.envelope.view()));
  EXPECT_TRUE(build.empty());

  // The folder checks come after the payload's own and wipe the secrets too.
  build.emplace("NPM_TOKEN", corvel::SecretBytes(std::string_view("npm-token-1")));
  EXPECT_EQ(domainErrorOf([&] {
              client_.prepareArtifact(corvel::test::validDraft(), "key-1", "relative/folder",
                                      build);
            }).message(),
            "Tavrin requires an absolute project folder.");
  EXPECT_TRUE(build.empty());
  // The link leads to a real directory, yet it is refused: a project folder that is itself a
  // symbolic link is not followed.
  fs::create_directory_symlink(folder.path(), folder.path() / "link");
  build.emplace("NPM_TOKEN", corvel::SecretBytes(std::string_view("npm-token-1")));
  EXPECT_EQ(domainErrorOf([&] {
              client_.prepareArtifact(corvel::test::validDraft(), "key-1", folder.path() / "link",
                                      build);
            }).message(),
            "Tavrin could not open the project folder read-only.");
  EXPECT_TRUE(build.empty());
  // Both the secret's name and the folder are invalid. The envelope's message wins, which shows
  // that the secrets are encoded before the folder is looked at.
  build.emplace("bad name", corvel::SecretBytes(std::string_view("x")));
  EXPECT_EQ(domainErrorOf([&] {
              client_.prepareArtifact(corvel::test::validDraft(), "key-1", "relative", build);
            }).message(),
            "Tavrin rejected an invalid memory-only build secret envelope.");
  EXPECT_TRUE(build.empty());
  // Only the first call reached the agent; the three refused ones stopped in the client.
  EXPECT_EQ(agent_.calls().size(), 1u);
}

TEST_F(RuntimeCLIClientTest, BuildAndRuntimeEnvelopesCrossOnTheirOwnPipesInThatOrder) {
  std::vector<std::string> pipeBytes;
  agent_.handle("reuseRuntimeCLIProjectSecretReferencesV1:buildSecrets:runtimeSecrets:withReply:",
                [&](TestAgent::Call& call) -> std::vector<std::uint8_t> {
                  // Reads the pipes in the order the descriptors arrived, each to its end, so a
                  // swapped pair or a pipe left open would show up here.
                  for (const auto& fd : *call.descriptors) pipeBytes.push_back(readAll(fd.get()));
                  throw corvel::RuntimeAgentErrors::nsError(
                      corvel::RuntimeAgentErrorCode::processFailed, "No.");
                });
  const corvel::RuntimeCLIProjectSecretReuseIntentV1 intent{.projectKey = std::string(64, 'c'),
                                                            .localRecordId = "local-1",
                                                            .controlPlaneAppId = "app-1",
                                                            .runtimeApplicationId = "runtime-1"};
  // Both maps stay empty. Each must still cross as a complete empty envelope of its own type, not
  // as a missing descriptor or a pipe without bytes.
  CLISecretValues build;
  CLISecretValues runtime;
  EXPECT_EQ(domainErrorOf([&] {
              client_.reuseProjectSecretReferences(intent, {}, build, runtime);
            }).code(),
            1503);
  // Ends the test if the count is wrong, because the lines below index both entries.
  ASSERT_EQ(pipeBytes.size(), 2u);
  EXPECT_EQ(pipeBytes[0], std::string(corvel::BuildSecretEnvelopeV1::empty().view()));
  EXPECT_EQ(pipeBytes[1], std::string(corvel::RuntimeSecretEnvelopeV1::empty().view()));
}

TEST_F(RuntimeCLIClientTest, AnEnvironmentValueCrossesOnItsPipeAndMustMatchItsAnnouncedSize) {
  // The request announces 5 bytes, the length of "hello", which is the value sent first.
  corvel::RuntimeEnvironmentMutationRequestV1 request{
      .idempotencyKey = "env-1",
      .runtimeApplicationId = "app-1",
      .providerInstanceId = "p-1",
      .replacementIdentity = corvel::test::validIdentity(),
      .expectedRuntimeReferences = {},
      .action = corvel::RuntimeEnvironmentMutationActionV1::set,
      .name = "API_TOKEN",
      .valueBytes = 5};
  std::string received;
  agent_.handle("mutateRuntimeEnvironmentV1:value:withReply:",
                [&](TestAgent::Call& call) -> std::vector<std::uint8_t> {
                  received = readAll((*call.descriptors)[0].get());
                  throw corvel::RuntimeAgentErrors::nsError(
                      corvel::RuntimeAgentErrorCode::invalidState, "stop");
                });
  const std::string value = "hello";
  EXPECT_EQ(
      domainErrorOf([&] { client_.mutateEnvironment(request, corvel::asBytes(value)); }).code(),
      1004);
  EXPECT_EQ(received, "hello");

  // One byte too few and one too many: 4 and 6 against the announced 5. Both are refused with the
  // client's own message.
  for (const std::string& other : std::vector<std::string>{"hell", "hello!"}) {
    EXPECT_EQ(domainErrorOf([&] {
                client_.mutateEnvironment(request, corvel::asBytes(other));
              }).message(),
              "Tavrin refused a mismatched environment value.");
  }
  request.action = corvel::RuntimeEnvironmentMutationActionV1::unset;
  request.valueBytes = 0;
  // A marker that the handler has to overwrite. Finding it empty afterwards proves that the agent
  // was called and read a pipe without bytes, which is how an unset crosses.
  received = "untouched";
  EXPECT_EQ(domainErrorOf([&] { client_.mutateEnvironment(request, {}); }).code(), 1004);
  EXPECT_EQ(received, "");
  // The matching set and the unset make two calls; the two mismatched values never got as far as
  // the agent.
  EXPECT_EQ(agent_.calls().size(), 2u);
}

}  // namespace
}  // namespace tavrin
