/*
 * Carries an application's secrets into a Docker volume and supplies the wrapper script that later
 * turns them into environment variables. createOwnedRuntimeSecretsVolume makes the volume and
 * proves its labels; it belongs before populateRuntimeSecretsVolume, which does not check them.
 * Populating encodes the values as lines of NAME=value, derives file owner and mode from the
 * image's user, and streams the document to a short-lived container that writes both files. The
 * line format ties the C++ encoder to the shell wrapper, so a change to one has to be matched in
 * the other.
 */
#include "agent/docker/docker_runtime_secrets.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <vector>

#include "agent/docker/docker_command.h"
#include "agent/docker/docker_ownership.h"
#include "agent/host/identifier_policy.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeAgentErrorCode;
using corvel::RuntimeAgentErrors::nsError;

// Stops at the first failing command. Both files are written under temporary names and renamed
// into place only when complete, so a failed fill leaves the older pair as it was.
constexpr std::string_view kPopulatorScript = R"(set -eu
destination=/run/tavrin-secrets
wrapper="$destination/.entrypoint.new"
environment="$destination/.environment.new"
rm -f "$wrapper" "$environment"
umask 077
printf '%s' "$1" > "$wrapper"
cat > "$environment"
chmod "$3" "$wrapper" "$environment"
chown "$2:0" "$wrapper" "$environment"
mv -f "$wrapper" "$destination/entrypoint.sh"
mv -f "$environment" "$destination/environment"
chmod 0755 "$destination"
)";

// The loop variables carry a prefix that secret names may not use (kWrapperVariablePrefix), and
// are unset before the command runs, so they neither clobber a secret nor leak into the
// command's environment.
constexpr std::string_view kWrapperScript = R"(#!/bin/sh
[ "$#" -gt 0 ] || exit 64
while IFS= read -r __tavrin_secret_line || [ -n "$__tavrin_secret_line" ]; do
  case "$__tavrin_secret_line" in
    *=*) ;;
    *) exit 65 ;;
  esac
  __tavrin_secret_name=${__tavrin_secret_line%%=*}
  case "$__tavrin_secret_name" in
    ''|[!A-Za-z_]*|*[!A-Za-z0-9_]*) exit 65 ;;
  esac
  export "$__tavrin_secret_name=${__tavrin_secret_line#*=}" || exit 65
done < /run/tavrin-secrets/environment || exit 65
unset __tavrin_secret_line __tavrin_secret_name
exec "$@"
)";

// Has to remain the prefix of each loop variable in kWrapperScript. A secret called
// __tavrin_secret_line, for example, would be overwritten by the next read and unset before the
// command starts.
constexpr std::string_view kWrapperVariablePrefix = "__tavrin_secret_";

// Applies the same character rule as the case patterns in the wrapper: "_1" passes, "1A" does not.
// A name accepted here but refused there would make the application container exit 65 at start.
bool isSecretName(std::string_view name) {
  if (name.empty() || name.size() > 127 || name.starts_with(kWrapperVariablePrefix)) return false;
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isLetter(name.front()) && name.front() != '_') return false;
  for (char c : name) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

bool isSingleLineValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it. A line feed in a value would end its line early and make the rest look
  // like another entry.
  return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos &&
         corvel::isValidUtf8(value);
}

// Checks only the shape, not the reference syntax: 1 to 512 bytes of printable ASCII without
// spaces. The leading "-" is refused because docker run gets the image as a bare argument.
bool isImageReference(std::string_view reference) {
  if (reference.empty() || reference.size() > 512 || reference.front() == '-') return false;
  for (unsigned char c : reference) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

corvel::DomainError populatorFailure() {
  return nsError(RuntimeAgentErrorCode::runtimeLaunchUnavailable,
                 "Tavrin could not install runtime secrets in the owned Docker volume.");
}

}  // namespace

corvel::SecretBytes makeRuntimeSecretsDocument(const RuntimeSecretValues& values) {
  corvel::SecretBytes document;
  for (const auto& [name, value] : values) {  // std::map: ascending by name
    // Both parts are checked before anything of the entry is appended. For A=1 and B="x=y" the
    // result is "A=1\nB=x=y\n"; the wrapper splits at the first "=", so the second one stays in
    // the value. An empty map gives an empty document, for which the wrapper exports nothing.
    if (!isSecretName(name) || !isSingleLineValue(value.view())) {
      document.wipe();
      throw nsError(RuntimeAgentErrorCode::invalidRequest,
                    "Runtime secrets require valid names and single-line UTF-8 values.");
    }
    document.append(name);
    document.append(std::string_view("="));
    document.append(value.bytes());
    document.append(std::string_view("\n"));
  }
  return document;
}

RuntimeSecretsFileOwnership runtimeSecretsFileOwnership(std::string_view imageUser) {
  // Named because the view below points into it and must not outlive it.
  const std::string trimmed = corvel::trimWhiteSpace(imageUser);
  // Empty pieces are dropped: ":1000" names user 1000 as well.
  std::string_view user = trimmed;
  while (user.starts_with(':')) user.remove_prefix(1);
  user = user.substr(0, user.find(':'));
  std::uint16_t uid = 0;
  const auto [end, error] = std::from_chars(user.data(), user.data() + user.size(), uid);
  // The whole piece has to be a number that fits 16 bits. "1000:50" gives owner 1000 with 0400,
  // while "12ab" stops early and "70000" is out of range, so both are treated like a user name.
  if (!user.empty() && error == std::errc() && end == user.data() + user.size()) {
    return {.owner = std::to_string(uid), .mode = "0400"};
  }
  return {.owner = "0", .mode = trimmed.empty() ? "0400" : "0444"};
}

