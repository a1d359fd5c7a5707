/*
 * Sends the requests of the command-line client to the local runtime agent over IPC and returns
 * the decoded payload of the reply. A method builds its payload, in many cases validates it
 * locally, and hands it with a timeout and a selector string to `send`, or straight to `call` when
 * descriptors travel along. `call` encodes, sends, waits until one deadline and checks the reply's
 * protocol version and request id. Project folders cross as open descriptors, and secrets through
 * pipes that are fed only after the request has left. Secret maps passed in by a caller come back
 * empty, whether the call succeeds or throws.
 */
#include "cli/controlcore/runtime_cli_client.h"

#include <utility>

#include "platform/ipc/descriptors.h"
#include "platform/ipc/ipc_error.h"
#include "shared/agent/agent_errors.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

namespace ipc = corvel::ipc;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentRequest;
using corvel::SecretBytes;

// Draws a new request identifier each time, which is what lets `call` recognise the reply to this
// very request.
template <class Payload>
RuntimeAgentRequest<Payload> envelope(Payload payload) {
  return {.protocolVersion = corvel::RuntimeAgentMachService::protocolVersion,
          .requestId = RuntimeCLIClient::newRequestIdentifier(),
          .payload = std::move(payload)};
}

corvel::DomainError invalidRequest(std::string message) {
  return corvel::RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                             std::move(message));
}

// Zeroes every value of a secret map and empties it, on every way out of the scope.
class SecretValuesWipe {
 public:
  explicit SecretValuesWipe(CLISecretValues& values) : values_(values) {}
  ~SecretValuesWipe() {
    // The values are wiped while the map still owns them; after `clear` there would be nothing
    // left to reach.
    for (auto& [name, value] : values_) value.wipe();
    values_.clear();
  }
  SecretValuesWipe(const SecretValuesWipe&) = delete;
  SecretValuesWipe& operator=(const SecretValuesWipe&) = delete;

 private:
  // Refers to the caller's own map, so the wipe takes effect there and not on a copy. The map has
  // to outlive this object.
  CLISecretValues& values_;
};

// The project folder as the agent receives it: read-only, a directory, a final link not
// followed, close-on-exec. Only the folder's descriptor crosses, never its path.
ipc::UniqueFd openFolder(const std::filesystem::path& directory, bool requireAbsolute) {
  // Normalised as text only: "/a/./b/../c" becomes "/a/c" without asking the file system, and a
  // relative path stays relative.
  const std::filesystem::path standardised = directory.lexically_normal();
  if (requireAbsolute && !standardised.is_absolute()) {
    throw invalidRequest("Tavrin requires an absolute project folder.");
  }
  try {
    return ipc::openProjectDirectory(standardised);
  } catch (const corvel::CorvelError&) {
    // The cause of a failed open is replaced by one invalidRequest error, so callers see the same
    // error code for a relative, a missing and an unreadable folder. Exceptions outside the
    // CorvelError family pass through unchanged.
    throw invalidRequest("Tavrin could not open the project folder read-only.");
  }
}

// Both secret maps of a deploying call, encoded; the maps are wiped on every way out of the call.
struct BuildAndRuntimeSecrets {
  // Encoding reads the maps but does not empty them. They keep their values until this object is
  // destroyed, which in the methods below is at the end of the call.
  BuildAndRuntimeSecrets(CLISecretValues& buildValues, CLISecretValues& runtimeValues)
      : wipeBuild(buildValues),
        wipeRuntime(runtimeValues),
        build(corvel::BuildSecretEnvelopeV1::encode(buildValues)),
        runtime(corvel::RuntimeSecretEnvelopeV1::encode(runtimeValues)) {}

  // The pointers lead into this object, so it must outlive any SecretPipes built from them. Build
  // comes before runtime, the order in which the selectors name the two arguments.
  std::vector<const SecretBytes*> envelopes() const { return {&build.envelope, &runtime.envelope}; }

  // Both guards are declared ahead of the encoded members because members are constructed in
  // declaration order, whatever the initialiser list says. If either `encode` throws, the guards
  // already exist and still wipe the two maps; declared after the encoded members, they would not.
  const SecretValuesWipe wipeBuild;
  const SecretValuesWipe wipeRuntime;
  const corvel::BuildSecretEnvelopeV1::Encoded build;
  const corvel::RuntimeSecretEnvelopeV1::Encoded runtime;
};

