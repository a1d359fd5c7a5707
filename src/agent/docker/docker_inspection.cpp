/*
 * Turns the JSON printed by Docker's inspect commands into typed container and image records, and
 * turns a decoding failure into an agent error. decodeDocument parses the text and requires an
 * array, then decodeValue works downwards: Records::decode picks the decodeRecord overload for a
 * type, and that overload reads its fields through `required` and `optional`, which call
 * decodeValue again. A failure travels back up the same route and gains the key of each holder, so
 * it ends with a path such as HostConfig.Memory. containerInspectionDecodeError reduces that
 * failure to a short reason code with the path.
 */
#include "agent/docker/docker_inspection.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "agent/docker/docker_inspection_internal.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;
using Failure = DockerInspectionDecodeFailure;

using docker_inspection_internal::fail;
using docker_inspection_internal::optionalWith;
using docker_inspection_internal::requiredWith;
using docker_inspection_internal::requireObject;

// Joins from the outermost key inwards: {"HostConfig", "Memory"} gives "HostConfig.Memory". An
// empty path, meaning the document itself, gives an empty string.
std::string joinedPath(const std::vector<std::string>& path) {
  std::string joined;
  for (const auto& component : path) {
    if (!joined.empty()) joined += '.';
    joined += component;
  }
  return joined;
}

// Builds the exception text, for example "HostConfig.Memory: expected an integer". With no path
// the detail stands alone, without a leading colon.
std::string describe(const std::vector<std::string>& path, const std::string& detail) {
  const std::string joined = joinedPath(path);
  return joined.empty() ? detail : joined + ": " + detail;
}

// Declared ahead of its body because the two depend on each other: decodeValue names Records,
// while Records::decode needs the decodeRecord overloads, which themselves read fields through
// decodeValue.
struct Records;

template <class T>
T decodeValue(const Json& value) {
  return docker_inspection_internal::decodeValueWith<T, Records>(value);
}

// Records read their fields through these; the holder's key is added to a nested failure.
template <class T>
T required(const Json& object, std::string_view key) {
  return requiredWith(object, key, decodeValue<T>);
}

template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
  return optionalWith(object, key, decodeValue<T>);
}

// Accepts any JSON number that is exactly a signed 64-bit whole number, however it was written, so
// 2.0 is read as 2 while 2.5 is refused. Strings and booleans are a type mismatch, whereas a
// number that does not fit is invalid data, and the two lead to different reason codes.
std::int64_t integer(const Json& value) {
  // Must come before the is_number_integer test, which is also true for unsigned values in
  // nlohmann::json. Read as signed, 18446744073709551615 would come out as -1 instead of being
  // refused.
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) fail(Failure::invalidData, "out of range");
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // The bounds are -2^63, which fits and is allowed, and 2^63, which does not fit and is
    // excluded by >=. INT64_MAX itself has no exact double, so it cannot serve as the limit.
    // Converting an out-of-range double to an integer is undefined behaviour, hence the check
    // before the cast.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
      fail(Failure::invalidData, "expected a whole number within 64 bits");
    }
    return static_cast<std::int64_t>(number);
  }
  fail(Failure::typeMismatch, "expected an integer");
}

// The choice between `required` and `optional` is the contract for each field: a required one that
// is absent fails the whole inspection, while an optional one leaves the member without a value.
// The overloads below follow the same rule.
void decodeRecord(const Json& in, DockerContainerInspection::Configuration& out) {
  out.user = required<std::string>(in, "User");
  out.openStdin = required<bool>(in, "OpenStdin");
  out.tty = required<bool>(in, "Tty");
  out.stopTimeout = optional<std::int64_t>(in, "StopTimeout");
  out.environment = optional<std::vector<std::string>>(in, "Env");
  out.entrypoint = optional<std::vector<std::string>>(in, "Entrypoint");
  out.command = optional<std::vector<std::string>>(in, "Cmd");
  out.labels = optional<std::map<std::string, std::string>>(in, "Labels");
}

