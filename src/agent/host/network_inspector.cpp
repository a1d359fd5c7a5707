/*
 * Takes a snapshot of the IPv4 ranges already in use on a host: the subnets of Docker's networks
 * and the destinations of the host's routes. It lists the network ids, inspects them in one
 * command, and reads the routing table last, because the bridge device names found during
 * inspection decide which routes are Docker's own and are left out. A tool failure, truncated
 * output or an unreadable entry ends the snapshot with one error type, since a range that went
 * unnoticed could later be handed out twice. The one tolerated failure is a network that vanished
 * between listing and inspection. The CIDR parsing and arithmetic used here also serve callers who
 * choose and compare subnets.
 */
#include "agent/host/network_inspector.h"

#include <pwd.h>
#include <spdlog/fmt/fmt.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "agent/host/identifier_policy.h"
#include "agent/host/subprocess_runner.h"
#include "platform/log/log.h"
#include "shared/foundation/encoding.h"

namespace tavrin {
namespace {

using Network = RuntimeDockerNetworkEnvironmentSnapshot::Network;
using StringMap = std::map<std::string, std::string, std::less<>>;

// The default bridge's device; its subnet is also the "bridge" network's, read from Docker.
constexpr std::string_view kDefaultBridgeDevice = "docker0";
constexpr std::string_view kBridgeNameOption = "com.docker.network.bridge.name";
constexpr std::size_t kBridgeIdCharacters = 12;  // Docker names a bridge "br-" + 12 of its id
constexpr std::string_view kToolPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// Present on every Debian system, unlike the named locales.
constexpr std::string_view kToolLocale = "C.UTF-8";

std::shared_ptr<spdlog::logger> inspectorLog() {
  return corvel::log::logger("com.fennbrook.corvel.runtime-agent", "network-inspector");
}

// The reason goes to the log only; the caller gets the fixed message of the thrown error. Because
// this never returns, code after a check may use the checked value directly.
[[noreturn]] void inspectionFailed(std::string_view why) {
  inspectorLog()->warn("network inspection failed: {}", why);
  throw RuntimeDockerNetworkSubnetAllocatorError::environmentInspectionFailed();
}

// A non-empty run of ASCII digits whose value is at most `maximum`.
std::optional<std::uint32_t> parseDecimal(std::string_view text, std::uint32_t maximum) {
  // Leading zeros are accepted ("010" is 10), while signs and spaces are refused.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // With a maximum of 255, "256" passes as 2 and 25 and stops at 256. The value is at most the
    // maximum before each step, so the multiplication stays in range for the small limits used
    // here.
    if (value > maximum) return std::nullopt;  // also keeps long inputs from overflowing
  }
  return value;
}

// Gives at least one piece, so "" yields one empty piece and "10..1" yields "10", "" and "1".
// Strict parsers rely on the empty pieces to refuse such text. The views point into the caller's
// text and must not outlive it.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (auto piece : splitKeepingEmpty(text, separator)) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

std::uint32_t addressFromOctets(const std::vector<std::uint32_t>& octets) {
  return (octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3];
}

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. 24 gives
// 0xFFFFFF00 and 26 gives 0xFFFFFFC0. Lengths above 32 must not get here.
std::uint32_t maskFor(std::uint8_t prefixLength) {
  return prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
}

// Non-empty lines of valid UTF-8 text, split at every line break Unicode knows (LF, VT, FF, CR,
// NEL, LS, PS).
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t index = 0;
  // Ends the current line and skips the separator. The test drops empty lines, so the LF of a CR
  // LF pair finds start equal to index and adds nothing.
  auto cut = [&](std::size_t separatorLength) {
    if (index > start) lines.push_back(text.substr(start, index - start));
    index += separatorLength;
    start = index;
  };
  while (index < text.size()) {
    // Looking at single bytes works because in valid UTF-8 the values 0x0A to 0x0D are whole
    // characters, and 0xC2 and 0xE2 only begin one. Callers check the encoding first for text
    // whose lines they act on.
    auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x0A && byte <= 0x0D) {
      cut(1);
    } else if (byte == 0xC2 && index + 1 < text.size() &&
               static_cast<unsigned char>(text[index + 1]) == 0x85) {
      cut(2);
    } else if (byte == 0xE2 && index + 2 < text.size() &&
               static_cast<unsigned char>(text[index + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[index + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[index + 2]) == 0xA9)) {
      cut(3);
    } else {
      ++index;
    }
  }
  // Adds the last line when the text does not end in a line break.
  cut(0);
  return lines;
}

