// The programs managed builds add to a build context, compiled into the agent byte for byte
// from support/: the static site server, the npm platform-dependency recovery and the three
// Vinext adapter files. Their digests appear in generated container files, so they are fixed
// per agent build.
#pragma once

#include <string_view>
#include <vector>

#include "agent/host/build_context_records.h"

namespace tavrin {

namespace ManagedStaticServer {
inline constexpr std::string_view path = ".tavrin-static-server.mjs";
std::string_view program();
/// Created once per process on first use.
const SecureBuildContextVirtualFile& file();
}  // namespace ManagedStaticServer

namespace ManagedNPMPlatformDependencies {
inline constexpr std::string_view path = ".tavrin-npm-platform.cjs";
std::string_view script();
const SecureBuildContextVirtualFile& file();
}  // namespace ManagedNPMPlatformDependencies

namespace ManagedVinextAdapter {
inline constexpr std::string_view preparePath = ".tavrin-vinext-prepare.mjs";
inline constexpr std::string_view configPath = ".tavrin-vinext-config.mjs";
inline constexpr std::string_view startPath = ".tavrin-vinext-start.mjs";
std::string_view prepare();
std::string_view config();
std::string_view start();
/// prepare, config, start.
const std::vector<SecureBuildContextVirtualFile>& files();
}  // namespace ManagedVinextAdapter

}  // namespace tavrin
