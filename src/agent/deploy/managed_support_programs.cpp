/*
 * Turns embedded program text into virtual files for a build context. The accessors view the
 * compiled-in bytes directly, while the file accessors copy them once into a function-local static
 * and then return the same object, so the references stay valid for the rest of the process.
 */
#include "agent/deploy/managed_support_programs.h"

#include <string>

#include "agent/deploy/managed_support_programs_embedded.h"

namespace tavrin {
namespace {

// Copies both path and bytes, so the result owns its data.
SecureBuildContextVirtualFile virtualFile(std::string_view path, std::string_view bytes) {
  return {.path = std::string(path), .data = std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

}  // namespace

std::string_view ManagedStaticServer::program() { return embedded::kStaticServerMjs; }

const SecureBuildContextVirtualFile& ManagedStaticServer::file() {
  static const SecureBuildContextVirtualFile file = virtualFile(path, program());
  return file;
}

std::string_view ManagedNPMPlatformDependencies::script() { return embedded::kNpmPlatformCjs; }

const SecureBuildContextVirtualFile& ManagedNPMPlatformDependencies::file() {
  static const SecureBuildContextVirtualFile file = virtualFile(path, script());
  return file;
}

std::string_view ManagedVinextAdapter::prepare() { return embedded::kVinextPrepareMjs; }
std::string_view ManagedVinextAdapter::config() { return embedded::kVinextConfigMjs; }
std::string_view ManagedVinextAdapter::start() { return embedded::kVinextStartMjs; }

const std::vector<SecureBuildContextVirtualFile>& ManagedVinextAdapter::files() {
  // The order is part of the contract: prepare, config, start.
  static const std::vector<SecureBuildContextVirtualFile> files = {
      virtualFile(preparePath, prepare()),
      virtualFile(configPath, config()),
      virtualFile(startPath, start()),
  };
  return files;
}

}  // namespace tavrin