bool isDefaultRoute(std::string_view field) {
  return field == "default" || field == "0/0" || field == "0.0.0.0/0";
}

// Truncated output counts as failure even with status 0, since the part cut off could hold a
// network or a route.
bool failed(const SubprocessResult& result) { return result.status != 0 || result.outputTruncated; }

// The view borrows the bytes, so the result that owns them has to stay alive while it is used.
std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string homeDirectory() {
  // getpwuid_r stores the strings of the entry in this buffer, so pw_dir is valid only while the
  // buffer lives. Returning it builds a std::string before that ends.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0, but with found left null, hence both tests. If the lookup
  // fails or the directory is not absolute, HOME is tried next, then "/".
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? home : "/";
}

// An equals sign would move the border between name and value in a NAME=value entry, and a NUL
// would end the entry early.
bool isEnvironmentName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// --- Docker's JSON -------------------------------------------------------------------------

std::optional<StringMap> optionalStringMap(const corvel::Json& object, std::string_view key) {
  corvel::requireObject(object);
  auto it = object.find(key);
  // A key that is absent or null reads as no map, whereas a wrong type throws.
  // decodeNetworkInspection turns that exception into a failed inspection.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw corvel::JsonDecodeError(std::string(key), "expected an object");
  StringMap map;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) throw corvel::JsonDecodeError(std::string(key), "expected strings");
    map.emplace(name, value.get<std::string>());
  }
  return map;
}

const corvel::Json* optionalValue(const corvel::Json& object, std::string_view key) {
  corvel::requireObject(object);
  auto it = object.find(key);
  // The pointer refers into the given object and is valid only as long as the parsed document is.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool absentOrEmpty(const std::optional<StringMap>& map) { return !map || map->empty(); }
bool absentOrEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// One entry of "docker network inspect": the keys the allocator judges, plus the id and the
// network options that name the entry's bridge device on this host.
Network decodeNetwork(const corvel::Json& record, std::set<std::string, std::less<>>& bridges) {
  Network network;
  network.name = corvel::requireField<std::string>(record, "Name");
  // An id of "0123456789abcdef..." gives the device "br-0123456789ab", whose 15 characters are the
  // longest interface name Linux allows. The length check keeps a short id from producing a
  // partial name.
  if (auto id = corvel::optionalField<std::string>(record, "Id");
      id && id->size() >= kBridgeIdCharacters) {
    bridges.insert("br-" + id->substr(0, kBridgeIdCharacters));
  }
  if (auto options = optionalStringMap(record, "Options")) {
    auto it = options->find(kBridgeNameOption);
    // An explicit device name is added beside the derived one, so a route over either is
    // recognized as Docker's.
    if (it != options->end() && !it->second.empty()) bridges.insert(it->second);
  }

  const auto* ipam = optionalValue(record, "IPAM");
  if (!ipam) throw corvel::JsonDecodeError("IPAM", "is required");
  auto driver = corvel::requireField<std::string>(*ipam, "Driver");
  // This is the starting value. Each IPv4 entry below can only turn it to false, and a network
  // without any configuration keeps it as it is.
  network.hasSimpleDefaultIPAM =
      driver == "default" && absentOrEmpty(optionalStringMap(*ipam, "Options"));
  const auto* configurations = optionalValue(*ipam, "Config");
  if (!configurations) return network;
  if (!configurations->is_array()) throw corvel::JsonDecodeError("Config", "expected an array");
  for (const auto& entry : *configurations) {
    auto subnet = corvel::optionalField<std::string>(entry, "Subnet");
    auto ipRange = corvel::optionalField<std::string>(entry, "IPRange");
    auto gateway = corvel::optionalField<std::string>(entry, "Gateway");
    auto auxiliary = optionalStringMap(entry, "AuxiliaryAddresses");
    // An entry without a subnet, or with one like "fd00::/64" that has no dot, is only counted. It
    // leaves the simple flag alone.
    if (!subnet || subnet->find('.') == std::string::npos) {
      ++network.nonIPv4IPAMConfigurationCount;
      continue;
    }
    auto block = RuntimeIPv4CIDR::parse(*subnet);
    // Skipping the entry instead would hide a subnet in use, so a single unreadable one fails the
    // whole inspection.
    if (!block) inspectionFailed("Docker reported an IPv4 subnet that is not an aligned block");
    network.ipv4Subnets.push_back(block->description());
    auto gatewayAddress =
        gateway ? RuntimeIPv4CIDR::parseAddress(*gateway) : std::optional<std::uint32_t>();
    network.hasSimpleDefaultIPAM = network.hasSimpleDefaultIPAM && absentOrEmpty(ipRange) &&
                                   absentOrEmpty(auxiliary) && gatewayAddress &&
                                   block->contains(*gatewayAddress);
  }
  return network;
}

}  // namespace