// The secret envelopes of one call, each in a pipe of its own: the reading ends go with the
// request after what `descriptors` already holds, the writing ends are fed once it is sent.
class SecretPipes {
 public:
  // Appends to `descriptors`, so a folder that belongs in front must be pushed before this runs:
  // the result is then directory, build secrets, runtime secrets, as in the selectors. The vector
  // may be moved away afterwards, since only the writing ends are kept here.
  SecretPipes(std::vector<ipc::UniqueFd>& descriptors, std::vector<const SecretBytes*> envelopes)
      : envelopes_(std::move(envelopes)) {
    for (std::size_t i = 0; i < envelopes_.size(); ++i) {
      ipc::Pipe pipe = ipc::makePipe();
      descriptors.push_back(std::move(pipe.readEnd));
      writeEnds_.push_back(std::move(pipe.writeEnd));
    }
  }

  // Writes each envelope into its pipe in order, closing each writing end right after; a failed
  // write ends the call (its reply is dropped) and is thrown.
  std::function<void(ipc::Deadline)> feeding() {
    // The function captures `this`, so the SecretPipes object must stay alive and in place until
    // the call has run it. It can run only once, because each writing end is moved out as it is
    // used.
    return [this](ipc::Deadline deadline) {
      // The writes follow one another on the calling thread under a shared deadline: the second
      // pipe gets nothing until the first write has returned, and time spent on the first is lost
      // to the second.
      for (std::size_t i = 0; i < envelopes_.size(); ++i) {
        // An agent that closed its end early says why in its reply.
        (void)ipc::writeToPipe(std::move(writeEnds_[i]), envelopes_[i]->bytes(), deadline);
      }
    };
  }

 private:
  // Borrowed, not owned: the encoded envelopes must stay alive until feeding is over.
  std::vector<const SecretBytes*> envelopes_;
  // Runs parallel to `envelopes_`: index i in both belongs to the same pipe.
  std::vector<ipc::UniqueFd> writeEnds_;
};

}  // namespace

TavrinCLIClientError::TavrinCLIClientError(Kind kind)
    : CorvelError(std::string(descriptionOf(kind))), kind_(kind) {}

std::string_view TavrinCLIClientError::descriptionOf(Kind kind) {
  switch (kind) {
    case Kind::agentUnavailable:
      return "The Tavrin runtime agent is unavailable. Open Tavrin and prepare this Mac.";
    case Kind::emptyResponse:
      return "The Tavrin runtime agent returned an empty response.";
    case Kind::mismatchedResponse:
      return "The Tavrin runtime agent returned a mismatched response.";
    case Kind::timedOut:
      return "The Tavrin runtime agent did not respond before the timeout.";
  }
  // Reached only with a value outside the enumerators above. As the switch has no default, a
  // compiler can warn about a new Kind that was given no text.
  return {};
}

RuntimeCLIClient::RuntimeCLIClient()
    : client_(std::string(corvel::RuntimeAgentCLIMachService::name)) {}

// Delegates first, so the connection is set up as usual, and then sets the cap that `call` applies
// to the timeout of every request.
RuntimeCLIClient::RuntimeCLIClient(Seconds longestTimeoutForTest) : RuntimeCLIClient() {
  longestTimeout_ = longestTimeoutForTest;
}

std::string RuntimeCLIClient::newRequestIdentifier() {
  return corvel::randomUUID(corvel::LetterCase::upper);
}

// Carries one request from encoding to checked reply on the calling thread. The descriptors are
// taken by value and moved into the send, so the caller has none left afterwards. `whileInFlight`,
// when given, runs between sending and waiting; if it throws, no reply is awaited. The caller gets
// either a payload whose version and id have been checked or an exception.
template <class Response, class Payload>
Response RuntimeCLIClient::call(const RuntimeAgentRequest<Payload>& request, Seconds timeout,
                                std::string_view selector, std::vector<ipc::UniqueFd> descriptors,
                                const std::function<void(ipc::Deadline)>& whileInFlight) {
  // Before the connection is touched: an envelope that cannot be encoded fails here.
  auto encoded = corvel::RuntimeAgentWireCodec::encode(request);
  // The cap can only shorten: with a cap of 2 seconds a timeout of 5 becomes 2 and a timeout of 1
  // stays 1.
  if (longestTimeout_ && *longestTimeout_ < timeout) timeout = *longestTimeout_;
  // One deadline covers sending, feeding the pipes and waiting, so slow feeding leaves less time
  // for the reply. The steady clock keeps it unaffected by changes to the system time.
  const ipc::Deadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);

  std::vector<std::uint8_t> reply;
  {
    // The request has to leave before the pipes are fed, because their reading ends travel with
    // it. Fed earlier, an envelope larger than a pipe's buffer would wait for a reader that does
    // not have its end yet.
    ipc::PendingCall pending = client_.send(selector, encoded, std::move(descriptors));
    // A failure here drops the pending call: its reply, if one comes, is ignored.
    if (whileInFlight) whileInFlight(deadline);
    try {
      reply = pending.wait(deadline);
    } catch (const corvel::DomainError& error) {
      // Two IPC failures of the wait become client errors with a text meant for the user.
      if (ipc::isIpcError(error, ipc::IpcErrorCode::timedOut)) {
        throw TavrinCLIClientError(TavrinCLIClientError::Kind::timedOut);
      }
      if (ipc::isIpcError(error, ipc::IpcErrorCode::unknownSelector)) {
        // The service at the socket does not speak the command-line protocol.
        throw TavrinCLIClientError(TavrinCLIClientError::Kind::agentUnavailable);
      }
      // The remaining IPC errors go on unchanged, with their own type and code.
      throw;
    }
  }
  // The encoded request is needed no longer once the reply is here, so its bytes are cleared
  // before decoding starts.
  corvel::zeroize(encoded);

  auto response =
      corvel::RuntimeAgentWireCodec::decode<corvel::RuntimeAgentResponse<Response>>(reply);
  // The version is checked before the id and the payload, so a reply in another protocol is
  // reported as that and not as a mismatch.
  corvel::RuntimeAgentWireCodec::validateProtocolVersion(response.protocolVersion);
  // The ids are compared as exact text. They are made in upper case, so an agent that echoed one
  // in lower case would count as mismatched.
  if (response.requestId != request.requestId) {
    throw TavrinCLIClientError(TavrinCLIClientError::Kind::mismatchedResponse);
  }
  // The payload is a member and not a local variable of its own, so without std::move the return
  // would copy it.
  return std::move(response.payload);
}

