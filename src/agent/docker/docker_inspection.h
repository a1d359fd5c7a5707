// The agent's typed view of `docker inspect` (containers) and `docker image inspect` (images):
// only the parts it checks before it trusts an object. Decode-only: nothing encodes, compares or
// stores these records. Decoding is strict (no coercion between JSON types) and every failure
// names the kind and the key path of the failing value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/foundation/error.h"

namespace tavrin {

struct DockerContainerInspection {
  /// Only the number of entries matters; any JSON value in its place is accepted.
  struct EmptyObject {};

  struct Configuration {
    std::string user;
    bool openStdin = false;
    bool tty = false;
    std::optional<std::int64_t> stopTimeout;
    std::optional<std::vector<std::string>> environment;
    std::optional<std::vector<std::string>> entrypoint;
    std::optional<std::vector<std::string>> command;
    std::optional<std::map<std::string, std::string>> labels;
  };

  struct RestartPolicy {
    std::string name;
  };

  struct Ulimit {
    std::string name;
    std::int64_t soft = 0;
    std::int64_t hard = 0;
  };

  struct LogConfiguration {
    std::string type;
    std::map<std::string, std::string> config;
  };

  struct PortBinding {
    std::string hostIP;
    std::string hostPort;
  };

  struct HostMount {
    std::string type;
    std::string source;
    std::string target;
    std::optional<bool> readOnly;
  };

  struct RuntimeMount {
    std::string type;
    std::optional<std::string> name;
    std::string destination;
    bool readWrite = false;
  };

  struct NetworkAttachment {
    struct IPAMConfiguration {
      std::optional<std::string> ipv4Address;
    };
    std::optional<std::int64_t> gatewayPriority;
    std::optional<std::string> ipAddress;
    std::optional<IPAMConfiguration> ipamConfiguration;
  };

  struct NetworkConfiguration {
    std::map<std::string, NetworkAttachment> networks;
  };

  struct HostConfiguration {
    bool autoRemove = false;
    std::optional<std::vector<std::string>> binds;
    std::optional<std::vector<std::string>> capAdd;
    std::optional<std::vector<std::string>> capDrop;
    std::optional<std::vector<EmptyObject>> devices;
    std::optional<std::vector<std::string>> dns;
    std::optional<std::vector<std::string>> groupAdd;
    std::optional<bool> initProcess;
    std::string ipcMode;
    LogConfiguration logConfig;
    std::int64_t memory = 0;
    std::int64_t memorySwap = 0;
    std::optional<std::vector<HostMount>> mounts;
    std::int64_t nanoCPUs = 0;
    std::string networkMode;
    std::string pidMode;
    std::optional<std::int64_t> pidsLimit;
    /// A key whose JSON value is null stays, with no list.
    std::optional<std::map<std::string, std::optional<std::vector<PortBinding>>>> portBindings;
    bool privileged = false;
    bool readonlyRootfs = false;
    RestartPolicy restartPolicy;
    std::optional<std::vector<std::string>> securityOpt;
    std::int64_t shmSize = 0;
    std::optional<std::map<std::string, std::string>> sysctls;
    std::optional<std::vector<Ulimit>> ulimits;
    std::string usernsMode;
    std::string utsMode;
  };

  Configuration configuration;
  HostConfiguration hostConfiguration;
  std::vector<RuntimeMount> mounts;
  NetworkConfiguration networkConfiguration;
  std::optional<std::string> image;
};

struct DockerImageInspection {
  struct EmptyObject {};

  struct Configuration {
    /// Absent or null gives the empty text.
    std::string user;
    std::optional<std::map<std::string, EmptyObject>> exposedPorts;
    std::optional<std::map<std::string, EmptyObject>> volumes;
    std::optional<std::vector<std::string>> entrypoint;
    std::optional<std::vector<std::string>> command;
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<std::vector<std::string>> environment;
    std::optional<std::vector<std::string>> onBuild;
    std::optional<std::string> workingDirectory;
  };

  std::string id;
  std::string architecture;
  std::string operatingSystem;
  std::vector<std::string> repoDigests;
  Configuration config;
};

enum class DockerInspectionDecodeFailure { typeMismatch, nullValue, missingKey, invalidData };

/// A failed decode of an inspection document. The path runs from the top of the document to the
/// failing value: object keys, and array positions written "Index N"; a missing key ends it.
class DockerInspectionDecodeError : public corvel::CorvelError {
 public:
  DockerInspectionDecodeError(DockerInspectionDecodeFailure kind, std::vector<std::string> path,
                              std::string detail);

  DockerInspectionDecodeFailure kind() const { return kind_; }
  const std::vector<std::string>& path() const { return path_; }
  /// The path joined with ".", empty for the document itself.
  std::string pathText() const;
  const std::string& detail() const { return detail_; }

  /// The same failure seen from the value that holds the failing one under `component`.
  DockerInspectionDecodeError under(std::string component) const;

 private:
  DockerInspectionDecodeFailure kind_;
  std::vector<std::string> path_;
  std::string detail_;
};

/// Decodes the whole array printed by `docker inspect`; throws DockerInspectionDecodeError.
std::vector<DockerContainerInspection> decodeDockerContainerInspections(std::string_view output);
/// Decodes the whole array printed by `docker image inspect`; throws DockerInspectionDecodeError.
std::vector<DockerImageInspection> decodeDockerImageInspections(std::string_view output);

/// imageRejected (1803) "Docker returned an incomplete container security inspection." with the
/// failure's reason code and path (cut to 512 characters), no recovery suggestion.
corvel::DomainError containerInspectionDecodeError(const DockerInspectionDecodeError& failure);

}  // namespace tavrin