// --- RuntimeIPv4CIDR -----------------------------------------------------------------------

std::optional<std::uint32_t> RuntimeIPv4CIDR::parseAddress(std::string_view text) {
  // Strict form: four pieces, none empty. "10.0.0." splits into four pieces too, but parseDecimal
  // refuses the empty last one.
  auto pieces = splitKeepingEmpty(text, '.');
  if (pieces.size() != 4) return std::nullopt;
  std::vector<std::uint32_t> octets;
  for (auto piece : pieces) {
    auto octet = parseDecimal(piece, 255);
    if (!octet) return std::nullopt;
    octets.push_back(*octet);
  }
  return addressFromOctets(octets);
}

std::optional<RuntimeIPv4CIDR> RuntimeIPv4CIDR::parse(std::string_view text) {
  auto pieces = splitKeepingEmpty(text, '/');
  if (pieces.size() != 2) return std::nullopt;
  auto address = parseAddress(pieces[0]);
  auto prefix = parseDecimal(pieces[1], 32);
  if (!address || !prefix) return std::nullopt;
  RuntimeIPv4CIDR block{*address, static_cast<std::uint8_t>(*prefix)};
  if ((block.networkAddress & block.hostMask()) != 0) return std::nullopt;
  return block;
}

std::optional<RuntimeIPv4CIDR> RuntimeIPv4CIDR::routeDestination(std::string_view field) {
  // The empty result stands both for a default route and for unreadable text, so a caller that
  // treats those differently must test isDefaultRoute first.
  if (isDefaultRoute(field)) return std::nullopt;
  std::string_view addressPart = field;
  std::optional<std::uint32_t> prefix;
  if (field.find('/') != std::string_view::npos) {
    auto pieces = splitKeepingEmpty(field, '/');
    if (pieces.size() != 2) return std::nullopt;
    prefix = parseDecimal(pieces[1], 32);
    if (!prefix) return std::nullopt;
    addressPart = pieces[0];
  }
  // Routing tables may abbreviate a network to its leading octets ("10.211.55/24", "127").
  auto pieces = splitDroppingEmpty(addressPart, '.');
  if (pieces.empty() || pieces.size() > 4) return std::nullopt;
  std::vector<std::uint32_t> octets;
  for (auto piece : pieces) {
    auto octet = parseDecimal(piece, 255);
    if (!octet) return std::nullopt;
    octets.push_back(*octet);
  }
  if (!prefix) prefix = static_cast<std::uint32_t>(8 * octets.size());
  octets.resize(4, 0);
  auto length = static_cast<std::uint8_t>(*prefix);
  return RuntimeIPv4CIDR{addressFromOctets(octets) & maskFor(length), length};
}

// Writes the form that parse reads, always with four octets and a prefix, so equal blocks give
// equal text.
std::string RuntimeIPv4CIDR::description() const {
  return std::to_string(networkAddress >> 24) + "." +
         std::to_string((networkAddress >> 16) & 0xFF) + "." +
         std::to_string((networkAddress >> 8) & 0xFF) + "." +
         std::to_string(networkAddress & 0xFF) + "/" + std::to_string(prefixLength);
}

// The bits that vary inside the block: a /26 gives 63.
std::uint32_t RuntimeIPv4CIDR::hostMask() const { return ~maskFor(prefixLength); }