// The short way for requests that carry no descriptors and have nothing to feed. It wraps the
// payload in a new envelope, so sending the same payload twice makes two requests with different
// ids.
template <class Response, class Payload>
Response RuntimeCLIClient::send(Payload payload, Seconds timeout, std::string_view selector) {
  return call<Response>(envelope(std::move(payload)), timeout, selector);
}

// Access, bindings and status

corvel::RuntimeCLIAuthorizationStatus RuntimeCLIClient::authorizationStatus() {
  // An empty payload still travels in a full envelope with version and id. The selector is plain
  // text that the compiler cannot check: one the agent does not know shows up only at run time, as
  // agentUnavailable.
  return send<corvel::RuntimeCLIAuthorizationStatus>(
      corvel::RuntimeAgentEmptyPayload{}, kCallTimeout, "runtimeCLIAuthorizationStatus:withReply:");
}

corvel::RuntimeCLIAccessToken RuntimeCLIClient::accessToken() {
  return send<corvel::RuntimeCLIAccessToken>(corvel::RuntimeAgentEmptyPayload{}, kCallTimeout,
                                             "runtimeCLIAccessToken:withReply:");
}

corvel::RuntimeCLIProjectBinding RuntimeCLIClient::resolveProjectBinding(std::string projectKey,
                                                                         std::string displayName) {
  return send<corvel::RuntimeCLIProjectBinding>(
      corvel::RuntimeCLIProjectBindingRequest{.projectKey = std::move(projectKey),
                                              .displayName = std::move(displayName)},
      kCallTimeout, "resolveRuntimeCLIProjectBinding:withReply:");
}

// Sends the same payload type as `resolveProjectBinding`; only the selector tells the agent which
// of the two is meant.
corvel::RuntimeCLIProjectBinding RuntimeCLIClient::proposeProjectBinding(std::string projectKey,
                                                                         std::string displayName) {
  return send<corvel::RuntimeCLIProjectBinding>(
      corvel::RuntimeCLIProjectBindingRequest{.projectKey = std::move(projectKey),
                                              .displayName = std::move(displayName)},
      kCallTimeout, "proposeRuntimeCLIProjectBinding:withReply:");
}

std::optional<corvel::RuntimeCLIProjectBinding> RuntimeCLIClient::removeProjectBinding(
    std::string projectKey) {
  // The response type is itself optional, so a reply without a binding is an ordinary result that
  // the caller has to handle, not an error.
  return send<std::optional<corvel::RuntimeCLIProjectBinding>>(
      corvel::RuntimeCLIProjectBindingRemoveRequest{.projectKey = std::move(projectKey)},
      kCallTimeout, "removeRuntimeCLIProjectBinding:withReply:");
}

corvel::RuntimeCLIProjectBinding RuntimeCLIClient::bindProject(
    const corvel::RuntimeCLIProjectBindRequest& request) {
  return send<corvel::RuntimeCLIProjectBinding>(request, kCallTimeout,
                                                "bindRuntimeCLIProject:withReply:");
}

corvel::EmbeddedRuntimeStatus RuntimeCLIClient::status() {
  return send<corvel::EmbeddedRuntimeStatus>(corvel::RuntimeAgentEmptyPayload{}, kCallTimeout,
                                             "runtimeStatus:withReply:");
}