void decodeRecord(const Json& in, DockerContainerInspection::RestartPolicy& out) {
  out.name = required<std::string>(in, "Name");
}

void decodeRecord(const Json& in, DockerContainerInspection::Ulimit& out) {
  out.name = required<std::string>(in, "Name");
  out.soft = required<std::int64_t>(in, "Soft");
  out.hard = required<std::int64_t>(in, "Hard");
}

void decodeRecord(const Json& in, DockerContainerInspection::LogConfiguration& out) {
  out.type = required<std::string>(in, "Type");
  out.config = required<std::map<std::string, std::string>>(in, "Config");
}

// The port stays text, as Docker reports it, so no numeric range is checked here.
void decodeRecord(const Json& in, DockerContainerInspection::PortBinding& out) {
  out.hostIP = required<std::string>(in, "HostIp");
  out.hostPort = required<std::string>(in, "HostPort");
}

// Describes a mount as it was requested, with an optional ReadOnly flag. The RuntimeMount overload
// below reads the mount as it exists in the container, where the flag is required and has the
// opposite sense (RW).
void decodeRecord(const Json& in, DockerContainerInspection::HostMount& out) {
  out.type = required<std::string>(in, "Type");
  out.source = required<std::string>(in, "Source");
  out.target = required<std::string>(in, "Target");
  out.readOnly = optional<bool>(in, "ReadOnly");
}

void decodeRecord(const Json& in, DockerContainerInspection::RuntimeMount& out) {
  out.type = required<std::string>(in, "Type");
  out.name = optional<std::string>(in, "Name");
  out.destination = required<std::string>(in, "Destination");
  out.readWrite = required<bool>(in, "RW");
}

void decodeRecord(const Json& in,
                  DockerContainerInspection::NetworkAttachment::IPAMConfiguration& out) {
  out.ipv4Address = optional<std::string>(in, "IPv4Address");
}

void decodeRecord(const Json& in, DockerContainerInspection::NetworkAttachment& out) {
  out.gatewayPriority = optional<std::int64_t>(in, "GwPriority");
  out.ipAddress = optional<std::string>(in, "IPAddress");
  out.ipamConfiguration =
      optional<DockerContainerInspection::NetworkAttachment::IPAMConfiguration>(in, "IPAMConfig");
}

void decodeRecord(const Json& in, DockerContainerInspection::NetworkConfiguration& out) {
  out.networks =
      required<std::map<std::string, DockerContainerInspection::NetworkAttachment>>(in, "Networks");
}

// The limits and isolation modes read as required cannot silently fall back to a default: if the
// engine leaves out Privileged or Memory, decoding fails rather than reporting false or 0.
void decodeRecord(const Json& in, DockerContainerInspection::HostConfiguration& out) {
  using Inspection = DockerContainerInspection;
  out.autoRemove = required<bool>(in, "AutoRemove");
  out.binds = optional<std::vector<std::string>>(in, "Binds");
  out.capAdd = optional<std::vector<std::string>>(in, "CapAdd");
  out.capDrop = optional<std::vector<std::string>>(in, "CapDrop");
  // The elements decode to empty objects, so what remains is how many devices there are, not which
  // ones.
  out.devices = optional<std::vector<Inspection::EmptyObject>>(in, "Devices");
  out.dns = optional<std::vector<std::string>>(in, "Dns");
  out.groupAdd = optional<std::vector<std::string>>(in, "GroupAdd");
  out.initProcess = optional<bool>(in, "Init");
  out.ipcMode = required<std::string>(in, "IpcMode");
  out.logConfig = required<Inspection::LogConfiguration>(in, "LogConfig");
  out.memory = required<std::int64_t>(in, "Memory");
  out.memorySwap = required<std::int64_t>(in, "MemorySwap");
  out.mounts = optional<std::vector<Inspection::HostMount>>(in, "Mounts");
  out.nanoCPUs = required<std::int64_t>(in, "NanoCpus");
  out.networkMode = required<std::string>(in, "NetworkMode");
  out.pidMode = required<std::string>(in, "PidMode");
  out.pidsLimit = optional<std::int64_t>(in, "PidsLimit");
  // The inner optional keeps a port whose binding list is null, so it can be told apart from a
  // port that is not in the map at all.
  out.portBindings =
      optional<std::map<std::string, std::optional<std::vector<Inspection::PortBinding>>>>(
          in, "PortBindings");
  out.privileged = required<bool>(in, "Privileged");
  out.readonlyRootfs = required<bool>(in, "ReadonlyRootfs");
  out.restartPolicy = required<Inspection::RestartPolicy>(in, "RestartPolicy");
  out.securityOpt = optional<std::vector<std::string>>(in, "SecurityOpt");
  out.shmSize = required<std::int64_t>(in, "ShmSize");
  out.sysctls = optional<std::map<std::string, std::string>>(in, "Sysctls");
  out.ulimits = optional<std::vector<Inspection::Ulimit>>(in, "Ulimits");
  out.usernsMode = required<std::string>(in, "UsernsMode");
  out.utsMode = required<std::string>(in, "UTSMode");
}