std::uint32_t RuntimeIPv4CIDR::usableAddressCount() const {
  // Blocks of one or two addresses have nothing left once the network and broadcast addresses are
  // taken off, and for a /32 the subtraction would go below zero.
  if (prefixLength >= 31) return 0;
  // A /29 has 8 - 2 = 6. The 64-bit step is for a /0, whose 2^32 addresses do not fit in 32 bits
  // before the 2 is subtracted.
  return static_cast<std::uint32_t>((std::uint64_t{1} << (32 - prefixLength)) - 2);
}

bool RuntimeIPv4CIDR::overlaps(const RuntimeIPv4CIDR& other) const {
  return networkAddress <= other.lastAddress() && other.networkAddress <= lastAddress();
}

// --- purposes and errors -------------------------------------------------------------------

std::uint8_t subnetPrefixLength(RuntimeDockerNetworkSubnetPurpose purpose) {
  // Through minimumUsableAddresses these lengths also set the address counts: /24 gives 254, /26
  // gives 62, /27 gives 30 and /29 gives 6.
  switch (purpose) {
    case RuntimeDockerNetworkSubnetPurpose::application:
      return 26;
    case RuntimeDockerNetworkSubnetPurpose::edge:
      return 27;
    case RuntimeDockerNetworkSubnetPurpose::managedDatabase:
      return 24;
    case RuntimeDockerNetworkSubnetPurpose::temporaryDatabaseConnection:
    case RuntimeDockerNetworkSubnetPurpose::databaseStudio:
      return 29;
  }
  return 32;  // unreachable for a valid enumerator
}

std::uint32_t minimumUsableAddresses(RuntimeDockerNetworkSubnetPurpose purpose) {
  // Only the prefix length enters the count, so the address 0 is a mere filler.
  return RuntimeIPv4CIDR{0, subnetPrefixLength(purpose)}.usableAddressCount();
}

namespace {
// These texts become the error's message, so the details of a failed inspection are found in the
// log and not here.
std::string allocatorErrorMessage(RuntimeDockerNetworkSubnetAllocatorError::Case errorCase) {
  using Case = RuntimeDockerNetworkSubnetAllocatorError::Case;
  switch (errorCase) {
    case Case::invalidNetworkIdentity:
      return "Tavrin refused an invalid Docker network identity.";
    case Case::environmentInspectionFailed:
      return "Tavrin could not safely inspect Docker and host network routes.";
    case Case::noAvailableSubnet:
      return "Tavrin could not find a collision-free private Docker subnet.";
    case Case::reservationDrift:
      return "A Tavrin Docker network no longer matches its reserved subnet.";
    case Case::networkMissing:
      return "The reserved Tavrin Docker network is not present.";
  }
  return {};
}
}  // namespace

// The message is built from the parameter because the base class is initialized before case_ has a
// value.
RuntimeDockerNetworkSubnetAllocatorError::RuntimeDockerNetworkSubnetAllocatorError(Case errorCase)
    : CorvelError(allocatorErrorMessage(errorCase)), case_(errorCase) {}

// --- the inspector -------------------------------------------------------------------------

DockerRuntimeNetworkEnvironmentInspector::DockerRuntimeNetworkEnvironmentInspector(
    DockerClientSettings docker, const SubprocessRunning& runner, std::string routeToolPath)
    : docker_(std::move(docker)), runner_(runner), routeToolPath_(std::move(routeToolPath)) {
  // The checks read the members, since the parameters have already been moved from.
  if (!docker_.executablePath.starts_with('/') || !routeToolPath_.starts_with('/')) {
    inspectionFailed("a tool path is not absolute");
  }
  for (const auto& [name, value] : docker_.environment) {
    if (!isEnvironmentName(name) || value.find('\0') != std::string::npos) {
      inspectionFailed("the Docker client settings hold a malformed environment entry");
    }
  }
}

