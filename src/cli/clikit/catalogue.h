// What the tool knows about itself: its top-level command words and the completion scripts made
// from them, the commands it advertises for a token's scopes, its version record, the doctor
// verdict, and the digest the commands derive keys and names from. Nothing here talks to the
// agent or the backend.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/json.h"

namespace tavrin::TavrinCLI {

using corvel::Json;

/// The 21 top-level command words, in the order the shells offer them.
std::span<const std::string_view> completionWords();

/// The envelope "completion" with the script of the shell named by the one word given.
Json completionCommand(std::span<const std::string> words);

/// The catalogue's command names that the scopes (and the managed addresses) open, in
/// catalogue order.
std::vector<std::string> advertisedCommands(const std::set<std::string, std::less<>>& scopes,
                                            bool addressesAvailable);

/// "version", "build", "xpc_protocol", "manifest_version", "runtime_plan", "architecture".
Json versionDictionary();

/// The envelope "doctor" when runtime and deployment are "ready"; else "runtime_not_ready"
/// carrying the whole report as its data.
Json doctorReport(const Json& status);

/// 64 lower-case hex digits of SHA-256 over the text's UTF-8 bytes.
std::string digest(std::string_view text);

/// The build's own architecture in the container engine's words ("amd64", "arm64").
std::string_view buildArchitecture();

}  // namespace tavrin::TavrinCLI