// Fields are decoded one after another and the first failure ends the work, so an inspection with
// several defects reports the one that comes first in this order.
void decodeRecord(const Json& in, DockerContainerInspection& out) {
  out.configuration = required<DockerContainerInspection::Configuration>(in, "Config");
  out.hostConfiguration = required<DockerContainerInspection::HostConfiguration>(in, "HostConfig");
  out.mounts = required<std::vector<DockerContainerInspection::RuntimeMount>>(in, "Mounts");
  out.networkConfiguration =
      required<DockerContainerInspection::NetworkConfiguration>(in, "NetworkSettings");
  out.image = optional<std::string>(in, "Image");
}

void decodeRecord(const Json& in, DockerImageInspection::Configuration& out) {
  using Inspection = DockerImageInspection;
  // An absent user becomes an empty string, so readers of an image have one "no user" case to
  // handle. For a container the same key is required.
  out.user = optional<std::string>(in, "User").value_or(std::string());
  // For ports and volumes the information is in the keys, such as "80/tcp" or "/data". The values
  // are read as nothing.
  out.exposedPorts = optional<std::map<std::string, Inspection::EmptyObject>>(in, "ExposedPorts");
  out.volumes = optional<std::map<std::string, Inspection::EmptyObject>>(in, "Volumes");
  out.entrypoint = optional<std::vector<std::string>>(in, "Entrypoint");
  out.command = optional<std::vector<std::string>>(in, "Cmd");
  out.labels = optional<std::map<std::string, std::string>>(in, "Labels");
  out.environment = optional<std::vector<std::string>>(in, "Env");
  out.onBuild = optional<std::vector<std::string>>(in, "OnBuild");
  out.workingDirectory = optional<std::string>(in, "WorkingDir");
}

void decodeRecord(const Json& in, DockerImageInspection& out) {
  out.id = required<std::string>(in, "Id");
  out.architecture = required<std::string>(in, "Architecture");
  out.operatingSystem = required<std::string>(in, "Os");
  out.repoDigests = required<std::vector<std::string>>(in, "RepoDigests");
  out.config = required<DockerImageInspection::Configuration>(in, "Config");
}

// The types only container and image inspections have: integers, objects read as nothing (any
// value, null included, is accepted), and their records.
struct Records {
  // Marks the placeholder types. For these, decode returns before it looks at the value, so an
  // entry like "/data": null is kept instead of failing as a null.
  template <class T>
  static constexpr bool kAcceptsNull = std::is_same_v<T, DockerContainerInspection::EmptyObject> ||
                                       std::is_same_v<T, DockerImageInspection::EmptyObject>;

  template <class T>
  static T decode(const Json& value) {
    if constexpr (kAcceptsNull<T>) {
      return T{};
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return integer(value);
    } else {
      // Rejects a string, number or list standing where a record belongs before decodeRecord looks
      // up keys in it.
      requireObject(value);
      T out{};
      // The overload is chosen by the type of `out`. Lookup from this template sees the overloads
      // declared above it, so a new record type needs its decodeRecord placed before Records.
      decodeRecord(value, out);
      return out;
    }
  }
};

