// The generated build contexts of the two proxy images: a container file and the proxy program,
// both made here from fixed texts. The programs are source files of their own
// (../proxy/tavrin-*-proxy.js), compiled into the agent byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/host/build_context_records.h"

namespace tavrin {

/// The reverse proxy from a release's loopback port to its application container.
struct TavrinIngressProxy {
  static constexpr std::string_view programFileName = "tavrin-ingress-proxy.js";
  static constexpr std::string_view programPath = "/opt/tavrin/ingress-proxy.js";
  static constexpr int healthPort = 8080;

  /// The program's bytes.
  static std::string_view program();
  /// "FROM " + the base image, then the fixed directives of the ingress image.
  static std::string containerfile(std::string_view baseImage);
  /// "Containerfile" then the program file. invalidRequest (1002) for a base image reference
  /// that is empty or holds white space or control characters, which would change the file.
  static std::vector<SecureBuildContextVirtualFile> virtualFiles(std::string_view baseImage);
};

/// The application's only way out: the policy-enforcing forward proxy, transparent DNS and TLS
/// pass-through.
struct TavrinEgressProxy {
  static constexpr std::string_view programFileName = "tavrin-egress-proxy.js";
  static constexpr std::string_view programPath = "/opt/tavrin/egress-proxy.js";
  static constexpr int healthPort = 3128;

  static std::string_view program();
  static std::string containerfile(std::string_view baseImage);
  static std::vector<SecureBuildContextVirtualFile> virtualFiles(std::string_view baseImage);
};

}  // namespace tavrin
