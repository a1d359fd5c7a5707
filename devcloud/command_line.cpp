/*
 * Turns the program's arguments into ServeOptions in one pass from left to right, then fills key
 * paths still missing from the build's defaults and checks that the required ones are there. Bad
 * input is reported by throwing UsageError, so a returned ServeOptions has its state directory and
 * all three key paths set.
 */
#include "devcloud/command_line.h"

#include <charconv>
#include <tuple>

#include "devcloud/identifiers.h"

#ifndef CORVEL_DEVCLOUD_DEV_KEYS_DIR
#define CORVEL_DEVCLOUD_DEV_KEYS_DIR ""
#endif
#ifndef CORVEL_DEVCLOUD_TEST_CA_DIR
#define CORVEL_DEVCLOUD_TEST_CA_DIR ""
#endif

namespace corvel::devcloud {

BuildDefaults buildDefaults() {
  return BuildDefaults{CORVEL_DEVCLOUD_DEV_KEYS_DIR, CORVEL_DEVCLOUD_TEST_CA_DIR};
}

std::string usageText() {
  return "usage: corvel-devcloud serve --state-dir DIR [--listen 127.0.0.1:PORT] [--test-hooks]\n"
         "                             [--tunnel-listen 127.0.0.1:PORT]\n"
         "                             [--visitor-listen 127.0.0.1:PORT]\n"
         "                             [--quic-listen 127.0.0.1:PORT]\n"
         "                             [--ca-cert FILE] [--ca-key FILE] [--root-key FILE]\n"
         "                             [--base-domain NAME]\n";
}

namespace {

std::pair<std::string, std::uint16_t> parseListen(const std::string& option,
                                                  const std::string& text) {
  // Splitting at the last colon leaves the colons of an IPv6 address in the host: "[::1]:8443"
  // gives "[::1]" and "8443", and the brackets are then removed to leave "::1".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError(option + " takes ADDRESS:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  std::string port = text.substr(colon + 1);
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The number must use up the whole text, so "80a" and "-1" are refused, and so is 70000. The
  // range check is what makes the narrowing cast below lossless. Port 0 is accepted.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() ||
      number > 65535) {
    throw UsageError(option + " has no valid port: " + text);
  }
  return {host, static_cast<std::uint16_t>(number)};
}

}  // namespace

ServeOptions parseCommandLine(const std::vector<std::string>& arguments,
                              const BuildDefaults& defaults) {
  if (arguments.empty() || arguments.front() != "serve") {
    throw UsageError("the only command is \"serve\"");
  }
  ServeOptions options;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    // Moves i on to the value it returns, so the loop does not read that value as an option. Call
    // it once per option. The next argument is taken as it is, even if it starts with dashes.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value");
      return arguments[++i];
    };
    if (option == "--state-dir") {
      options.stateDirectory = value();
    } else if (option == "--listen") {
      std::tie(options.listenAddress, options.port) = parseListen(option, value());
    } else if (option == "--tunnel-listen") {
      std::tie(options.tunnelAddress, options.tunnelPort) = parseListen(option, value());
    } else if (option == "--visitor-listen") {
      std::tie(options.visitorAddress, options.visitorPort) = parseListen(option, value());
    } else if (option == "--quic-listen") {
      std::tie(options.quicAddress, options.quicPort) = parseListen(option, value());
    } else if (option == "--test-hooks") {
      options.testHooks = true;
    } else if (option == "--ca-cert") {
      options.caCertificate = value();
    } else if (option == "--ca-key") {
      options.caKey = value();
    } else if (option == "--root-key") {
      options.rootKey = value();
    } else if (option == "--base-domain") {
      options.baseDomain = value();
      if (!isCanonicalHostname(options.baseDomain)) {
        throw UsageError("--base-domain must be a lower-case host name");
      }
    } else {
      throw UsageError("unknown option " + option);
    }
  }
  // An option given twice keeps its last value, and an empty value counts as not given.
  if (options.stateDirectory.empty()) throw UsageError("--state-dir is required");
  // Defaults are applied only after the whole line has been read, so an explicit path wins
  // wherever it stands.
  if (options.caCertificate.empty() && !defaults.testCaDirectory.empty()) {
    options.caCertificate = defaults.testCaDirectory / "test-ca.pem";
  }
  if (options.caKey.empty() && !defaults.testCaDirectory.empty()) {
    options.caKey = defaults.testCaDirectory / "test-ca-key.pem";
  }
  if (options.rootKey.empty() && !defaults.devKeysDirectory.empty()) {
    options.rootKey = defaults.devKeysDirectory / "root-key.pem";
  }
  if (options.caCertificate.empty() || options.caKey.empty()) {
    throw UsageError("this build has no test certificate authority: give --ca-cert and --ca-key");
  }
  if (options.rootKey.empty()) {
    throw UsageError("this build has no development root key: give --root-key");
  }
  return options;
}

}  // namespace corvel::devcloud
