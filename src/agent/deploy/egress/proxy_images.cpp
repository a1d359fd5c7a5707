/*
 * Builds the in-memory build contexts of the ingress and egress proxy images. The public methods
 * of both types hand a constant image record to the same helpers, so the two images can differ
 * only in program name, path and ports. virtualFilesOf asks containerfileOf for the text, and that
 * checks the base image reference before it writes anything, so a bad reference throws with no
 * partial result. No state is shared between calls.
 */
#include "agent/deploy/egress/proxy_images.h"

#include <algorithm>

#include "agent/deploy/egress/proxy_programs.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

struct ProxyImage {
  std::string_view programFileName;
  std::string_view programPath;
  std::string_view exposedPorts;
  int healthPort;
};

constexpr ProxyImage kIngressImage = {TavrinIngressProxy::programFileName,
                                      TavrinIngressProxy::programPath, "8080",
                                      TavrinIngressProxy::healthPort};
// EXPOSE counts a port without a protocol as TCP, so 53 is listed twice to cover DNS over both TCP
// and UDP.
constexpr ProxyImage kEgressImage = {
    TavrinEgressProxy::programFileName, TavrinEgressProxy::programPath,
    "53/tcp 53/udp 443/tcp 3128/tcp", TavrinEgressProxy::healthPort};

// The reference goes into the FROM line as it is: anything that could end the line or the
// word would add directives of its own.
void requireBaseImageReference(std::string_view baseImage) {
  // Accepts 0x21 to 0x7E only. Besides spaces and control characters this refuses non-ASCII text,
  // whose UTF-8 bytes are all 0x80 or higher.
  const bool printable = std::all_of(baseImage.begin(), baseImage.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
  // all_of is true for an empty range, so the empty reference needs its own test.
  if (baseImage.empty() || !printable) {
    throw corvel::RuntimeAgentErrors::nsError(
        corvel::RuntimeAgentErrorCode::invalidRequest,
        "Tavrin refused an invalid proxy base image reference.");
  }
}

std::string containerfileOf(const ProxyImage& image, std::string_view baseImage) {
  requireBaseImageReference(baseImage);
  const std::string port = std::to_string(image.healthPort);
  // Exit 0 only for 204 from the program's own health path; a refused connection, another
  // status or a stalled answer is unhealthy.
  const std::string probe =
      "const r=require('http').get({host:'127.0.0.1',port:" + port +
      ",path:'/__tavrin_health',timeout:1500},s=>process.exit(s.statusCode===204?0:1));"
      "r.on('error',()=>process.exit(1));r.on('timeout',()=>{r.destroy();process.exit(1)})";
  std::string text = "FROM " + std::string(baseImage) + "\n";
  // groupadd, useradd and chown need root, whatever user the base image sets. The switch to 10001
  // below must stay after this RUN step.
  text += "USER 0:0\n";
  text +=
      "RUN groupadd --gid 10001 tavrin"
      " && useradd --uid 10001 --gid 10001 --home-dir /home/tavrin --create-home"
      " --shell /usr/sbin/nologin tavrin"
      " && mkdir -p /opt/tavrin"
      " && chown -R 10001:10001 /opt/tavrin /home/tavrin\n";
  // The COPY source must equal the path of the second entry from virtualFilesOf, or the build
  // won't find the program.
  text += "COPY --chown=10001:10001 " + std::string(image.programFileName) + " " +
          std::string(image.programPath) + "\n";
  text += "ENV NODE_ENV=production\n";
  text += "USER 10001:10001\n";
  text += "EXPOSE " + std::string(image.exposedPorts) + "\n";
  // The exec form is a JSON array, so the probe must stay free of double quotes and backslashes;
  // its JavaScript uses single quotes for that reason. The request's own 1500 ms limit is shorter
  // than the 2 s allowed to the whole check.
  text +=
      "HEALTHCHECK --interval=2s --timeout=2s --start-period=2s --retries=15 CMD [\"node\", "
      "\"-e\", \"" +
      probe + "\"]\n";
  text += "ENTRYPOINT [\"node\", \"" + std::string(image.programPath) + "\"]\n";
  return text;
}

std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<SecureBuildContextVirtualFile> virtualFilesOf(const ProxyImage& image,
                                                          std::string_view baseImage,
                                                          std::string_view program) {
  return {{"Containerfile", bytesOf(containerfileOf(image, baseImage))},
          {std::string(image.programFileName), bytesOf(program)}};
}

}  // namespace

std::string_view TavrinIngressProxy::program() { return proxy_programs::kTavrinIngressProxyJs; }

std::string TavrinIngressProxy::containerfile(std::string_view baseImage) {
  return containerfileOf(kIngressImage, baseImage);
}

std::vector<SecureBuildContextVirtualFile> TavrinIngressProxy::virtualFiles(
    std::string_view baseImage) {
  return virtualFilesOf(kIngressImage, baseImage, program());
}

std::string_view TavrinEgressProxy::program() { return proxy_programs::kTavrinEgressProxyJs; }

std::string TavrinEgressProxy::containerfile(std::string_view baseImage) {
  return containerfileOf(kEgressImage, baseImage);
}

std::vector<SecureBuildContextVirtualFile> TavrinEgressProxy::virtualFiles(
    std::string_view baseImage) {
  return virtualFilesOf(kEgressImage, baseImage, program());
}

}  // namespace tavrin