corvel::RuntimeDeviceSessionStatus RuntimeCLIClient::deviceSession() {
  return send<corvel::RuntimeDeviceSessionStatus>(corvel::RuntimeAgentEmptyPayload{}, kCallTimeout,
                                                  "runtimeDeviceSessionStatus:withReply:");
}

corvel::RuntimeDeploymentCapabilities RuntimeCLIClient::capabilities() {
  return send<corvel::RuntimeDeploymentCapabilities>(
      corvel::RuntimeAgentEmptyPayload{}, kCallTimeout, "runtimeDeploymentCapabilities:withReply:");
}

// Plans, artifacts and deployments

corvel::RuntimePlanAuthoringResultV1 RuntimeCLIClient::authorPlan(
    const corvel::RuntimePlanDraftV1& draft, const std::filesystem::path& directory) {
  // Checked here although `openFolder` checks it again, because this one comes before the draft is
  // validated: a relative folder together with an invalid draft is reported as a folder problem.
  // The folder is opened only once both checks have passed.
  if (!directory.lexically_normal().is_absolute()) {
    throw invalidRequest("Tavrin requires an absolute project folder.");
  }
  draft.validate();
  std::vector<ipc::UniqueFd> descriptors;
  descriptors.push_back(openFolder(directory, /*requireAbsolute=*/true));
  return call<corvel::RuntimePlanAuthoringResultV1>(
      envelope(corvel::RuntimePlanAuthoringRequestV1{.draft = draft}), kAuthoringTimeout,
      "authorRuntimePlanV1:directory:withReply:", std::move(descriptors));
}

// Takes the same steps in the same order as the overload above; the type of the draft picks the
// request, the result and the selector.
corvel::RuntimePlanAuthoringResultV2 RuntimeCLIClient::authorPlan(
    const corvel::RuntimePlanDraftV2& draft, const std::filesystem::path& directory) {
  if (!directory.lexically_normal().is_absolute()) {
    throw invalidRequest("Tavrin requires an absolute project folder.");
  }
  draft.validate();
  std::vector<ipc::UniqueFd> descriptors;
  descriptors.push_back(openFolder(directory, /*requireAbsolute=*/true));
  return call<corvel::RuntimePlanAuthoringResultV2>(
      envelope(corvel::RuntimePlanAuthoringRequestV2{.draft = draft}), kAuthoringTimeout,
      "authorRuntimePlanV2:directory:withReply:", std::move(descriptors));
}

corvel::RuntimePreparedArtifactV2 RuntimeCLIClient::prepareArtifact(
    const corvel::RuntimePlanDraftV1& draft, std::string idempotencyKey,
    const std::filesystem::path& directory, CLISecretValues& buildSecretValues) {
  // Stands before the encoding so that the caller's map is wiped even when `encode` or a later
  // step throws.
  const SecretValuesWipe wipeBuild(buildSecretValues);
  // Must live until the call returns, since SecretPipes keeps a pointer to its envelope.
  const auto build = corvel::BuildSecretEnvelopeV1::encode(buildSecretValues);
  // The request holds only what `secretTransferOf` derives from the metadata; the envelope itself
  // goes through the pipe.
  corvel::RuntimePrepareArtifactV2Request payload{
      .idempotencyKey = std::move(idempotencyKey),
      .draft = draft,
      .buildSecrets = corvel::secretTransferOf(build.metadata)};
  // Runs before the folder is opened and the pipe is made, so a refused payload costs no
  // descriptor and never reaches the agent.
  payload.validate();
  std::vector<ipc::UniqueFd> descriptors;
  // Pushed before the pipe is added, to match the directory:buildSecrets order of the selector.
  descriptors.push_back(openFolder(directory, /*requireAbsolute=*/true));
  SecretPipes pipes(descriptors, {&build.envelope});
  return call<corvel::RuntimePreparedArtifactV2>(
      envelope(std::move(payload)), kDeploymentTimeout,
      "prepareRuntimeArtifactV2:directory:buildSecrets:withReply:", std::move(descriptors),
      pipes.feeding());
}

