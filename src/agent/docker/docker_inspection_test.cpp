/*
 * Checks the strict decoding of container and image inspections on documents built in memory, with
 * no Docker engine. Most failure cases start from a valid document, change one place, turn it back
 * into text and decode that. Container failures are compared through
 * containerInspectionDecodeError, whose reason text carries both the kind and the key path. Image
 * failures are checked on the decode error itself.
 */
#include "agent/docker/docker_inspection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using Json = nlohmann::json;

// A container as Docker prints it, with keys the model does not list.
Json containerDocument() {
  // Parsed anew on each call, so a test may edit its copy freely. Several values are edge cases
  // the tests rely on: Entrypoint is null, Dns is empty, "9090/tcp" is null, HostConfig has no
  // Mounts and "egress-net" has no GwPriority. Extra keys such as Driver and Hostname must be
  // ignored.
  return Json::parse(R"([{
    "Id": "abc", "Name": "/app", "Driver": "overlay2", "State": {"Status": "running"},
    "Image": "sha256:1111",
    "Config": {"User": "10001:10001", "OpenStdin": false, "Tty": false, "StopTimeout": 15,
               "Env": ["PATH=/bin"], "Entrypoint": null, "Cmd": ["/bin/app"],
               "Labels": {"io.tavrin.owner": "runtime-agent"}, "Hostname": "x"},
    "HostConfig": {"AutoRemove": false, "Binds": null, "CapAdd": null, "CapDrop": ["ALL"],
                   "Devices": [{"PathOnHost": "/dev/null"}], "Dns": [], "GroupAdd": null,
                   "Init": true, "IpcMode": "private",
                   "LogConfig": {"Type": "json-file", "Config": {"max-size": "10m"}},
                   "Memory": 134217728, "MemorySwap": 134217728, "NanoCpus": 250000000,
                   "NetworkMode": "app-net", "PidMode": "", "PidsLimit": 64,
                   "PortBindings": {"8080/tcp": [{"HostIp": "127.0.0.1", "HostPort": "49153"}],
                                    "9090/tcp": null},
                   "Privileged": false, "ReadonlyRootfs": true,
                   "RestartPolicy": {"Name": "no", "MaximumRetryCount": 0},
                   "SecurityOpt": ["no-new-privileges"], "ShmSize": 16777216,
                   "Sysctls": {"net.ipv4.ip_unprivileged_port_start": "0"},
                   "Ulimits": [{"Name": "nofile", "Soft": 1024, "Hard": 1024}],
                   "UsernsMode": "", "UTSMode": ""},
    "Mounts": [{"Type": "volume", "Name": "secrets", "Destination": "/run/tavrin-secrets",
                "RW": false, "Driver": "local"},
               {"Type": "volume", "Name": "data", "Destination": "/data", "RW": true}],
    "NetworkSettings": {"Ports": {}, "Networks": {
        "app-net": {"GwPriority": 0, "IPAddress": "172.30.0.2",
                    "IPAMConfig": {"IPv4Address": "172.30.0.2"}},
        "egress-net": {"IPAddress": "", "IPAMConfig": null}}}
  }])");
}

Json imageDocument() {
  // User is absent, RepoDigests is present but empty, and one volume is null; each of these must
  // decode.
  return Json::parse(R"([{
    "Id": "sha256:2222", "Architecture": "amd64", "Os": "linux", "RepoDigests": [],
    "Size": 100,
    "Config": {"ExposedPorts": {"8080/tcp": {}}, "Volumes": {"/data": {}, "/cache": null},
               "Env": ["PATH=/bin"], "WorkingDir": "/srv"}
  }])");
}

std::string reasonOf(const Json& document) {
  try {
    decodeDockerContainerInspections(document.dump());
  } catch (const DockerInspectionDecodeError& failure) {
    auto error = containerInspectionDecodeError(failure);
    EXPECT_EQ(error.code(), 1803);
    EXPECT_EQ(error.message(), "Docker returned an incomplete container security inspection.");
    EXPECT_FALSE(error.recoverySuggestion());
    return error.failureReason().value_or("<none>");
  }
  return "<decoded>";
}