SubprocessResult DockerRuntimeNetworkEnvironmentInspector::run(
    const std::string& executable, std::vector<std::string> arguments, bool forDocker,
    std::int64_t maximumCapturedBytes) const {
  std::map<std::string, std::string> environment = {
      {"HOME", homeDirectory()},
      {"PATH", std::string(kToolPath)},
      {"LANG", std::string(kToolLocale)},
      {"LC_ALL", std::string(kToolLocale)},
  };
  if (forDocker) {
    // Docker's settings come last and so replace a default of the same name, for instance HOME.
    // The route tool runs with the defaults alone.
    for (const auto& [name, value] : docker_.environment) environment[name] = value;
  }
  SubprocessRequest request;
  request.executable = executable;
  request.arguments = std::move(arguments);
  request.environment = std::move(environment);
  request.timeout = kToolTimeout;
  request.maximumCapturedBytes = maximumCapturedBytes;
  return runner_.run(request);
}

namespace {

// True when an inspection failed only because networks it asked for were gone.
bool onlyVanishedNetworks(const SubprocessResult& inspection,
                          const std::vector<std::string>& arguments) {
  constexpr std::string_view kPrefix = "Error: No such network: ";
  // Truncated output is refused because the part cut off could name a different problem.
  if (inspection.status != 1 || inspection.outputTruncated) return false;
  const auto lines = nonEmptyLines(textOf(inspection.standardError));
  // all_of is true for an empty list, so without this test a status of 1 with no message would
  // pass as vanished networks.
  if (lines.empty()) return false;
  return std::ranges::all_of(lines, [&](std::string_view line) {
    if (!line.starts_with(kPrefix)) return false;
    line.remove_prefix(kPrefix.size());
    // The name must be one that was asked for. One line that does not fit makes the whole failure
    // a real one.
    return std::ranges::find(arguments, line) != arguments.end();
  });
}

}  // namespace

RuntimeDockerNetworkEnvironmentSnapshot DockerRuntimeNetworkEnvironmentInspector::snapshot() const {
  // Attempts count from 1, which is what the comparison with kSnapshotAttempts expects.
  return snapshot(1);
}

RuntimeDockerNetworkEnvironmentSnapshot DockerRuntimeNetworkEnvironmentInspector::snapshot(
    int attempt) const {
  auto listing = run(docker_.executablePath, {"network", "ls", "--quiet", "--no-trunc"}, true,
                     kListingCaptureBytes);
  if (failed(listing)) {
    inspectionFailed(fmt::format("docker network ls ended with status {}{}", listing.status,
                                 listing.outputTruncated ? " and truncated output" : ""));
  }
  const auto listingText = textOf(listing.standardOutput);
  // Must come before nonEmptyLines, which depends on valid UTF-8 to find line breaks.
  if (!corvel::isValidUtf8(listingText)) {
    inspectionFailed("docker network ls wrote text that is not UTF-8");
  }
  // The "--" ends option parsing, so an id that follows cannot be taken for a flag.
  std::vector<std::string> inspectArguments = {"network", "inspect", "--"};
  for (auto line : nonEmptyLines(listingText)) {
    // The ids become arguments; Docker's are hexadecimal, anything else is not trusted.
    if (!RuntimeIdentifierPolicy::isSafeIdentifier(line)) {
      inspectionFailed("docker network ls listed an identifier that is not safe");
    }
    inspectArguments.emplace_back(line);
  }

  RuntimeDockerNetworkEnvironmentSnapshot snapshot;
  // Starts with the default bridge, so its routes are left out even when no network was listed or
  // none names that device.
  std::set<std::string, std::less<>> bridges = {std::string(kDefaultBridgeDevice)};
  // Three entries are the fixed words, so a larger size means at least one id. With no networks
  // the command is not run, as it would have nothing to inspect.
  if (inspectArguments.size() > 3) {
    auto inspection = run(docker_.executablePath, inspectArguments, true, kInspectionCaptureBytes);
    // A network removed between the listing and the inspection (other programs use the engine
    // too) no longer holds a subnet: Docker still prints the others, and names only the
    // vanished ones on its error stream. Any other failure lists and inspects once more.
    if (failed(inspection) && onlyVanishedNetworks(inspection, inspectArguments)) {
      // Clearing the status lets the result pass both checks below, so the networks that are left
      // get decoded without another attempt.
      inspection.status = 0;
    }
    // Starts again from the listing, because inspecting the same ids could meet the same stale
    // entries. The attempt number bounds the recursion.
    if (failed(inspection) && attempt < kSnapshotAttempts) return this->snapshot(attempt + 1);
    if (failed(inspection)) {
      inspectionFailed(fmt::format("docker network inspect ended with status {}{}",
                                   inspection.status,
                                   inspection.outputTruncated ? " and truncated output" : ""));
    }
    auto decoded = decodeNetworkInspection(textOf(inspection.standardOutput));
    snapshot.networks = std::move(decoded.networks);
    // merge adds the names not yet present and leaves duplicates behind in decoded, which is
    // dropped at the end of this block.
    bridges.merge(decoded.bridgeDevices);
  }

  // Reading all tables also finds routes outside the main one, which a plain "ip route show" would
  // not list.
  auto routes = run(routeToolPath_, {"-json", "-4", "route", "show", "table", "all"}, false,
                    kListingCaptureBytes);
  if (failed(routes)) {
    inspectionFailed(fmt::format("ip route show ended with status {}{}", routes.status,
                                 routes.outputTruncated ? " and truncated output" : ""));
  }
  const auto routesText = textOf(routes.standardOutput);
  if (!corvel::isValidUtf8(routesText)) {
    inspectionFailed("ip route show wrote text that is not UTF-8");
  }
  snapshot.hostRouteCIDRs = parseHostRouteCIDRs(routesText, bridges);
  return snapshot;
}