corvel::RuntimeDeployPlanV1Result RuntimeCLIClient::deployPlan(
    const corvel::RuntimePlanV1& plan, std::string idempotencyKey,
    const std::filesystem::path& directory, CLISecretValues& buildSecretValues,
    CLISecretValues& runtimeSecretValues) {
  // Declared first and therefore destroyed last: the envelopes outlive the pipes that point to
  // them, and the maps are wiped when the rest is done.
  const BuildAndRuntimeSecrets secrets(buildSecretValues, runtimeSecretValues);
  // The plan and its hash are taken from the same constant object, so they agree. The idempotency
  // key is the caller's and is not made here, so a retry can repeat it even though its request id
  // is new.
  corvel::RuntimeDeployPlanV1Request payload{
      .idempotencyKey = std::move(idempotencyKey),
      .plan = plan,
      .planHash = plan.planHash(),
      .buildSecrets = corvel::secretTransferOf(secrets.build.metadata),
      .runtimeSecrets = corvel::secretTransferOf(secrets.runtime.metadata)};
  payload.validate();
  std::vector<ipc::UniqueFd> descriptors;
  // Here a relative folder is not refused outright, as it is when authoring a plan; its normalised
  // form goes on to the open.
  descriptors.push_back(openFolder(directory, /*requireAbsolute=*/false));
  SecretPipes pipes(descriptors, secrets.envelopes());
  return call<corvel::RuntimeDeployPlanV1Result>(
      envelope(std::move(payload)), kDeploymentTimeout,
      "deployRuntimePlanV1:directory:buildSecrets:runtimeSecrets:withReply:",
      std::move(descriptors), pipes.feeding());
}

corvel::RuntimeDeployPlanV2Result RuntimeCLIClient::deployPlan(
    const corvel::RuntimePlanV2& plan, std::string idempotencyKey,
    const std::filesystem::path& directory, CLISecretValues& buildSecretValues,
    CLISecretValues& runtimeSecretValues, corvel::RuntimeDeployPlanV2ActivationMode activationMode,
    std::optional<std::string> preparedArtifactId) {
  const BuildAndRuntimeSecrets secrets(buildSecretValues, runtimeSecretValues);
  // The activation mode and the optional artifact id are what this request adds to the one for the
  // first plan version. An absent id is passed on as absent, and `validate` below judges the
  // combination.
  corvel::RuntimeDeployPlanV2Request payload{
      .idempotencyKey = std::move(idempotencyKey),
      .activationMode = activationMode,
      .plan = plan,
      .planHash = plan.planHash(),
      .buildSecrets = corvel::secretTransferOf(secrets.build.metadata),
      .runtimeSecrets = corvel::secretTransferOf(secrets.runtime.metadata),
      .preparedArtifactId = std::move(preparedArtifactId)};
  payload.validate();
  std::vector<ipc::UniqueFd> descriptors;
  // Opened in every mode, also when an artifact is reused.
  descriptors.push_back(openFolder(directory, /*requireAbsolute=*/false));
  SecretPipes pipes(descriptors, secrets.envelopes());
  return call<corvel::RuntimeDeployPlanV2Result>(
      envelope(std::move(payload)), kDeploymentTimeout,
      "deployRuntimePlanV2:directory:buildSecrets:runtimeSecrets:withReply:",
      std::move(descriptors), pipes.feeding());
}

corvel::RuntimeCLIProjectDeploymentResumeResultV1 RuntimeCLIClient::resumeProjectDeployment(
    const corvel::RuntimeCLIProjectDeploymentIntentV1& intent,
    const std::filesystem::path& directory,
    const std::vector<corvel::RuntimeCLIEnvironmentIntentV1>& missingExternal,
    CLISecretValues& buildSecretValues, CLISecretValues& runtimeSecretValues) {
  const BuildAndRuntimeSecrets secrets(buildSecretValues, runtimeSecretValues);
  corvel::RuntimeCLIProjectDeploymentResumeWithSecretsRequestV1 payload{
      .intent = intent,
      .missingExternal = missingExternal,
      .buildSecrets = corvel::secretTransferOf(secrets.build.metadata),
      .runtimeSecrets = corvel::secretTransferOf(secrets.runtime.metadata)};
  payload.validate();
  // Moves the payload out, so from here on the request owns it and `payload` must not be read
  // again.
  auto request = envelope(std::move(payload));
  std::vector<ipc::UniqueFd> descriptors;
  descriptors.push_back(openFolder(directory, /*requireAbsolute=*/false));
  SecretPipes pipes(descriptors, secrets.envelopes());
  auto result = call<corvel::RuntimeCLIProjectDeploymentResumeResultV1>(
      request, kDeploymentTimeout,
      "resumeRuntimeCLIProjectDeploymentV2:directory:buildSecrets:runtimeSecrets:withReply:",
      std::move(descriptors), pipes.feeding());
  // Checks the reply against the intent that was asked for. The request is rebuilt from `intent`,
  // which was only copied into the payload and is still whole, and leaves out the secrets and the
  // missing variables.
  result.validate(corvel::RuntimeCLIProjectDeploymentResumeRequestV1{.intent = intent});
  return result;
}