TEST(DockerContainerInspection, DecodesDockerOutputAndDropsUnlistedKeys) {
  auto inspections = decodeDockerContainerInspections(containerDocument().dump());
  ASSERT_EQ(inspections.size(), 1u);
  const auto& inspection = inspections[0];
  EXPECT_EQ(inspection.configuration.user, "10001:10001");
  // An optional equals a plain value only when it holds one, so this also proves that the key was
  // read.
  EXPECT_EQ(inspection.configuration.stopTimeout, 15);
  EXPECT_FALSE(inspection.configuration.entrypoint);  // null
  EXPECT_EQ(inspection.image, "sha256:1111");
  const auto& host = inspection.hostConfiguration;
  // Mounts is absent from HostConfig and Binds is null; both read as nothing. The mounts counted
  // further down come from the separate top-level key.
  EXPECT_FALSE(host.mounts);
  EXPECT_FALSE(host.binds);
  ASSERT_TRUE(host.dns);
  EXPECT_TRUE(host.dns->empty());  // empty stays distinct from absent
  ASSERT_TRUE(host.devices);
  // The content of a device is dropped, but each one still adds an element, so the count can be
  // relied on.
  EXPECT_EQ(host.devices->size(), 1u);
  ASSERT_TRUE(host.portBindings);
  ASSERT_EQ(host.portBindings->size(), 2u);
  EXPECT_FALSE(host.portBindings->at("9090/tcp"));  // null value keeps its key
  ASSERT_TRUE(host.portBindings->at("8080/tcp"));
  EXPECT_EQ(host.portBindings->at("8080/tcp")->at(0).hostPort, "49153");
  EXPECT_EQ(host.logConfig.config.at("max-size"), "10m");
  ASSERT_EQ(inspection.mounts.size(), 2u);
  EXPECT_EQ(inspection.mounts[0].name, "secrets");
  EXPECT_FALSE(inspection.mounts[0].readWrite);
  const auto& networks = inspection.networkConfiguration.networks;
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks.at("app-net").ipamConfiguration->ipv4Address, "172.30.0.2");
  // IPAMConfig is null for this network and GwPriority is missing; an optional field treats both
  // alike.
  EXPECT_FALSE(networks.at("egress-net").ipamConfiguration);
  EXPECT_FALSE(networks.at("egress-net").gatewayPriority);
}