template <class T>
std::vector<T> decodeDocument(std::string_view output) {
  Json document;
  // The try block covers parsing alone. It turns the library's exception into this module's
  // failure kind, while failures raised during decoding pass through with their paths intact.
  try {
    document = Json::parse(output);
  } catch (const Json::exception&) {
    fail(Failure::invalidData, "is not well-formed JSON");
  }
  // Docker's inspect commands print an array even for a single object, so a bare object at the top
  // is refused.
  if (!document.is_array()) fail(Failure::typeMismatch, "expected an array");
  return decodeValue<std::vector<T>>(document);
}

// invalidData leaves the switch and shares the final return, which also gives a value outside the
// enumeration a defined result.
std::string_view reasonCode(Failure kind) {
  switch (kind) {
    case Failure::typeMismatch:
      return "container_inspection_type_mismatch";
    case Failure::nullValue:
      return "container_inspection_null";
    case Failure::missingKey:
      return "container_inspection_missing";
    case Failure::invalidData:
      break;
  }
  return "container_inspection_invalid";
}

// The first `count` characters (code points) of UTF-8 text.
std::string prefixCharacters(const std::string& text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t index = 0; index < text.size(); ++index) {
    auto byte = static_cast<unsigned char>(text[index]);
    // In UTF-8 the continuation bytes have the form 10xxxxxx, so any other byte starts a new
    // character. The limit is tested before counting, which puts the cut at the start of the first
    // character too many and keeps the previous one whole. For "aéb" and a count of 2, the bytes
    // at 0 and 1 start characters, the byte at 2 is skipped, and the cut falls at 3, leaving "aé".
    if ((byte & 0xC0) != 0x80) {
      if (characters == count) return text.substr(0, index);
      ++characters;
    }
  }
  return text;
}

}  // namespace

// The base class is initialised first, so describe reads path and detail before they are moved
// into the members.
DockerInspectionDecodeError::DockerInspectionDecodeError(DockerInspectionDecodeFailure kind,
                                                         std::vector<std::string> path,
                                                         std::string detail)
    : CorvelError(describe(path, detail)),
      kind_(kind),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

std::string DockerInspectionDecodeError::pathText() const { return joinedPath(path_); }

// Returns a copy with one more key in front, leaving this error unchanged. A failure at "Memory"
// placed under "HostConfig" becomes "HostConfig.Memory", and the constructor rebuilds the message
// to match. Kind and detail are carried over as they are.
DockerInspectionDecodeError DockerInspectionDecodeError::under(std::string component) const {
  std::vector<std::string> path;
  path.reserve(path_.size() + 1);
  path.push_back(std::move(component));
  path.insert(path.end(), path_.begin(), path_.end());
  return DockerInspectionDecodeError(kind_, std::move(path), detail_);
}

std::vector<DockerContainerInspection> decodeDockerContainerInspections(std::string_view output) {
  return decodeDocument<DockerContainerInspection>(output);
}

std::vector<DockerImageInspection> decodeDockerImageInspections(std::string_view output) {
  return decodeDocument<DockerImageInspection>(output);
}

// The message is fixed, and what varies goes into the reason, for example
// "container_inspection_missing:HostConfig.Memory". The detail text is left out, and a failure of
// the document as a whole has no path and so no colon. The reason is cut to 512 characters,
// counted as code points so that no character is split.
corvel::DomainError containerInspectionDecodeError(const DockerInspectionDecodeError& failure) {
  std::string reason(reasonCode(failure.kind()));
  auto path = failure.pathText();
  if (!path.empty()) reason += ":" + path;
  return corvel::RuntimeAgentErrors::nsError(
      corvel::RuntimeAgentErrorCode::imageRejected,
      "Docker returned an incomplete container security inspection.",
      prefixCharacters(reason, 512));
}

}  // namespace tavrin
