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

template <class T>
T decodeValue(const Json& value);

template <>
std::string decodeValue<std::string>(const Json& value) {
  if (!value.is_string()) fail(Failure::typeMismatch, "expected a string");
  return value.get<std::string>();
}

template <>
bool decodeValue<bool>(const Json& value) {
  if (!value.is_boolean()) fail(Failure::typeMismatch, "expected a boolean");
  return value.get<bool>();
}

template <>
TextMap decodeValue<TextMap>(const Json& value) {
  requireObject(value);
  TextMap map;
  for (const auto& [key, element] : value.items()) {
    if (element.is_null()) {
      throw DockerInspectionDecodeError(Failure::nullValue, {key}, "must not be null");
    }
    try {
      map.emplace(key, decodeValue<std::string>(element));
    } catch (const DockerInspectionDecodeError& nested) {
      throw nested.under(key);
    }
  }
  return map;
}

template <class T>
T required(const Json& object, std::string_view key) {
  return requiredWith(object, key, decodeValue<T>);
}

template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
  return optionalWith(object, key, decodeValue<T>);
}

template <class T, class Decode>
std::vector<T> decodeArray(const Json& value, Decode decode) {
  if (!value.is_array()) fail(Failure::typeMismatch, "expected an array");
  std::vector<T> elements;
  for (std::size_t index = 0; index < value.size(); ++index) {
    try {
      if (value[index].is_null()) fail(Failure::nullValue, "must not be null");
      elements.push_back(decode(value[index]));
    } catch (const DockerInspectionDecodeError& nested) {
      throw nested.under("Index " + std::to_string(index));
    }
  }
  return elements;
}

DockerNetworkInspection::IPAMConfiguration decodeConfiguration(const Json& value) {
  requireObject(value);
  return {.subnet = optional<std::string>(value, "Subnet"),
          .ipRange = optional<std::string>(value, "IPRange"),
          .gateway = optional<std::string>(value, "Gateway"),
          .auxiliaryAddresses = optional<TextMap>(value, "AuxiliaryAddresses")};
}

DockerNetworkInspection::IPAM decodeIPAM(const Json& value) {
  requireObject(value);
  DockerNetworkInspection::IPAM ipam;
  ipam.driver = required<std::string>(value, "Driver");
  ipam.options = optional<TextMap>(value, "Options");
  ipam.configurations = requiredWith(value, "Config", [](const Json& configurations) {
    return decodeArray<DockerNetworkInspection::IPAMConfiguration>(configurations,
                                                                   decodeConfiguration);
  });
  return ipam;
}

DockerNetworkInspection decodeNetwork(const Json& value) {
  requireObject(value);
  DockerNetworkInspection network;
  network.driver = required<std::string>(value, "Driver");
  network.scope = required<std::string>(value, "Scope");
  network.internalOnly = required<bool>(value, "Internal");
  // Adaptation for Engine 20.10, which does not print the key: see the header.
  if (value.contains("EnableIPv4")) network.enableIPv4 = required<bool>(value, "EnableIPv4");
  network.enableIPv6 = required<bool>(value, "EnableIPv6");
  network.ingress = required<bool>(value, "Ingress");
  network.configOnly = required<bool>(value, "ConfigOnly");
  network.options = required<TextMap>(value, "Options");
  network.ipam = requiredWith(value, "IPAM", decodeIPAM);
  return network;
}

}  // namespace

std::vector<DockerNetworkInspection> decodeDockerNetworkInspections(std::string_view output) {
  Json document;
  try {
    document = Json::parse(output);
  } catch (const Json::parse_error& error) {
    fail(Failure::invalidData, error.what());
  }
  return decodeArray<DockerNetworkInspection>(document, decodeNetwork);
}

DockerNetworkInspection inspectNetwork(const DockerCommandRunner& docker, const std::string& name) {
  const SubprocessResult result = docker.run(docker.dockerRequest(
      {"network", "inspect", name}, 60s, DockerCommandRunner::kDefaultCaptureBytes));
  if (result.status != 0) throw DockerCommandRunner::dockerFailure(result);
  const std::string_view output(reinterpret_cast<const char*>(result.standardOutput.data()),
                                result.standardOutput.size());
  auto networks = decodeDockerNetworkInspections(output);
  if (networks.empty()) {
    throw corvel::RuntimeAgentErrors::nsError(
        corvel::RuntimeAgentErrorCode::imageRejected,
        "Docker returned no network security inspection result.");
  }
  return std::move(networks.front());
}

}  // namespace tavrin
