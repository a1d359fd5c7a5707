// Both proxy images built by the agent's own proxy build from the catalog's Node 22 base image,
// run on the test engine with the hardening flags of the proxy profile, and exercised end to
// end: the ingress proxy in front of an application container, the egress proxy between a
// client container and a destination server on the release's networks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/deploy/egress/egress_policy.h"
#include "agent/deploy/egress/proxy_images.h"
#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_health_wait.h"
#include "agent/docker/docker_image_build.h"
#include "agent/docker/docker_inspection_queries.h"
#include "agent/docker/docker_security_profile.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::Json;
using corvel::RuntimeEgressModeV1;
using corvel::RuntimeEgressSchemeV1;
using docker_test::uniqueName;

// The Node 22 reference of the managed-build catalog that the local base images wrote.
std::optional<std::string> catalogNode22Image() {
  // Each way of having no usable catalog (variable unset or empty, file unreadable, broken JSON,
  // no images, no Node 22 entry) gives nullopt, which SetUp turns into a skipped test.
  const char* path = std::getenv("TAVRIN_TEST_MANAGED_BUILD_CATALOG");
  if (path == nullptr || path[0] == '\0') return std::nullopt;
  std::ifstream file(path);
  if (!file) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which is not an object, so the check
  // on the next line covers it.
  const Json catalog = Json::parse(file, nullptr, /*allow_exceptions=*/false);
  if (!catalog.is_object() || !catalog.contains("images")) return std::nullopt;
  for (const Json& image : catalog.at("images")) {
    // An entry without node_major counts as 0 and is passed over. The first match wins.
    if (image.value("node_major", 0) == 22) return image.at("reference").get<std::string>();
  }
  return std::nullopt;
}