// The bridge names are gathered in the same pass as the networks, so both describe one Docker
// answer. Bad JSON and missing or mistyped fields alike arrive as JsonDecodeError and are reported
// as a failed inspection.
DockerRuntimeNetworkEnvironmentInspector::DecodedNetworks
DockerRuntimeNetworkEnvironmentInspector::decodeNetworkInspection(std::string_view json) {
  DecodedNetworks decoded;
  try {
    auto document = corvel::parseJson(json);
    if (!document.is_array()) inspectionFailed("docker network inspect did not answer a list");
    for (const auto& record : document) {
      decoded.networks.push_back(decodeNetwork(record, decoded.bridgeDevices));
    }
  } catch (const corvel::JsonDecodeError& error) {
    inspectionFailed(fmt::format("docker network inspect answer: {}", error.message()));
  }
  return decoded;
}

std::vector<std::string> DockerRuntimeNetworkEnvironmentInspector::parseHostRouteCIDRs(
    std::string_view listing, const std::set<std::string, std::less<>>& dockerBridgeDevices) {
  // Blank output is taken as an empty table. Without this line it would reach the JSON parser and
  // fail the inspection.
  if (listing.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};  // no routes
  corvel::Json document;
  try {
    document = corvel::parseJson(listing);
  } catch (const corvel::JsonDecodeError&) {
    inspectionFailed("ip route show wrote something other than JSON");
  }
  if (!document.is_array()) inspectionFailed("ip route show did not answer a list");
  // The JSON form has no heading lines: an entry that cannot be read is a route that would be
  // missed, so it fails the inspection instead of being skipped.
  std::set<std::string> destinations;
  for (const auto& route : document) {
    if (!route.is_object()) inspectionFailed("ip route show listed something other than a route");
    auto dst = route.find("dst");
    if (dst == route.end() || !dst->is_string()) {
      inspectionFailed("ip route show listed a route without a destination");
    }
    const auto& field = dst->get_ref<const std::string&>();
    auto dev = route.find("dev");
    // A route over a Docker bridge repeats a subnet that the inspected networks already report. It
    // is skipped before its destination is parsed, though it still needs a "dst" string. Routes
    // without a device are kept.
    if (dev != route.end() && dev->is_string() &&
        dockerBridgeDevices.contains(dev->get_ref<const std::string&>())) {
      continue;
    }
    // Has to precede routeDestination, which gives no block for a default route; the next check
    // would then fail the inspection on any host that has one.
    if (isDefaultRoute(field)) continue;
    auto block = RuntimeIPv4CIDR::routeDestination(field);
    if (!block) inspectionFailed(fmt::format("ip route show listed the destination '{}'", field));
    destinations.insert(block->description());
  }
  return {destinations.begin(), destinations.end()};
}

}  // namespace tavrin
