/*
 * Pins the generated proxy build contexts to exact text and bytes. The ingress container file is
 * compared with a full literal, and the egress one with that same output after four replacements,
 * so a change to a shared directive has to be repeated only in the ingress literal. Further tests
 * compare the embedded programs with their source files and check that unusable base references
 * throw.
 */
#include "agent/deploy/egress/proxy_images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shared/foundation/error.h"

namespace tavrin {
namespace {

constexpr const char* kBase =
    "127.0.0.1:5000/tavrin/node@sha256:"
    "8f96ba6ac643748ef847a961a11459b801308a8cd40ad59cc37363e1301a6567";

// Opened in binary mode so that no line ending is translated before the byte comparison. A file
// that can't be opened gives an empty string, not an error.
std::string sourceFile(const std::string& name) {
  std::ifstream file(std::string(TAVRIN_PROXY_SOURCE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ProxyImages, IngressContainerfileIsTheFixedText) {
  EXPECT_EQ(TavrinIngressProxy::containerfile(kBase),
            std::string("FROM ") + kBase +
                "\n"
                "USER 0:0\n"
                "RUN groupadd --gid 10001 tavrin && useradd --uid 10001 --gid 10001 --home-dir "
                "/home/tavrin --create-home --shell /usr/sbin/nologin tavrin && mkdir -p "
                "/opt/tavrin && chown -R 10001:10001 /opt/tavrin /home/tavrin\n"
                "COPY --chown=10001:10001 tavrin-ingress-proxy.js /opt/tavrin/ingress-proxy.js\n"
                "ENV NODE_ENV=production\n"
                "USER 10001:10001\n"
                "EXPOSE 8080\n"
                "HEALTHCHECK --interval=2s --timeout=2s --start-period=2s --retries=15 CMD "
                "[\"node\", \"-e\", \"const "
                "r=require('http').get({host:'127.0.0.1',port:8080,path:'/__tavrin_health',"
                "timeout:1500},s=>process.exit(s.statusCode===204?0:1));r.on('error',()=>"
                "process.exit(1));r.on('timeout',()=>{r.destroy();process.exit(1)})\"]\n"
                "ENTRYPOINT [\"node\", \"/opt/tavrin/ingress-proxy.js\"]\n");
}

TEST(ProxyImages, EgressContainerfileDiffersOnlyInProgramPortsAndHealthPort) {
  std::string expected = TavrinIngressProxy::containerfile(kBase);
  // Replaces the first match only. ASSERT_NE returns from the lambda alone, so after a missing
  // pattern the later replacements and the final comparison still run.
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("tavrin-ingress-proxy.js /opt/tavrin/ingress-proxy.js",
          "tavrin-egress-proxy.js /opt/tavrin/egress-proxy.js");
  replace("EXPOSE 8080", "EXPOSE 53/tcp 53/udp 443/tcp 3128/tcp");
  replace("port:8080", "port:3128");
  // The leading "node" element ties this pattern to the ENTRYPOINT line; the health check's array
  // continues with "-e" and can't match.
  replace("[\"node\", \"/opt/tavrin/ingress-proxy.js\"]",
          "[\"node\", \"/opt/tavrin/egress-proxy.js\"]");
  EXPECT_EQ(TavrinEgressProxy::containerfile(kBase), expected);
}

TEST(ProxyImages, VirtualFilesAreTheContainerfileThenTheProgramByteForByte) {
  const auto ingress = TavrinIngressProxy::virtualFiles(kBase);
  // ASSERT rather than EXPECT, because the indexing below would be out of range on a shorter list.
  ASSERT_EQ(ingress.size(), 2u);
  EXPECT_EQ(ingress[0].path, "Containerfile");
  EXPECT_EQ(text(ingress[0].data), TavrinIngressProxy::containerfile(kBase));
  EXPECT_EQ(ingress[1].path, "tavrin-ingress-proxy.js");
  EXPECT_EQ(text(ingress[1].data), sourceFile("tavrin-ingress-proxy.js"));

  const auto egress = TavrinEgressProxy::virtualFiles(kBase);
  ASSERT_EQ(egress.size(), 2u);
  EXPECT_EQ(egress[0].path, "Containerfile");
  EXPECT_EQ(egress[1].path, "tavrin-egress-proxy.js");
  EXPECT_EQ(text(egress[1].data), sourceFile("tavrin-egress-proxy.js"));
  // If the embedded program were empty and the source file unreadable, the comparison above would
  // pass on two empty strings; this line rules that out.
  EXPECT_FALSE(egress[1].data.empty());
}

TEST(ProxyImages, RefusesABaseImageThatWouldChangeTheFile) {
  // The newline case would add a RUN directive and the space case would name the build stage.
  // Ingress is tried through virtualFiles and egress through containerfile, so both routes are
  // shown to reach the check.
  for (const char* base : {"", "node:22\nRUN rm -rf /", "node:22 AS x", "node:\t22"}) {
    EXPECT_THROW(TavrinIngressProxy::virtualFiles(base), corvel::DomainError) << base;
    EXPECT_THROW(TavrinEgressProxy::containerfile(base), corvel::DomainError) << base;
  }
}

}  // namespace
}  // namespace tavrin