std::string_view runtimeSecretsWrapperScript() { return kWrapperScript; }

DockerRuntimeSecretInput::~DockerRuntimeSecretInput() { zeroize(); }

// Holds the lock for the whole stream, so a concurrent zeroize waits until the last byte is
// written or a write fails. Of 10 bytes, a first write of 4 leaves the next call to start at
// offset 4 with 6 to go. Once the data is wiped its size is zero and nothing is written.
void DockerRuntimeSecretInput::write(int fd) {
  std::lock_guard lock(lock_);
  std::size_t written = 0;
  while (written < data_.size()) {
    const ssize_t put = ::write(fd, data_.data() + written, data_.size() - written);
    if (put <= 0) {
      throw nsError(RuntimeAgentErrorCode::runtimePathUnavailable,
                    "Tavrin could not stream private data to Docker.");
    }
    written += static_cast<std::size_t>(put);
  }
}

// May run more than once: populateRuntimeSecretsVolume calls it after the run and the destructor
// calls it again.
void DockerRuntimeSecretInput::zeroize() {
  std::lock_guard lock(lock_);
  data_.wipe();
}

std::size_t DockerRuntimeSecretInput::sizeForTest() {
  std::lock_guard lock(lock_);
  return data_.size();
}

void createOwnedRuntimeSecretsVolume(const DockerCommandRunner& docker, const std::string& name,
                                     const std::string& workspaceId, const std::string& appId,
                                     const std::string& versionId) {
  // All four are checked before the first Docker command, so a refused identity leaves no volume
  // behind.
  for (const std::string* identity : {&name, &workspaceId, &appId, &versionId}) {
    if (!RuntimeIdentifierPolicy::isSafeIdentifier(*identity)) {
      throw nsError(RuntimeAgentErrorCode::invalidRequest,
                    "Tavrin refused an invalid runtime secrets volume identity.");
    }
  }
  namespace Labels = DockerOwnershipLabels;
  const DockerLabels labels = {
      {std::string(Labels::kOwner), std::string(Labels::kOwnerValue)},
      {std::string(Labels::kWorkspaceId), workspaceId},
      {std::string(Labels::kAppId), appId},
      {std::string(Labels::kVersionId), versionId},
  };
  std::vector<std::string> arguments = {"volume", "create"};
  std::ranges::move(dockerLabelArguments(labels), std::back_inserter(arguments));
  arguments.push_back("--");
  arguments.push_back(name);
  // docker volume create also succeeds when the name already exists, and then keeps the existing
  // labels. Success therefore does not prove ownership; the inspection that follows does.
  docker.runDockerChecked(std::move(arguments), 60s);
  // A vanished volume is the Docker failure error, like any other failed inspection.
  verifyDockerLabels(docker, {"volume", "inspect", "--format", "{{json .Labels}}", "--", name},
                     labels, false, DockerMissingMarkers::kVolume);
}

void populateRuntimeSecretsVolume(const DockerCommandRunner& docker, const std::string& name,
                                  const RuntimeSecretValues& values, std::string_view imageUser,
                                  const std::string& populatorImage) {
  const auto ownership = runtimeSecretsFileOwnership(imageUser);
  // Built before the try block, so an invalid secret reaches the caller as invalidRequest and is
  // not turned into the populator failure.
  DockerRuntimeSecretInput input(makeRuntimeSecretsDocument(values));
  // The destructor wipes the input on every path out of here, the error paths included.
  // Both end up as arguments of docker run: neither may read as an option.
  if (!RuntimeIdentifierPolicy::isSafeIdentifier(name) || !isImageReference(populatorImage)) {
    throw populatorFailure();
  }

  // The arguments after the script are positional: "tavrin-secret-populator" is $0, the wrapper
  // text $1, the owner $2 and the mode $3, so their order must match kPopulatorScript.
  // --interactive keeps standard input open for its cat. With CHOWN as the only capability, the
  // script has to chmod before chown, because root without FOWNER cannot change the mode of a file
  // it has given away.
  std::vector<std::string> arguments = {
      "run",
      "--rm",
      "--interactive",
      "--network",
      "none",
      "--read-only",
      "--tmpfs",
      "/tmp:rw,noexec,nosuid,nodev,size=8m",
      "--user",
      "0:0",
      "--cap-drop",
      "ALL",
      "--cap-add",
      "CHOWN",
      "--security-opt",
      "no-new-privileges",
      "--pids-limit",
      "16",
      "--memory",
      "32m",
      "--memory-swap",
      "32m",
      "--cpus",
      "0.1",
      "--log-driver",
      "none",
      "--mount",
      "type=volume,src=" + name + ",dst=" + std::string(kRuntimeSecretsMountPath),
      "--entrypoint",
      "/bin/sh",
      populatorImage,
      "-c",
      std::string(kPopulatorScript),
      "tavrin-secret-populator",
      std::string(kWrapperScript),
      ownership.owner,
      ownership.mode};
  auto request = docker.dockerRequest(std::move(arguments), 60s, 65536);
  try {
    const auto result = docker.subprocessRunner().runStreamingStandardInput(
        request, [&input](int fd) { input.write(fd); });
    // A non-zero exit status is reported with the same error as a run that could not start or
    // stream.
    if (result.status != 0) throw populatorFailure();
  } catch (const corvel::CorvelError&) {
    input.zeroize();
    throw populatorFailure();  // the populator's own error says nothing the caller can act on
  }
  // Wipes the document as soon as the run is over, without waiting for the end of the scope.
  input.zeroize();
}

}  // namespace tavrin
