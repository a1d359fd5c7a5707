/*
 * Pins the JSON form of the deployment payloads: the exact keys, the fields that must be present,
 * and the nesting of the summary and the resources. Valid records are taken through encoding and
 * decoding, and each refusal changes one thing, such as a missing field or another key style.
 */
#include "shared/agent/app_lifecycle.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

// A complete summary; one test removes a field from it to see the decoding fail.
const char* kSummary = R"({
  "app_id": "app-1", "provider_instance": "provider-1", "container_name": "corvel-app-1",
  "image_reference": "corvel/app-1:v1", "state": "running", "version_id": "v1",
  "oci_digest": "sha256:aa", "resources": {"memoryMB": 128, "cpuCores": 0.25, "diskGB": 1},
  "internal_port": 8080, "updated_at": "2025-03-04T05:06:07Z"})";

TEST(AppLifecycle, StopAndStartRequestsShareOneShapeAndAcceptAnyText) {
  EXPECT_EQ(corvelEncode(RuntimeStopDeploymentRequest{"provider-1"}),
            corvelEncode(RuntimeAppOperationRequest{"provider-1"}));
  EXPECT_EQ(corvelEncode(RuntimeAppOperationRequest{"provider-1"}),
            R"({"provider_instance":"provider-1"})");
  // The agent, not the record, refuses text that names no deployment.
  EXPECT_EQ(corvelDecode<RuntimeAppOperationRequest>(R"({"provider_instance":"../x y"})"),
            RuntimeAppOperationRequest{"../x y"});
  // The camel-case key counts as a missing field, not as another spelling.
  EXPECT_THROW(corvelDecode<RuntimeStopDeploymentRequest>(R"({"providerInstance":"p"})"),
               JsonDecodeError);
}

TEST(AppLifecycle, StopResultRequiresStopped) {
  RuntimeStopDeploymentResult result{"provider-1", true};
  EXPECT_EQ(corvelDecode<RuntimeStopDeploymentResult>(corvelEncode(result)), result);
  EXPECT_THROW(corvelDecode<RuntimeStopDeploymentResult>(R"({"provider_instance":"p"})"),
               JsonDecodeError);
  // The number 0 is not taken for false.
  EXPECT_THROW(
      corvelDecode<RuntimeStopDeploymentResult>(R"({"provider_instance":"p","stopped":0})"),
      JsonDecodeError);
}

TEST(AppLifecycle, OperationResultNestsTheSummary) {
  Json document = {{"deployment", Json::parse(kSummary)}};
  auto result = decodeJson<RuntimeAppOperationResult>(document);
  // The summary's id is its provider instance, not the app_id "app-1".
  EXPECT_EQ(result.deployment.id(), "provider-1");
  EXPECT_EQ(encodeJson(result), document);
  EXPECT_THROW(corvelDecode<RuntimeAppOperationResult>(R"({})"), JsonDecodeError);
  // Changes the shared document, so it has to come after the comparison above. A fault inside the
  // nested summary fails the whole result.
  document["deployment"].erase("updated_at");
  EXPECT_THROW(decodeJson<RuntimeAppOperationResult>(document), JsonDecodeError);
}

TEST(AppLifecycle, ResourceRequestCarriesAppResourcesWithTheirOwnKeys) {
  RuntimeUpdateResourcesRequest request{"provider-1",
                                        {.memoryMB = 32768, .cpuCores = 16, .diskGB = 40}};
  // Both sides are compared as parsed documents, so the text the encoder picks for 16.0 does not
  // matter.
  EXPECT_EQ(
      encodeJson(request),
      Json::parse(
          R"({"provider_instance":"provider-1","resources":{"memoryMB":32768,"cpuCores":16.0,"diskGB":40}})"));
  EXPECT_EQ(corvelDecode<RuntimeUpdateResourcesRequest>(corvelEncode(request)), request);
  EXPECT_THROW(corvelDecode<RuntimeUpdateResourcesRequest>(R"({"provider_instance":"p"})"),
               JsonDecodeError);
  // The resources keep keys such as memoryMB inside a snake_case request; the snake_case forms are
  // refused there.
  EXPECT_THROW(
      corvelDecode<RuntimeUpdateResourcesRequest>(
          R"({"provider_instance":"p","resources":{"memory_mb":128,"cpu_cores":1,"disk_gb":1}})"),
      JsonDecodeError);
}

}  // namespace
}  // namespace corvel