corvel::RuntimeCLIProjectSecretReuseResultV1 RuntimeCLIClient::reuseProjectSecretReferences(
    const corvel::RuntimeCLIProjectSecretReuseIntentV1& intent,
    const std::vector<corvel::RuntimeCLIEnvironmentIntentV1>& missingExternal,
    CLISecretValues& buildSecretValues, CLISecretValues& runtimeSecretValues) {
  const BuildAndRuntimeSecrets secrets(buildSecretValues, runtimeSecretValues);
  corvel::RuntimeCLIProjectSecretReuseRequestV1 payload{
      .intent = intent,
      .missingExternal = missingExternal,
      .buildSecrets = corvel::secretTransferOf(secrets.build.metadata),
      .runtimeSecrets = corvel::secretTransferOf(secrets.runtime.metadata)};
  payload.validate();
  // Copies the payload instead of moving it, because the reply is validated against it below.
  auto request = envelope(payload);
  std::vector<ipc::UniqueFd> descriptors;
  // No folder goes with this request, so the build pipe is the first descriptor and the runtime
  // pipe the second, as the selector without a directory part expects.
  SecretPipes pipes(descriptors, secrets.envelopes());
  auto result = call<corvel::RuntimeCLIProjectSecretReuseResultV1>(
      request, kDeploymentTimeout,
      "reuseRuntimeCLIProjectSecretReferencesV1:buildSecrets:runtimeSecrets:withReply:",
      std::move(descriptors), pipes.feeding());
  result.validate(payload);
  return result;
}

corvel::RuntimeDeployPlanV2Result RuntimeCLIClient::mutateEnvironment(
    const corvel::RuntimeEnvironmentMutationRequestV1& request,
    std::span<const std::uint8_t> value) {
  request.validate();
  // The request announces the length and the pipe delivers the bytes, so the two must agree: with
  // `valueBytes` at 5, a value of 4 bytes is refused before any pipe exists. The value itself is
  // not put into the request.
  if (value.size() != request.valueBytes) {
    throw invalidRequest("Tavrin refused a mismatched environment value.");
  }
  ipc::Pipe valuePipe = ipc::makePipe();
  std::vector<ipc::UniqueFd> descriptors;
  descriptors.push_back(std::move(valuePipe.readEnd));
  // Held in a local of its own so that the lambda below can move it into the write.
  ipc::UniqueFd writeEnd = std::move(valuePipe.writeEnd);
  // The lambda captures by reference, which holds because `call` runs it before returning, while
  // `value` and `writeEnd` are still alive. It uses up the writing end and so can run only once.
  return call<corvel::RuntimeDeployPlanV2Result>(
      envelope(request), kDeploymentTimeout,
      "mutateRuntimeEnvironmentV1:value:withReply:", std::move(descriptors),
      [&](ipc::Deadline deadline) {
        // An empty value is no write at all: the agent sees the end of input at once.
        (void)ipc::writeToPipe(std::move(writeEnd), value, deadline);
      });
}

// Applications, databases, tasks, operations and publications

corvel::RuntimeDeploymentList RuntimeCLIClient::deployments() {
  return send<corvel::RuntimeDeploymentList>(corvel::RuntimeAgentEmptyPayload{}, kCallTimeout,
                                             "listRuntimeDeployments:withReply:");
}

corvel::RuntimeAppOperationResult RuntimeCLIClient::start(std::string providerInstance) {
  return send<corvel::RuntimeAppOperationResult>(
      corvel::RuntimeAppOperationRequest{.providerInstance = std::move(providerInstance)},
      kCallTimeout, "startRuntimeDeployment:withReply:");
}

corvel::RuntimeStopDeploymentResult RuntimeCLIClient::stop(std::string providerInstance) {
  return send<corvel::RuntimeStopDeploymentResult>(
      corvel::RuntimeStopDeploymentRequest{.providerInstance = std::move(providerInstance)},
      kCallTimeout, "stopRuntimeDeployment:withReply:");
}

corvel::RuntimeApplicationDeletionResultV2 RuntimeCLIClient::deleteApplication(
    std::string runtimeApplicationId, std::string providerInstanceId) {
  corvel::RuntimeApplicationDeletionRequestV2 payload{
      .runtimeApplicationId = std::move(runtimeApplicationId),
      .providerInstanceId = std::move(providerInstanceId)};
  // A pair of identifiers that fails this check throws here, before a deletion is ever requested.
  payload.validate();
  return send<corvel::RuntimeApplicationDeletionResultV2>(std::move(payload), kCallTimeout,
                                                          "deleteRuntimeApplicationV2:withReply:");
}

corvel::RuntimeAppOperationResult RuntimeCLIClient::updateResources(
    std::string providerInstance, corvel::AppResources resources) {
  return send<corvel::RuntimeAppOperationResult>(
      corvel::RuntimeUpdateResourcesRequest{.providerInstance = std::move(providerInstance),
                                            .resources = resources},
      kCallTimeout, "updateRuntimeDeploymentResources:withReply:");
}