std::string fixture(const std::string& name) {
  // Binary mode keeps the bytes as they are; the text is handed to `node -e` as a single argument.
  std::ifstream file(std::string(TAVRIN_PROXY_SOURCE_DIR) + "/testdata/engine/" + name,
                     std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes `request` to 127.0.0.1:`port` and reads until the peer closes, `until` appears or the
// deadline passes.
std::string loopbackExchange(int port, const std::string& request, const std::string& until = "",
                             std::chrono::milliseconds timeout = 20s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  // A failed connect or a short send leaves `received` empty, so callers see a missing answer and
  // not an exception. MSG_NOSIGNAL keeps a peer that has already closed from ending the test
  // process with SIGPIPE.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // An empty `until` means reading up to the close. Such requests should ask for "Connection:
    // close", or the read lasts until the deadline.
    while (until.empty() || received.find(until) == std::string::npos) {
      // The remaining time is worked out afresh in each round, so the timeout bounds the whole
      // exchange and not each single read.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd wait{fd, POLLIN, 0};
      // The count is tested before poll because a negative timeout would make poll wait without
      // limit. A poll result of 0 is a timeout and -1 an error; both end the loop with what has
      // arrived so far.
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative count an error such as a reset. In both cases the
      // text read before it is still returned.
      if (count <= 0) break;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(fd);
  return received;
}

// The body of a whole HTTP/1.1 response, de-chunked when it came in chunks.
std::string bodyOf(const std::string& response) {
  // Without the blank line that ends the headers there is no body to find, and the result is
  // empty.
  const auto at = response.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  std::string rest = response.substr(at + 4);
  // Header names are case-insensitive, so the search runs over a lower-cased copy of the head; the
  // body is left as it came.
  if (corvel::lowercased(response.substr(0, at)).find("transfer-encoding: chunked") ==
      std::string::npos) {
    return rest;
  }
  std::string body;
  // For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1 and the size is 5, so five bytes are
  // taken from offset 3. The next offset is 1+2+5+2 = 10, where the size 0 ends the loop.
  for (std::size_t offset = 0;;) {
    const auto lineEnd = rest.find("\r\n", offset);
    if (lineEnd == std::string::npos) break;
    // Chunk sizes are hexadecimal, so "1a" means 26 bytes. stoul stops at the first character that
    // is not a digit, which passes over an extension after ";".
    const std::size_t size = std::stoul(rest.substr(offset, lineEnd - offset), nullptr, 16);
    if (size == 0) break;
    body += rest.substr(lineEnd + 2, size);
    offset = lineEnd + 2 + size + 2;
  }
  return body;
}

// Fixture for tests that build a proxy image and run it against real containers. SetUp finds the
// base image and prepares the builder; a test then calls buildProxy, creates its networks, starts
// helper containers from the same base image and finally the proxy. Resources are registered with
// engine() under unique names, so tests do not collide on them.
class ProxyEngineTest : public docker_test::DockerEngineTest {
 protected:
  void SetUp() override {
    DockerEngineTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function only, so control arrives here even
    // when the test is to be skipped. Without this check the lines below would use an engine that
    // was not set up.
    if (IsSkipped()) return;
    const auto base = catalogNode22Image();
    if (!base) {
      GTEST_SKIP() << "TAVRIN_TEST_MANAGED_BUILD_CATALOG names no catalog with a Node 22 image "
                      "(scripts/base-images writes it; scripts/test sets the variable).";
    }
    base_ = *base;
    paths_ = DockerRuntimePaths::forRuntimeRoot(engine().runtimeRoot());
    // The runtime paths are prepared before the builder receives them. The builder is made here
    // and not in a constructor because it needs docker() and the chosen paths.
    paths_.prepare();
    builder_.emplace(docker(), paths_, engineImagePlatform(docker()));
  }

  // Builds one proxy image the way the agent does and returns its tag.
  std::string buildProxy(std::string_view kind) {
    const std::string tag = "tavrin.local/" + uniqueName("proxy-test") + ":v1-" + std::string(kind);
    // The tag is registered before the build, so an image is known to the engine fixture even if a
    // later step throws.
    engine().trackImage(tag);
    // The builder passes in the base reference and gets back the files for it. Any kind other than
    // "ingress" selects the egress files.
    const ProxyVirtualFiles files = [kind](const std::string& base) {
      return kind == "ingress" ? TavrinIngressProxy::virtualFiles(base)
                               : TavrinEgressProxy::virtualFiles(base);
    };
    (void)builder_->buildProxyImage(
        kind, [this] { return base_; }, files, tag,
        {.workspaceId = "ws-test", .appId = "app-test", .versionId = "v1"});
    return tag;
  }

  // A bridge network of its own /24 under 10.0.0.0/8 (retried on overlap); its subnet.
  std::string createSubnetNetwork(const std::string& name, bool internal) {
    // Eight tries in all. The reason for a failure is not examined, so an error other than an
    // overlap also uses them up and ends in the exception below.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::uint8_t random[2];
      corvel::randomBytes(random);
      const std::string subnet =
          "10." + std::to_string(200 + random[0] % 50) + "." + std::to_string(random[1]) + ".0/24";
      std::vector<std::string> arguments = {"network", "create",   "--driver",
                                            "bridge",  "--subnet", subnet};
      // Containers on an internal network have no route out of it, which leaves the proxy,
      // attached to a second network, as their way to the outside.
      if (internal) arguments.push_back("--internal");
      arguments.push_back(name);
      // The command's status is looked at here instead of treating failure as fatal, because an
      // overlap with an existing network is expected now and then.
      const auto result = docker().run(docker().dockerRequest(
          std::move(arguments), 60s, DockerCommandRunner::kDefaultCaptureBytes));
      if (result.status == 0) {
        // Registered only once it exists; a refused attempt leaves no network behind.
        engine().trackNetwork(name);
        return subnet;
      }
    }
    throw std::runtime_error("no free subnet for " + name);
  }

  static std::string hostOf(const std::string& subnet, int host) {
    return subnet.substr(0, subnet.rfind(".0/")) + "." + std::to_string(host);
  }

  // Creates a proxy container with every hardening flag of the proxy profile on `networks`
  // (the first at `address` when given), then starts it. Engine 20.10 refuses
  // "seccomp=builtin"; the default profile it applies without the option is the builtin one.
  void runHardenedProxy(const std::string& name, const std::string& image,
                        const std::vector<std::string>& networks,
                        const std::vector<std::string>& environment,
                        std::vector<std::string> extra = {}) {
    // The container is created, connected to the remaining networks and only then started, so the
    // proxy sees all its interfaces from the beginning. The root file system is read-only, leaving
    // the small /tmp as writable space, and equal memory and memory-swap values rule out swap.
    // Tests compare the result with the profile through expectProxyProfile, so flags and profile
    // have to change together.
    std::vector<std::string> arguments = {"create",
                                          "--name",
                                          name,
                                          "--init",
                                          "--read-only",
                                          "--tmpfs",
                                          "/tmp:rw,noexec,nosuid,nodev,size=16m",
                                          "--user",
                                          "10001:10001",
                                          "--cap-drop",
                                          "ALL",
                                          "--security-opt",
                                          "no-new-privileges",
                                          "--memory",
                                          "128m",
                                          "--memory-swap",
                                          "128m",
                                          "--cpus",
                                          "0.25",
                                          "--pids-limit",
                                          "64",
                                          "--ulimit",
                                          "nofile=1024:1024",
                                          "--shm-size",
                                          "16m",
                                          "--restart",
                                          "no",
                                          "--stop-timeout",
                                          "15",
                                          "--log-driver",
                                          "json-file",
                                          "--log-opt",
                                          "max-size=10m",
                                          "--log-opt",
                                          "max-file=3",
                                          "--network",
                                          networks.front()};
    // Options must come before the image name; whatever follows the image would be taken as the
    // container's command.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    for (const auto& entry : environment) {
      arguments.push_back("--env");
      arguments.push_back(entry);
    }
    arguments.push_back(image);
    engine().trackContainer(name);
    engine().run(std::move(arguments));
    // The first network was given to create, so connecting starts with the second. Options such as
    // --ip in `extra` therefore apply to networks.front().
    for (std::size_t index = 1; index < networks.size(); ++index) {
      engine().run({"network", "connect", networks[index], name});
    }
    engine().run({"start", name});
  }

  // The exit status of a proxy container started with `environment`, which must end it.
  int exitStatusWith(const std::string& image, const std::vector<std::string>& environment) {
    // Runs in the foreground, so the status of `docker run` is that of the proxy process. A
    // configuration the proxy accepted would keep it running until the 120 s timeout.
    const std::string name = uniqueName("proxy-config");
    std::vector<std::string> arguments = {"run",         "--name",     name,
                                          "--read-only", "--cap-drop", "ALL"};
    for (const auto& entry : environment) {
      arguments.push_back("--env");
      arguments.push_back(entry);
    }
    arguments.push_back(image);
    engine().trackContainer(name);
    // The plain runner is used because a non-zero status is the expected result here and has to be
    // returned.
    return docker()
        .run(docker().dockerRequest(std::move(arguments), 120s,
                                    DockerCommandRunner::kDefaultCaptureBytes))
        .status;
  }

  // Runs a Node script of the fixtures in a plain container of the base image.
  void runNodeDaemon(const std::string& name, const std::string& script,
                     std::vector<std::string> arguments) {
    // Detached, so this returns once the container has started, which may be before the script
    // listens. Callers that need the server must wait or retry.
    std::vector<std::string> command = {"run", "-d", "--name", name};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // `arguments` are Docker options and stand before the image; the image, node and the script
    // text follow as one command.
    command.insert(command.end(), {base_, "node", "-e", fixture(script)});
    engine().trackContainer(name);
    engine().run(std::move(command));
  }

  // The JSON that one scenario of the egress client prints.
  Json runEgressClient(const std::vector<std::string>& arguments) {
    // Runs in the foreground and takes the container's output as the result, so the script has to
    // print a single JSON document. The 180 s limit covers a whole scenario, including the one
    // that fills the proxy's capacity.
    const std::string name = uniqueName("egress-client");
    std::vector<std::string> command = {"run", "--name", name};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {base_, "node", "-e", fixture("egress-client.js")});
    engine().trackContainer(name);
    return Json::parse(engine().run(std::move(command), 180s));
  }

  void expectProxyProfile(const std::string& name, ExpectedContainerSecurityProfile profile) {
    // A mismatch with the profile is reported by an exception, which becomes a test failure naming
    // the container.
    EXPECT_NO_THROW(validateContainer(inspectContainer(docker(), name), profile)) << name;
  }

  // Used for the proxy builds and for the plain Node containers alike, so the tests need no other
  // image.
  std::string base_;
  DockerRuntimePaths paths_;
  // Stays empty when the test is skipped; buildProxy may be called only after SetUp has run to its
  // end.
  std::optional<DockerImageBuilder> builder_;
};