TEST(DockerContainerInspection, FailuresNameTheirKindAndPath) {
  // Each row changes one place, given as a JSON pointer, in the valid document. A string where a
  // number belongs is a type mismatch, even "134217728". 1.5 and 1e30 are numbers but do not fit a
  // 64-bit integer, so they count as invalid data. A null in a required place has a kind of its
  // own, apart from a missing key.
  const struct {
    const char* pointer;
    std::optional<Json> value;  // absent: remove the key
    const char* reason;
  } cases[] = {
      {"/0/HostConfig", std::nullopt, "container_inspection_missing:Index 0.HostConfig"},
      {"/0/Mounts", std::nullopt, "container_inspection_missing:Index 0.Mounts"},
      {"/0/NetworkSettings/Networks", Json(nullptr),
       "container_inspection_null:Index 0.NetworkSettings.Networks"},
      {"/0/HostConfig/Memory", Json("134217728"),
       "container_inspection_type_mismatch:Index 0.HostConfig.Memory"},
      {"/0/HostConfig/Memory", Json(1.5), "container_inspection_invalid:Index 0.HostConfig.Memory"},
      {"/0/HostConfig/Memory", Json(1e30),
       "container_inspection_invalid:Index 0.HostConfig.Memory"},
      {"/0/HostConfig/Privileged", Json(1),
       "container_inspection_type_mismatch:Index 0.HostConfig.Privileged"},
      {"/0/Mounts/1/Type", std::nullopt,
       "container_inspection_missing:Index 0.Mounts.Index 1.Type"},
      {"/0/HostConfig/Binds", Json::array({"a", nullptr}),
       "container_inspection_null:Index 0.HostConfig.Binds.Index 1"},
      {"/0/HostConfig/PortBindings/8080~1tcp/0/HostIp", Json(false),
       "container_inspection_type_mismatch:Index 0.HostConfig.PortBindings.8080/tcp.Index "
       "0.HostIp"},
      {"/0/NetworkSettings/Networks/app-net/GwPriority", Json("0"),
       "container_inspection_type_mismatch:Index 0.NetworkSettings.Networks.app-net.GwPriority"},
      {"/0/Config/Labels/io.tavrin.owner", Json(nullptr),
       "container_inspection_null:Index 0.Config.Labels.io.tavrin.owner"},
      {"/0/HostConfig/Dns", Json::object(),
       "container_inspection_type_mismatch:Index 0.HostConfig.Dns"},
      {"/0", Json("text"), "container_inspection_type_mismatch:Index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    // A fresh document for each row, so no change carries over into the next.
    auto document = containerDocument();
    // In a pointer "~1" stands for "/", so "8080~1tcp" reaches the key "8080/tcp", and the reason
    // shows the key in its plain form.
    Json::json_pointer pointer(c.pointer);
    // Json(nullptr) is a value, so those rows write a null; only std::nullopt removes the key.
    if (c.value) {
      document[pointer] = *c.value;
    } else {
      // Erasing needs the holder of the key: for "/0/Mounts/1/Type" the parent is the second mount
      // and the last part is "Type".
      document[pointer.parent_pointer()].erase(pointer.back());
    }
    EXPECT_EQ(reasonOf(document), c.reason);
  }
}

TEST(DockerContainerInspection, DocumentLevelFailuresHaveNoPathAndLongReasonsAreCut) {
  // Takes raw text because broken JSON cannot be held in a Json value, which reasonOf needs.
  auto reasonOfText = [](const std::string& text) {
    try {
      decodeDockerContainerInspections(text);
    } catch (const DockerInspectionDecodeError& failure) {
      return containerInspectionDecodeError(failure).failureReason().value_or("<none>");
    }
    return std::string("<decoded>");
  };
  // Text that does not parse has no failing key, so the reason is the bare code with no colon or
  // path. The object two lines down parses but is no array, hence a mismatch.
  EXPECT_EQ(reasonOfText(""), "container_inspection_invalid");
  EXPECT_EQ(reasonOfText("[{"), "container_inspection_invalid");
  EXPECT_EQ(reasonOfText("{}"), "container_inspection_type_mismatch");
  // An empty array is a valid document; inspectContainer is where an empty result becomes an
  // error.
  EXPECT_EQ(reasonOfText("[]"), "<decoded>");

  auto document = containerDocument();
  std::string longName(600, 'n');
  // The new key lands in the path. The reason code with its colon takes 35 characters, the path up
  // to the name 33 and the name 600, 668 in all, so the cut to 512 must act.
  document[0]["NetworkSettings"]["Networks"][longName] = Json("not an object");
  auto reason = reasonOf(document);
  EXPECT_EQ(reason.size(), 512u);
  // rfind with position 0 matches only at the start, so this proves that the cut takes the tail
  // and leaves the kind and the outer keys readable.
  EXPECT_EQ(reason.rfind("container_inspection_type_mismatch:Index 0.NetworkSettings.Networks.", 0),
            0u);
}

TEST(DockerImageInspection, DecodesWithDefaultedUserAndFailsWithoutRepoDigests) {
  auto images = decodeDockerImageInspections(imageDocument().dump());
  ASSERT_EQ(images.size(), 1u);
  // The absent User becomes empty text, and the null one further down must give the same.
  EXPECT_EQ(images[0].config.user, "");
  EXPECT_TRUE(images[0].repoDigests.empty());
  ASSERT_TRUE(images[0].config.exposedPorts);
  EXPECT_EQ(images[0].config.exposedPorts->size(), 1u);
  EXPECT_TRUE(images[0].config.exposedPorts->contains("8080/tcp"));
  ASSERT_TRUE(images[0].config.volumes);
  EXPECT_EQ(images[0].config.volumes->size(), 2u);  // any value in the map is accepted
  EXPECT_EQ(images[0].config.workingDirectory, "/srv");

  auto nullUser = imageDocument();
  nullUser[0]["Config"]["User"] = nullptr;
  EXPECT_EQ(decodeDockerImageInspections(nullUser.dump())[0].config.user, "");

  // An empty RepoDigests was accepted above, but a missing one must fail: absence is not read as
  // an empty list.
  auto withoutDigests = imageDocument();
  withoutDigests[0].erase("RepoDigests");
  try {
    decodeDockerImageInspections(withoutDigests.dump());
    // Records the failure without throwing, so an unexpected success is reported and does not
    // enter the catch below.
    ADD_FAILURE() << "decoded";
  } catch (const DockerInspectionDecodeError& failure) {
    EXPECT_EQ(failure.kind(), DockerInspectionDecodeFailure::missingKey);
    EXPECT_EQ(failure.pathText(), "Index 0.RepoDigests");
  }
}

}  // namespace
}  // namespace tavrin