corvel::RuntimeLogsResult RuntimeCLIClient::logs(std::string providerInstance, std::int64_t tail,
                                                 std::optional<corvel::Timestamp> since) {
  return send<corvel::RuntimeLogsResult>(
      corvel::RuntimeLogsRequest{
          .providerInstance = std::move(providerInstance), .tail = tail, .since = since},
      kCallTimeout, "runtimeDeploymentLogs:withReply:");
}

// Shares its payload type with `start`, so the selector alone decides which of the two the agent
// carries out.
corvel::RuntimeMetricsResult RuntimeCLIClient::metrics(std::string providerInstance) {
  return send<corvel::RuntimeMetricsResult>(
      corvel::RuntimeAppOperationRequest{.providerInstance = std::move(providerInstance)},
      kCallTimeout, "runtimeDeploymentMetrics:withReply:");
}

corvel::RuntimeDatabaseListV2 RuntimeCLIClient::databases(std::string workspaceId) {
  corvel::RuntimeDatabaseListRequestV2 payload{.workspaceId = std::move(workspaceId)};
  payload.validate();
  return send<corvel::RuntimeDatabaseListV2>(std::move(payload), kCallTimeout,
                                             "listRuntimeDatabasesV2:withReply:");
}

corvel::RuntimeApplicationReservationResultV2 RuntimeCLIClient::reserveApplication(
    const corvel::RuntimeApplicationReservationV2& reservation) {
  reservation.validate();
  // The reservation is copied into the envelope, so the caller's object stays as it was.
  return send<corvel::RuntimeApplicationReservationResultV2>(
      reservation, kCallTimeout, "reserveRuntimeApplicationV2:withReply:");
}

corvel::RuntimeDatabaseReconcileResultV2 RuntimeCLIClient::reconcileDatabaseOperations(
    std::uint8_t limit) {
  // The parameter's type already holds the limit to 0 through 255, and `validate` may narrow that
  // further. The call gets the authoring timeout in place of the ordinary one.
  corvel::RuntimeDatabaseReconcileRequestV2 payload{.limit = limit};
  payload.validate();
  return send<corvel::RuntimeDatabaseReconcileResultV2>(
      payload, kAuthoringTimeout, "reconcileRuntimeDatabaseOperationsV2:withReply:");
}

corvel::RuntimePlanAuthoringResultV2 RuntimeCLIClient::authorDatabaseReconfiguration(
    const corvel::RuntimeDatabaseReconfigurationPlanAuthoringRequestV2& request) {
  request.validate();
  return send<corvel::RuntimePlanAuthoringResultV2>(
      request, kAuthoringTimeout, "authorDatabaseReconfigurationPlanV2:withReply:");
}

// Returns the same result as deploying a second-version plan and has the same timeout, but sends
// neither a folder nor secrets, so plain `send` is enough.
corvel::RuntimeDeployPlanV2Result RuntimeCLIClient::activateAgentOwnedDatabaseReconfiguration(
    const corvel::RuntimeAgentOwnedDatabaseReconfigurationRequestV2& request) {
  request.validate();
  return send<corvel::RuntimeDeployPlanV2Result>(
      request, kDeploymentTimeout, "activateAgentOwnedDatabaseReconfigurationV2:withReply:");
}

corvel::RuntimeTaskRunResultV1 RuntimeCLIClient::runTask(
    const corvel::RuntimeTaskRunRequestV1& request) {
  request.validate();
  // The client waits for the task's own limit plus a margin: for a limit of 600 seconds, 600 and
  // the margin. Without the margin it could give up just as the agent reports that the task ran
  // out of time. The request is validated first, so the limit has passed its checks by now.
  const Seconds timeout = Seconds(static_cast<double>(request.timeoutSeconds)) + kTaskTimeoutMargin;
  return send<corvel::RuntimeTaskRunResultV1>(request, timeout, "runRuntimeTaskV1:withReply:");
}

corvel::RuntimeEnvironmentListV1 RuntimeCLIClient::environment(std::string runtimeApplicationId,
                                                               std::string providerInstanceId) {
  corvel::RuntimeEnvironmentListRequestV1 payload{
      .runtimeApplicationId = std::move(runtimeApplicationId),
      .providerInstanceId = std::move(providerInstanceId)};
  payload.validate();
  return send<corvel::RuntimeEnvironmentListV1>(std::move(payload), kCallTimeout,
                                                "runtimeEnvironmentV1:withReply:");
}