// --- ingress -------------------------------------------------------------------------------

TEST_F(ProxyEngineTest, IngressForwardsToTheApplicationAndRefusesWhatItMust) {
  const std::string image = buildProxy("ingress");
  // The proxy checks its settings at start and exits with 64. An upstream host other than
  // tavrin-app is refused, and so is 65536, one more than the highest port.
  EXPECT_EQ(exitStatusWith(image, {"TAVRIN_UPSTREAM_HOST=other-app", "TAVRIN_UPSTREAM_PORT=3000"}),
            64);
  EXPECT_EQ(
      exitStatusWith(image, {"TAVRIN_UPSTREAM_HOST=tavrin-app", "TAVRIN_UPSTREAM_PORT=65536"}), 64);

  const std::string appNetwork = uniqueName("ingress-app-net");
  const std::string ingressNetwork = uniqueName("ingress-pub-net");
  // The application sits on the internal network alone, so the host can reach it only through the
  // proxy.
  createSubnetNetwork(appNetwork, /*internal=*/true);
  createSubnetNetwork(ingressNetwork, /*internal=*/false);
  const std::string app = uniqueName("ingress-app");
  // The alias is the name the proxy is given as TAVRIN_UPSTREAM_HOST, and PORT matches
  // TAVRIN_UPSTREAM_PORT.
  runNodeDaemon(app, "application.js",
                {"--network", appNetwork, "--network-alias", "tavrin-app", "--env", "PORT=3000"});

  const std::string proxy = uniqueName("ingress-proxy");
  const int port = docker_test::freeLoopbackPort();
  // The public network comes first because a port cannot be published through an internal one. The
  // host side is bound to loopback only.
  runHardenedProxy(proxy, image, {ingressNetwork, appNetwork},
                   {"TAVRIN_UPSTREAM_HOST=tavrin-app", "TAVRIN_UPSTREAM_PORT=3000"},
                   {"--publish", "127.0.0.1:" + std::to_string(port) + ":8080"});
  // Healthy means that the proxy itself answers. It says nothing about the application, hence the
  // retry loop below.
  waitForHealthyContainer(docker(), proxy);
  auto profile = proxyContainerSecurityProfile({appNetwork, ingressNetwork});
  // The published port belongs to this container and not to the general proxy profile, so it is
  // added before the comparison.
  profile.publishedHostPort = port;
  profile.publishedContainerPort = 8080;
  expectProxyProfile(proxy, profile);

  // A plain request reaches the application without hop-by-hop headers.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    // TE, Proxy-Authorization and Connection concern one hop only and must not travel on, while
    // X-Client must. "Connection: close" also lets loopbackExchange return as soon as the answer
    // is complete.
    answer =
        loopbackExchange(port,
                         "GET /hello?x=1 HTTP/1.1\r\nHost: app.example\r\nTE: trailers\r\n"
                         "Proxy-Authorization: secret\r\nX-Client: 1\r\nConnection: close\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) == 0) break;
    std::this_thread::sleep_for(50ms);  // the application may not listen yet
  } while (std::chrono::steady_clock::now() < deadline);
  // An assertion, because the body is parsed as JSON next and an error page would only cause a
  // confusing parse failure. The answer is printed to show what came instead.
  ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("X-App: yes"), std::string::npos);
  EXPECT_EQ(answer.find("timeout=99"), std::string::npos);
  // The application answers with the request as it received it, so the checks below look at the
  // far side of the proxy.
  const Json seen = Json::parse(bodyOf(answer));
  EXPECT_EQ(seen.at("url"), "/hello?x=1");
  std::vector<std::string> names;
  // rawHeaders alternates names and values (name at 0, value at 1, name at 2), so a step of two
  // collects the names in the order they arrived.
  for (std::size_t index = 0; index < seen.at("rawHeaders").size(); index += 2) {
    names.push_back(corvel::lowercased(seen.at("rawHeaders")[index].get<std::string>()));
  }
  // "connection" is the proxy's own for its hop to the application.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "x-client", "connection"}));

  // An upgrade is passed on with every header and then spliced.
  const std::string upgraded =
      loopbackExchange(port,
                       "GET /socket HTTP/1.1\r\nHost: app.example\r\nConnection: "
                       "Upgrade\r\nUpgrade: test\r\n\r\nping",
                       "echo:ping");
  // "ping" was sent in the same write as the upgrade request, so the echo proves that bytes
  // arriving behind the headers are passed on and not lost. The connection stays open after a 101,
  // which is why the exchange stops at "echo:ping".
  EXPECT_EQ(upgraded.rfind("HTTP/1.1 101", 0), 0u) << upgraded;
  EXPECT_NE(upgraded.find("echo:ping"), std::string::npos);
  // Eight is the length of "X-Seen: ". The header's value is the base64 of the JSON list of
  // headers that the application received.
  const auto seenAt = upgraded.find("X-Seen: ") + 8;
  const auto seenHeaders =
      corvel::base64Decode(upgraded.substr(seenAt, upgraded.find("\r\n", seenAt) - seenAt));
  // The decoded value is dereferenced below, so the test must stop here if the header was not
  // base64.
  ASSERT_TRUE(seenHeaders.has_value());
  EXPECT_EQ(Json::parse(*seenHeaders),
            Json::parse(R"(["Host","app.example","Connection","Upgrade","Upgrade","test"])"));

  // A header line without a colon. The whole answer is compared, so nothing may be added to it,
  // and the read ends because the proxy closes the connection.
  EXPECT_EQ(loopbackExchange(port, "GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");

  // With the application gone the proxy stays healthy and answers 502.
  engine().run({"rm", "--force", app});
  const std::string down =
      loopbackExchange(port, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // The proxy container was not restarted, so this also shows that it survives the loss of its
  // upstream.
  EXPECT_EQ(down.rfind("HTTP/1.1 502", 0), 0u) << down;
  EXPECT_NE(down.find("text/plain"), std::string::npos);
  EXPECT_EQ(bodyOf(down).find("Tavrin app is unavailable.\n"), 0u) << down;
  // The proxy answers this path itself; with the application removed, a forwarded request would
  // have given 502 again.
  EXPECT_EQ(loopbackExchange(
                port, "GET /__tavrin_health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                .rfind("HTTP/1.1 204", 0),
            0u);
}

// --- egress --------------------------------------------------------------------------------

// A TLS certificate for `name`, made by the host's openssl.
struct TestCertificate {
  // Both fields hold PEM text, which is passed to containers in environment variables, so no file
  // has to be mounted.
  std::string certificate;
  std::string key;
};

TestCertificate makeCertificate(const docker_test::DockerTestEngine& engine,
                                const std::string& name) {
  // A directory of its own for each certificate keeps the fixed file names from overwriting one
  // another.
  const auto directory = engine.directory() / uniqueName("certificate");
  std::filesystem::create_directories(directory);
  SubprocessRequest request;
  request.executable = "/usr/bin/openssl";
  // The certificate is self-signed, so the client can use the same text as its trusted CA. The
  // name is also given as subjectAltName because TLS clients check it there, and -nodes leaves the
  // key unencrypted so that the server can load it without a passphrase.
  request.arguments = {"req",
                       "-x509",
                       "-newkey",
                       "ec",
                       "-pkeyopt",
                       "ec_paramgen_curve:prime256v1",
                       "-nodes",
                       "-days",
                       "2",
                       "-subj",
                       "/CN=" + name,
                       "-addext",
                       "subjectAltName=DNS:" + name,
                       "-keyout",
                       (directory / "key.pem").string(),
                       "-out",
                       (directory / "cert.pem").string()};
  request.timeout = 60s;
  request.maximumCapturedBytes = 65536;
  // A failing openssl is reported by its status, and its error output goes into the exception
  // since it explains what was wrong.
  const auto result = engine.runner().run(request);
  if (result.status != 0)
    throw std::runtime_error("openssl failed: " + docker_test::outputText(result.standardError));
  auto read = [&](const char* file) {
    std::ifstream in(directory / file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  return {read("cert.pem"), read("key.pem")};
}

// Adds to the proxy fixture what the egress tests share: a built egress image, an internal
// application network, an outer network and a certificate for one destination name. Clients run on
// the application network, the proxy joins both, and each test decides on which side the
// destination server stands.
class EgressEngineTest : public ProxyEngineTest {
 protected:
  void SetUp() override {
    ProxyEngineTest::SetUp();
    // A skip raised in ProxyEngineTest::SetUp returns only from that function, so it has to be
    // checked again at this level before anything is built.
    if (IsSkipped()) return;
    image_ = buildProxy("egress");
    appNetwork_ = uniqueName("egress-app-net");
    egressNetwork_ = uniqueName("egress-out-net");
    appSubnet_ = createSubnetNetwork(appNetwork_, /*internal=*/true);
    egressSubnet_ = createSubnetNetwork(egressNetwork_, /*internal=*/false);
    // The name has to be settled before the certificate is made for it, and startUpstream later
    // uses it as the network alias.
    upstreamName_ = uniqueName("upstream") + ".example.net";
    certificate_ = makeCertificate(engine(), upstreamName_);
  }

  // The destination server on `network`, reachable there under its dotted alias.
  std::string startUpstream(const std::string& network, const std::string& subnet) {
    const std::string name = uniqueName("egress-upstream");
    // A fixed address lets a test write it into a policy rule or hand it to the client; the return
    // value is this address.
    const std::string address = hostOf(subnet, 80);
    // Root inside the container may bind the low ports 80 and 443 that the policy rules refer to.
    // --ip works here because the network was created with an explicit subnet.
    runNodeDaemon(name, "upstream.js",
                  {"--user", "0:0", "--network", network, "--ip", address, "--network-alias",
                   upstreamName_, "--env", "SERVER_NAME=" + upstreamName_, "--env",
                   "TLS_CERT=" + certificate_.certificate, "--env", "TLS_KEY=" + certificate_.key});
    return address;
  }

  std::vector<std::string> clientArguments(const std::string& scenario,
                                           const std::string& proxyHost,
                                           std::vector<std::string> extra = {}) {
    // The client joins the application network only, so a connection to the outer network can
    // succeed only by way of the proxy. The server's own certificate serves as the trusted CA.
    std::vector<std::string> arguments = {"--network", appNetwork_,
                                          "--env",     "SCENARIO=" + scenario,
                                          "--env",     "PROXY_HOST=" + proxyHost,
                                          "--env",     "UPSTREAM_NAME=" + upstreamName_,
                                          "--env",     "TLS_CA=" + certificate_.certificate};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  std::string image_, appNetwork_, egressNetwork_, appSubnet_, egressSubnet_, upstreamName_;
  TestCertificate certificate_;
};

TEST_F(EgressEngineTest, RefusesAConfigurationItCannotVerify) {
  // The starting point is a valid deny_all configuration, so each exit below comes from the one
  // change made to it.
  const auto policy = TavrinEgressConfiguration::withPolicy(
      TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::denyAll, {}));
  auto both = policy.dockerEnvironment();
  // A policy and the legacy flag contradict each other, and the proxy refuses to start instead of
  // choosing one.
  both.push_back("TAVRIN_EGRESS_LEGACY_PUBLIC=1");
  EXPECT_EQ(exitStatusWith(image_, both), 64);
  auto tampered = policy.dockerEnvironment();
  // Entry 0 is the base64 policy and entry 1 its hash, which stays as it was.
  tampered[0].pop_back();  // the base64 loses its padding
  EXPECT_EQ(exitStatusWith(image_, tampered), 64);
}

TEST_F(EgressEngineTest, EnforcesThePolicyTheScreeningAndTheCapacity) {
  // The destination stands on the application network here, with a private address that the proxy
  // would normally refuse.
  const std::string upstreamAddress = startUpstream(appNetwork_, appSubnet_);
  const auto rule = [](std::string host, RuntimeEgressSchemeV1 scheme) {
    return TavrinCanonicalEgressPolicy::Rule{
        std::move(host),
        static_cast<std::uint16_t>(scheme == RuntimeEgressSchemeV1::http ? 80 : 443), scheme};
  };
  // make refuses rules that are out of order, so the rows cannot be swapped at will: the address
  // starts with a digit, which sorts before letters, and for each host http comes before https.
  const auto configuration =
      TavrinEgressConfiguration::withPolicy(TavrinCanonicalEgressPolicy::make(
          RuntimeEgressModeV1::allowList, {rule(upstreamAddress, RuntimeEgressSchemeV1::http),
                                           rule(upstreamAddress, RuntimeEgressSchemeV1::https),
                                           rule(upstreamName_, RuntimeEgressSchemeV1::http),
                                           rule(upstreamName_, RuntimeEgressSchemeV1::https)}));
  const std::string proxy = uniqueName("egress-proxy");
  auto environment = configuration.dockerEnvironment();
  // Makes the proxy treat this private subnet as public. Without it the destination would be
  // refused even though the policy lists it, as the legacy container further down shows.
  environment.push_back("TAVRIN_EGRESS_TEST_ONLY_PUBLIC_SUBNETS=" + appSubnet_);
  runHardenedProxy(proxy, image_, {appNetwork_, egressNetwork_}, environment);
  waitForHealthyContainer(docker(), proxy);
  auto profile = proxyContainerSecurityProfile({appNetwork_, egressNetwork_});
  // The profile receives the policy's own variables and not the test-only one.
  profile.egressEnvironment = configuration.dockerEnvironment();
  expectProxyProfile(proxy, profile);
  const std::string proxyAddress = proxy;  // the client finds it by name on the app network

  const Json allowed = runEgressClient(clientArguments("allow_list", proxyAddress));
  EXPECT_EQ(allowed.at("tunnel"), "HTTP/1.1 200 Connection Established");
  EXPECT_EQ(allowed.at("tlsBody"), "hello over tls from " + upstreamName_);
  // The host is on the list but this port is not, so a rule admits a pair of host and port and not
  // the host as a whole.
  EXPECT_EQ(allowed.at("otherPort"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(allowed.at("plainAllowed").at("status"), 200);
  EXPECT_EQ(allowed.at("plainAllowed").at("body"), "hello over http, host " + upstreamName_);
  EXPECT_EQ(allowed.at("plainOtherHost"), 403);
  EXPECT_EQ(allowed.at("health"), 204);

  const Json capacity = runEgressClient(
      clientArguments("capacity", proxyAddress, {"--env", "UPSTREAM_ADDRESS=" + upstreamAddress}));
  // The limit is 128 tunnels at once. The next one gets 503 and not 403, so a client can tell lack
  // of room from a denial.
  EXPECT_EQ(capacity.at("established"), 128);
  EXPECT_EQ(capacity.at("extraTunnel"), "HTTP/1.1 503 Service Unavailable");
  // Turning away the extra tunnel has not cost any of the existing ones.
  EXPECT_EQ(capacity.at("held"), 128);
  // Plain requests draw on the same capacity as tunnels, so they are refused as well while it is
  // used up.
  EXPECT_EQ(capacity.at("extraRequest").at("status"), 503);
  EXPECT_EQ(capacity.at("extraRequest").at("body"),
            "Tavrin egress capacity is temporarily exhausted.\n");
  // A new tunnel succeeds again, so closed ones give their places back.
  EXPECT_EQ(capacity.at("afterwards"), "HTTP/1.1 200 Connection Established");

  // Without the test-only subnet the real predicate refuses every private destination, whatever
  // the mode allows.
  const std::string legacy = uniqueName("egress-legacy");
  runHardenedProxy(legacy, image_, {appNetwork_, egressNetwork_},
                   TavrinEgressConfiguration::legacyPublic().dockerEnvironment());
  waitForHealthyContainer(docker(), legacy);
  const Json refused = runEgressClient(
      clientArguments("real_predicate", legacy, {"--env", "UPSTREAM_ADDRESS=" + upstreamAddress}));
  // The whole object is compared, so a missing or additional result fails too. The destinations
  // cover a private address by name and by number, loopback in both spellings and a link-local
  // address.
  EXPECT_EQ(refused, Json::parse(R"({"UPSTREAM_NAME:443":"HTTP/1.1 403 Forbidden",
      "127.0.0.1:443":"HTTP/1.1 403 Forbidden","UPSTREAM_ADDRESS:443":"HTTP/1.1 403 Forbidden",
      "169.254.169.254:443":"HTTP/1.1 403 Forbidden","localhost:443":"HTTP/1.1 403 Forbidden",
      "plain":403})"));

  const std::string denying = uniqueName("egress-deny");
  runHardenedProxy(denying, image_, {appNetwork_, egressNetwork_},
                   TavrinEgressConfiguration::withPolicy(
                       TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::denyAll, {}))
                       .dockerEnvironment());
  waitForHealthyContainer(docker(), denying);
  // deny_all refuses both tunnels and plain requests but still answers the health path, without
  // which the container could never have been reported healthy.
  const Json denied = runEgressClient(clientArguments("deny_all", denying));
  EXPECT_EQ(denied.at("connect"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(denied.at("plain").at("status"), 403);
  EXPECT_EQ(denied.at("plain").at("body"), "Tavrin egress policy denied this destination.\n");
  EXPECT_EQ(denied.at("health"), 204);
}

TEST_F(EgressEngineTest, TransparentModeAnswersDNSAndPassesTLSThrough) {
  // The destination sits behind the egress network, where only the proxy can see its name.
  startUpstream(egressNetwork_, egressSubnet_);
  // publicHTTPS takes no rules and is the one mode in which the configuration reports transparent
  // HTTPS.
  const auto configuration = TavrinEgressConfiguration::withPolicy(
      TavrinCanonicalEgressPolicy::make(RuntimeEgressModeV1::publicHTTPS, {}));
  // The address lies outside the 10.200 to 10.249 range used for test networks, so it cannot
  // belong to one of them. The test only looks the name up and does not connect to it.
  const auto mapping = TavrinCanonicalPrivateDNSMappingV2::make(
      {{"attachment-1", "pg.db.tavrin.internal", "10.254.0.9"}});
  std::vector<std::string> expectedEnvironment = configuration.dockerEnvironment();
  // The proxy is told the clients' subnet, the one in which it gets its own fixed address below.
  expectedEnvironment.push_back("TAVRIN_TRANSPARENT_SUBNET=" + appSubnet_);
  expectedEnvironment.push_back("TAVRIN_PRIVATE_DNS_B64=" +
                                corvel::base64Encode(corvel::asBytes(mapping.canonicalJSONData())));
  expectedEnvironment.push_back("TAVRIN_PRIVATE_DNS_SHA256=" + mapping.sha256());
  // Two lists are kept apart: the expected one goes into the profile, and this copy gets the
  // test-only variable in addition.
  auto environment = expectedEnvironment;
  // The destination is on the egress network this time, so that is the subnet to be treated as
  // public.
  environment.push_back("TAVRIN_EGRESS_TEST_ONLY_PUBLIC_SUBNETS=" + egressSubnet_);

  const std::string proxy = uniqueName("egress-transparent");
  // The address must be known before the container exists because the client gets it as its DNS
  // server. Host 53 is just a fixed choice within the subnet.
  const std::string endpoint = hostOf(appSubnet_, 53);
  // --ip applies to the first network, so the application network has to come first. The proxy
  // runs as user 10001 without capabilities; the sysctl is what lets it bind ports below 1024,
  // such as 53 for DNS and 443 for TLS.
  runHardenedProxy(proxy, image_, {appNetwork_, egressNetwork_}, environment,
                   {"--ip", endpoint, "--sysctl", "net.ipv4.ip_unprivileged_port_start=0"});
  waitForHealthyContainer(docker(), proxy);
  auto profile = proxyContainerSecurityProfile({appNetwork_, egressNetwork_});
  profile.egressEnvironment = expectedEnvironment;
  // The sysctl is an addition to the usual flags, so the profile has to name it for this
  // container.
  profile.sysctls = {{"net.ipv4.ip_unprivileged_port_start", "0"}};
  expectProxyProfile(proxy, profile);

  const Json result = runEgressClient(
      clientArguments("public_https", endpoint,
                      {"--dns", endpoint, "--env", "PRIVATE_NAME=pg.db.tavrin.internal"}));
  // The destination's name resolves to the proxy itself. The client then opens TLS to that
  // address, and the proxy finds the real destination from the server name in the handshake.
  EXPECT_EQ(result.at("lookup"), endpoint);
  EXPECT_EQ(result.at("a"), Json::parse(R"([{"address":")" + endpoint + R"(","ttl":5}])"));
  // ENODATA means that the name exists but has no IPv6 address, so clients stay with the IPv4
  // answer that leads to the proxy.
  EXPECT_EQ(result.at("aaaa"), "ENODATA");
  // A mapped private name gets the address from the mapping and not the proxy's own, unlike the
  // public name above.
  EXPECT_EQ(result.at("privateName"), Json::parse(R"(["10.254.0.9"])"));
  EXPECT_EQ(result.at("blockedName"), "EREFUSED");
  // The client trusts only the destination's certificate, so reading this body shows that the TLS
  // session ends at the destination and not at the proxy.
  EXPECT_EQ(result.at("tlsBody"), "hello over tls from " + upstreamName_);
  // Closed before the handshake: the client sees the close or a reset.
  const std::string nameless = result.at("withoutServerName").get<std::string>();
  EXPECT_TRUE(nameless == "closed" || nameless.rfind("error:", 0) == 0) << nameless;
  // Nothing listens on the forward proxy's port in this mode, so the connection is refused
  // outright instead of being answered with an HTTP status.
  EXPECT_EQ(result.at("forwardPort"), "ECONNREFUSED");
}

}  // namespace
}  // namespace tavrin
