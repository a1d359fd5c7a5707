// tavrin-prepare-local: prepares this computer for the local default the way the desktop
// application prepares it, for as long as there is no desktop program. It signs in to the
// backend (devcloud) with the computer's local account, enrols the agent's device, activates its
// hosting profile, enables the command-line tool and hands the agent its authorisation, and links
// the tool into ~/.local/bin. Every step that is already done is left as it is, so running it
// again changes nothing.
//
//   tavrin-prepare-local --backend https://127.0.0.1:PORT --tool <bundle>/Contents/Helpers/tavrin
//                        [--email ADDRESS] [--device-name NAME]
//
// It talks to the agent's desktop service, so it must stand at the desktop's path in a bundle
// signed with the build's key (the local build signs one for it; never the product's bundle).
// Exit status: 0 prepared; 3 the agent must be restarted to load the activated profile, then
// this is run again; 2 usage; 1 any other failure, said on standard error.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"
#include "prepare/desktop_calls.h"
#include "prepare/local_account.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/error.h"
#include "shared/foundation/url.h"

namespace tavrin::prepare {
namespace {

constexpr int kExitPrepared = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRestartAgent = 3;

struct Options {
  std::string backend;
  std::string tool;
  std::string email = "owner@devcloud.test";
  std::string deviceName;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string usage() {
  return "usage: tavrin-prepare-local --backend https://127.0.0.1:PORT --tool PATH "
         "[--email ADDRESS] [--device-name NAME]\n";
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "This computer";
  // The backend takes device names of up to 128 bytes.
  return std::string(name).substr(0, 64);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int index = 1; index < argc; ++index) {
    const std::string option = argv[index];
    if (index + 1 >= argc) throw UsageError(option + " needs a value");
    const std::string value = argv[++index];
    if (option == "--backend") {
      options.backend = value;
    } else if (option == "--tool") {
      options.tool = value;
    } else if (option == "--email") {
      options.email = value;
    } else if (option == "--device-name") {
      options.deviceName = value;
    } else {
      throw UsageError("unknown option " + option);
    }
  }
  if (options.backend.empty()) throw UsageError("--backend is required");
  if (options.tool.empty()) throw UsageError("--tool is required");
  while (options.backend.ends_with('/')) options.backend.pop_back();
  const auto url = corvel::parseUrl(options.backend);
  if (!url || url->scheme != "https" || url->host.empty() || url->query || url->fragment ||
      url->user || !(url->path.empty() || url->path == "/")) {
    throw UsageError("--backend must be the backend's https origin, such as https://127.0.0.1:8440");
  }
  if (options.deviceName.empty()) options.deviceName = hostName();
  return options;
}

void say(const std::string& line) { std::cout << "prepare: " << line << std::endl; }

// The agent's answer to one step, or the step's failure in words.
Json step(DesktopCalls& agent, const std::string& what, std::string_view selector,
          const Json& payload = Json::object()) {
  try {
    return agent.call(selector, payload);
  } catch (const corvel::DomainError& error) {
    throw PreparationError(what + ": " + error.what() + " (" + error.domain() + " " +
                           std::to_string(error.code()) + ")");
  }
}

int prepare(const Options& options) {
  DesktopCalls agent;
  const std::string apiBase = options.backend + "/api/v1/";
  corvel::keychain::FileKeychain keychain(
      corvel::keychain::userKeychainDirectory(corvel::keychain::kDesktopKeychainNamespace));
  LocalAccount account(apiBase, options.email, keychain);
  std::optional<SignedInAccount> signedIn;
  const auto session = [&]() -> const SignedInAccount& {
    if (!signedIn) signedIn = account.signIn();
    return *signedIn;
  };

  const Json runtime = step(agent, "asking the agent for its runtime", "runtimeStatus:withReply:");
  const Json prepared = step(agent, "preparing the agent's runtime", "prepareRuntime:withReply:",
                             {{"release_channel", "stable"}, {"allow_download", false}});
  if (prepared.value("lifecycle", "") != "ready") {
    throw PreparationError("the agent's runtime is not ready: " +
                           prepared.value("last_error_message", prepared.value("lifecycle", "?")));
  }

  // The device: enrolled once, at this backend, for the local account.
  Json device = step(agent, "reading the device session", "runtimeDeviceSessionStatus:withReply:");
  if (!device.value("enrolled", false)) {
    const SignedInAccount& owner = session();
    const corvel::SecretString token = account.enrollmentToken(owner, options.deviceName);
    step(agent, "enrolling this computer", "enrollRuntimeDevice:withReply:",
         {{"backend_base_url", apiBase},
          {"enrollment_token", std::string(token.reveal())},
          {"device_name", options.deviceName},
          {"expected_owner_user_id", owner.userId}});
    device = step(agent, "reading the device session", "runtimeDeviceSessionStatus:withReply:");
    if (!device.value("enrolled", false)) {
      throw PreparationError("the agent accepted the enrolment but reports no device session");
    }
    say("enrolled this computer as \"" + options.deviceName + "\"");
  }
  const std::string deviceId = device.value("device_id", "");
  const std::string orgId = device.value("org_id", "");
  const std::string ownerId = device.value("owner_user_id", "");
  if (deviceId.empty() || orgId.empty() || ownerId.empty()) {
    throw PreparationError("the agent's device session names no device, workspace or owner");
  }

  // The hosting profile of that identity, active in this agent process.
  const Json identity{{"owner_user_id", ownerId},
                      {"workspace_id", orgId},
                      {"verified_device_id", deviceId}};
  Json profile = step(agent, "reading the hosting profile", "runtimeHostingProfileStatus:withReply:",
                      identity);
  if (profile.value("reload_agent_required", false)) {
    say("the agent must be restarted to load this computer's hosting profile");
    return kExitRestartAgent;
  }
  profile = step(agent, "activating the hosting profile", "activateRuntimeHostingProfile:withReply:",
                 identity);
  profile = step(agent, "reading the hosting profile", "runtimeHostingProfileStatus:withReply:",
                 identity);
  if (profile.value("reload_agent_required", false)) {
    say("activated the hosting profile; the agent must be restarted to load it");
    return kExitRestartAgent;
  }

  const Json capabilities = step(agent, "reading the deployment capabilities",
                                 "runtimeDeploymentCapabilities:withReply:");
  if (!capabilities.value("available", false) ||
      !capabilities.value("runtime_plan_deployment_available", false)) {
    std::string blockers;
    for (const Json& blocker : capabilities.value("blockers", Json::array())) {
      blockers += (blockers.empty() ? "" : ", ") +
                  (blocker.is_string() ? blocker.get<std::string>() : blocker.dump());
    }
    throw PreparationError("the agent cannot deploy on this computer" +
                           (blockers.empty() ? std::string() : ": " + blockers));
  }

  // The command-line tool: enabled for this device and its authorisation held by the agent.
  const Json cli = step(agent, "reading the command-line access",
                        "runtimeCLIAuthorizationStatus:withReply:");
  if (!cli.value("enabled", false) || cli.value("locked", true) ||
      cli.value("device_id", "") != deviceId) {
    const SignedInAccount& owner = session();
    if (owner.userId != ownerId || owner.orgId != orgId) {
      throw PreparationError("this computer is enrolled for another account than " +
                             options.email);
    }
    const CLIEnablement enabled = account.enableCLI(owner, deviceId);
    const std::string credentialDigest = corvel::sha256Digest(enabled.credential.reveal());
    Json installed;
    try {
      installed = agent.callWithSecret("installRuntimeCLIAuthorization:credential:withReply:",
                           {{"authorization_id", enabled.authorizationId},
                            {"backend_base_url", apiBase},
                            {"org_id", orgId},
                            {"user_id", ownerId},
                            {"device_id", deviceId},
                            {"credential_bytes", enabled.credential.size()},
                            {"credential_sha256", credentialDigest}},
                           enabled.credential);
    } catch (const corvel::DomainError& error) {
      throw PreparationError(std::string("handing the agent the command-line authorisation: ") +
                             error.what());
    }
    if (!installed.value("enabled", false) || installed.value("locked", true)) {
      throw PreparationError("the agent took the command-line authorisation but reports it "
                             "disabled or locked");
    }
    say("enabled the command-line tool");
  }

  // The tool of the agent's bundle, linked where the user's shell finds it.
  const Json executable{{"executable_path", options.tool}};
  Json link = step(agent, "reading the command-line tool's link",
                   "runtimeCLIExecutableStatus:withReply:", executable);
  if (!link.value("installed", false)) {
    link = step(agent, "linking the command-line tool", "installRuntimeCLIExecutable:withReply:",
                executable);
    say("linked " + link.value("destination_path", std::string("the tool")) + " -> " +
        link.value("executable_path", options.tool));
  }
  say("this computer is prepared: device " + deviceId + " of workspace " + orgId + ", runtime " +
      runtime.value("backend", std::string("?")));
  return kExitPrepared;
}

}  // namespace
}  // namespace tavrin::prepare

int main(int argc, char** argv) {
  using namespace tavrin::prepare;
  try {
    return prepare(parse(argc, argv));
  } catch (const UsageError& error) {
    std::cerr << "tavrin-prepare-local: " << error.what() << "\n" << usage();
    return kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "tavrin-prepare-local: " << error.what() << std::endl;
    return kExitFailed;
  }
}
