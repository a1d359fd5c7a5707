// What `docker inspect`, `docker image inspect` and `docker network inspect` print, as the agent
// decodes it.
#include "agent/docker/docker_inspection.h"
#include "agent/docker/docker_network_inspection.h"
#include "fuzz/fuzz_support.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto output = fuzz::text(data, size);
  fuzz::refusedAs<DockerInspectionDecodeError>([&] { decodeDockerContainerInspections(output); });
  fuzz::refusedAs<DockerInspectionDecodeError>([&] { decodeDockerImageInspections(output); });
  fuzz::refusedAs<DockerInspectionDecodeError>([&] { decodeDockerNetworkInspections(output); });
  return 0;
}
