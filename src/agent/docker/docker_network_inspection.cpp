/*
 * Decodes the JSON array of docker network inspect strictly into typed records and fetches one
 * network that way. Small templates route each value through the shared inspection decoder, which
 * comes back to the record overloads here for nested objects. The first fault ends the decoding
 * with an exception, so a caller never gets a half-filled network.
 */
#include "agent/docker/docker_network_inspection.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/docker/docker_inspection.h"
#include "agent/docker/docker_inspection_internal.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Failure = DockerInspectionDecodeFailure;
using TextMap = std::map<std::string, std::string>;

using docker_inspection_internal::fail;
using docker_inspection_internal::optionalWith;
using docker_inspection_internal::requiredWith;
using docker_inspection_internal::requireObject;

// Declared early because the calls form a circle: decodeValue hands Records to the shared decoder,
// Records calls decodeRecord, and decodeRecord reads its fields through decodeValue again.
struct Records;

template <class T>
T decodeValue(const Json& value) {
  return docker_inspection_internal::decodeValueWith<T, Records>(value);
}

// A missing key and a null are both failures, each with its own kind.
template <class T>
T required(const Json& object, std::string_view key) {
  return requiredWith(object, key, decodeValue<T>);
}

// An absent key or a null gives no value, but a value of the wrong type still fails: a numeric
// Subnet is an error, not an absent subnet.
template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
  return optionalWith(object, key, decodeValue<T>);
}

void decodeRecord(const Json& in, DockerNetworkInspection::IPAMConfiguration& out) {
  out.subnet = optional<std::string>(in, "Subnet");
  out.ipRange = optional<std::string>(in, "IPRange");
  out.gateway = optional<std::string>(in, "Gateway");
  out.auxiliaryAddresses = optional<TextMap>(in, "AuxiliaryAddresses");
}

void decodeRecord(const Json& in, DockerNetworkInspection::IPAM& out) {
  out.driver = required<std::string>(in, "Driver");
  out.options = optional<TextMap>(in, "Options");
  out.configurations =
      required<std::vector<DockerNetworkInspection::IPAMConfiguration>>(in, "Config");
}

// Fields are read in this order and the first bad one throws, so the order decides which fault is
// reported when there are several.
void decodeRecord(const Json& in, DockerNetworkInspection& out) {
  out.driver = required<std::string>(in, "Driver");
  out.scope = required<std::string>(in, "Scope");
  out.internalOnly = required<bool>(in, "Internal");
  // Adaptation for Engine 20.10, which does not print the key: see the header.
  if (in.contains("EnableIPv4")) out.enableIPv4 = required<bool>(in, "EnableIPv4");
  out.enableIPv6 = required<bool>(in, "EnableIPv6");
  out.ingress = required<bool>(in, "Ingress");
  out.configOnly = required<bool>(in, "ConfigOnly");
  out.options = required<TextMap>(in, "Options");
  out.ipam = required<DockerNetworkInspection::IPAM>(in, "IPAM");
}

// Every other type of a network inspection is one of its records, an object.
struct Records {
  // A null in place of a record counts as a null value, not as an object with its keys missing.
  template <class T>
  static constexpr bool kAcceptsNull = false;

  template <class T>
  static T decode(const Json& value) {
    requireObject(value);
    // Starts from the member defaults, which is what leaves enableIPv4 true when its key is
    // absent. The type of `out` picks the decodeRecord overload, so a new nested record needs an
    // overload of its own.
    T out{};
    decodeRecord(value, out);
    return out;
  }
};

}  // namespace

std::vector<DockerNetworkInspection> decodeDockerNetworkInspections(std::string_view output) {
  Json document;
  try {
    document = Json::parse(output);
  } catch (const Json::exception& error) {  // out_of_range too, for a number like 1e999
    fail(Failure::invalidData, error.what());
  }
  return decodeValue<std::vector<DockerNetworkInspection>>(document);
}

DockerNetworkInspection inspectNetwork(const DockerCommandRunner& docker, const std::string& name) {
  // After "--": a recorded name can never become an option.
  const SubprocessResult result = docker.runDockerChecked({"network", "inspect", "--", name}, 60s);
  auto networks = decodeDockerNetworkInspections(dockerOutputView(result));
  // An empty array decodes without error, so it has to be caught here, before front() is called on
  // an empty vector.
  if (networks.empty()) {
    throw corvel::RuntimeAgentErrors::nsError(
        corvel::RuntimeAgentErrorCode::imageRejected,
        "Docker returned no network security inspection result.");
  }
  // The vector is local and about to be destroyed, so its first element is moved out, not copied.
  return std::move(networks.front());
}

}  // namespace tavrin