corvel::RuntimeGatewayStatus RuntimeCLIClient::reconcileGateway() {
  return send<corvel::RuntimeGatewayStatus>(corvel::RuntimeAgentEmptyPayload{}, kCallTimeout,
                                            "reconcileCorvelLinkGateway:withReply:");
}

corvel::RuntimeOperationListV1 RuntimeCLIClient::operations(
    std::uint16_t limit, std::optional<std::string> idempotencyFamily) {
  // The family is copied, not moved, because the reply is compared with it below.
  corvel::RuntimeOperationListRequestV1 payload{.limit = limit,
                                                .idempotencyFamily = idempotencyFamily};
  payload.validate();
  auto list = send<corvel::RuntimeOperationListV1>(std::move(payload), kCallTimeout,
                                                   "listRuntimeOperations:withReply:");
  // Tests whether the agent really applied the request. More entries than the limit fail at once;
  // after that the reply has to name the family it matched, or none if none was asked for. This
  // also tells an empty list for a known family from a filter that was ignored.
  bool confirmed = list.operations.size() <= limit;
  if (confirmed && !idempotencyFamily) {
    confirmed = !list.matchedFamily.has_value();
  } else if (confirmed) {
    // Compares two optionals, so a reply that leaves the matched family out does not equal a
    // requested one and fails.
    confirmed = list.matchedFamily == idempotencyFamily;
    for (const auto& operation : list.operations) {
      if (!confirmed) break;
      const std::string& key = operation.idempotencyKey;
      // The dash keeps neighbours out: for the family "web" the keys "web" and "web-2" pass, while
      // "website" does not.
      confirmed = key == *idempotencyFamily || key.starts_with(*idempotencyFamily + "-");
    }
  }
  // One foreign entry rejects the whole list. Dropping it here would not be enough, since entries
  // of the family could have been cut off by the limit in its favour.
  if (!confirmed) {
    throw corvel::RuntimeAgentErrors::nsError(
        RuntimeAgentErrorCode::incompatibleProtocol,
        "The runtime did not confirm the requested exact operation-family lookup. Update Tavrin "
        "and retry.");
  }
  return list;
}

corvel::RuntimeOperationStatusV1 RuntimeCLIClient::operation(std::string id) {
  corvel::RuntimeOperationStatusRequestV1 payload{.operationId = std::move(id)};
  payload.validate();
  return send<corvel::RuntimeOperationStatusV1>(std::move(payload), kCallTimeout,
                                                "runtimeOperationStatus:withReply:");
}

// Answers with the same status type as `operation`, so the caller reads from it what became of the
// operation.
corvel::RuntimeOperationStatusV1 RuntimeCLIClient::cancelOperation(std::string id) {
  corvel::RuntimeCancelOperationRequestV1 payload{.operationId = std::move(id)};
  payload.validate();
  return send<corvel::RuntimeOperationStatusV1>(std::move(payload), kCallTimeout,
                                                "cancelRuntimeOperation:withReply:");
}

corvel::RuntimeOperationStatusV1 RuntimeCLIClient::rollbackApplication(
    std::string runtimeApplicationId, std::optional<std::string> targetReleaseId,
    std::string idempotencyKey) {
  // Computed before the payload is built, because the initialiser below moves the key, the
  // application id and the target away. Hashing after those moves would read strings that no
  // longer hold their values.
  std::string hash = corvel::RuntimeRollbackApplicationRequestV1::makeRequestHash(
      idempotencyKey, runtimeApplicationId, targetReleaseId);
  corvel::RuntimeRollbackApplicationRequestV1 payload{
      .idempotencyKey = std::move(idempotencyKey),
      .requestHash = std::move(hash),
      .runtimeApplicationId = std::move(runtimeApplicationId),
      .targetReleaseId = std::move(targetReleaseId)};
  payload.validate();
  return send<corvel::RuntimeOperationStatusV1>(std::move(payload), kDeploymentTimeout,
                                                "rollbackRuntimeApplication:withReply:");
}

// Linking and unlinking are each validated locally and answer with an operation status, under the
// ordinary call timeout and not the longer one for deployments.
corvel::RuntimeOperationStatusV1 RuntimeCLIClient::linkPublication(
    const corvel::RuntimePublicationLinkRequestV1& request) {
  request.validate();
  return send<corvel::RuntimeOperationStatusV1>(request, kCallTimeout,
                                                "linkRuntimePublication:withReply:");
}

corvel::RuntimeOperationStatusV1 RuntimeCLIClient::unlinkPublication(
    const corvel::RuntimePublicationUnlinkRequestV1& request) {
  request.validate();
  return send<corvel::RuntimeOperationStatusV1>(request, kCallTimeout,
                                                "unlinkRuntimePublication:withReply:");
}

}  // namespace tavrin
