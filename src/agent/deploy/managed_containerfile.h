// The container files the agent writes for managed builds. Each is a pure function of the plan's
// inputs, so one project always yields the same bytes and the same digest. Build secrets reach a
// command only as environment variables of its own shell, read from BuildKit secret mounts; their
// values never appear in the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/deploy/managed_build_catalog.h"
#include "agent/deploy/managed_detection.h"
#include "shared/plan/platform_digests.h"

namespace tavrin {

// The pinned images of the non-Node families.
inline constexpr std::string_view kRustBuildImage =
    "docker.io/library/"
    "rust@sha256:af306cfa71d987911a781c37b59d7d67d934f49684058f96cf72079c3626bfe0";
inline constexpr std::string_view kRustRuntimeImage =
    "docker.io/library/debian@sha256:"
    "7b140f374b289a7c2befc338f42ebe6441b7ea838a042bbd5acbfca6ec875818";
inline constexpr std::string_view kPythonImage =
    "docker.io/library/python@sha256:"
    "6771159cd4fa5d9bba1258caf0b82e6b73458c694d178ad97c5e925c2d0e1a91";

/// The corepack release that installs pnpm and Yarn in Node images.
inline constexpr std::string_view kCorepackVersion = "0.35.0";

/// One RUN line; with secrets, their mounts and an exporting shell around `command`.
std::string protectedRun(std::string_view command,
                         const std::vector<std::string>& buildSecretNames);

/// "CMD " and the command as a compact JSON array with "/" unescaped; "start_command_invalid"
/// when it cannot be encoded.
std::string startLine(const std::vector<std::string>& command);

/// The name npm gives the platform's architecture ("x64" for amd64, "arm64").
std::string_view npmArchitecture(const corvel::RuntimePlatformV1& platform);

struct NodeContainerfileInputs {
  ManagedFramework framework = ManagedFramework::genericNode;
  ManagedPackageManager packageManager = ManagedPackageManager::npm;
  std::string packageManagerVersion;
  bool usesFrozenLockfile = false;
  ManagedBuildBaseImage base;
  std::string catalogDigest;
  std::map<std::string, std::string> scripts;
  std::vector<std::string> buildSecretNames;  // canonical: sorted, distinct
  std::uint16_t internalPort = 0;
  corvel::RuntimePlatformV1 platform;
};

/// The Node family's file. Throws ManagedFrameworkAdapterFailure: "adapter_internal_error" for a
/// framework outside the Node family, "build_script_required" for a framework that needs a build
/// script and has none.
std::vector<std::uint8_t> generateContainerfile(const NodeContainerfileInputs& inputs);

struct RustContainerfileInputs {
  /// The service's own start command; the whole release directory then goes to /app/bin.
  std::optional<std::vector<std::string>> declaredStartCommand;
  /// The one binary discovery found; used when no command is declared.
  std::optional<std::string> binary;
  std::uint16_t internalPort = 0;
  std::vector<std::string> buildSecretNames;
};

/// Throws "start_command_invalid" as `startLine`, and "adapter_internal_error" without a command
/// or a binary.
std::vector<std::uint8_t> rustContainerfile(const RustContainerfileInputs& inputs);

struct FastAPIContainerfileInputs {
  std::vector<std::string> startCommand;
  std::string requirementsFile;  // "requirements.lock" or "requirements.txt"
  std::uint16_t internalPort = 0;
  std::vector<std::string> buildSecretNames;
};

std::vector<std::uint8_t> fastapiContainerfile(const FastAPIContainerfileInputs& inputs);

}  // namespace tavrin
