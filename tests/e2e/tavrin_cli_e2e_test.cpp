// The command-line tool as a user runs it: the `tavrin` of the signed bundle, started as a
// subprocess with its words, standard input and a private HOME and XDG directories, against the
// agent of the same bundle, devcloud and the real Docker engine, on a computer prepared as the
// desktop application prepares it (an account of devcloud, the agent enrolled, the tool linked
// into ~/.local/bin and command-line access enabled). Every answer is read as a script reads it:
// the exit status and the keys of the one result envelope.
//
// The tests share one devcloud, one agent and one deployment of examples/hello, in their order:
// the identity commands, then the deploy, an unchanged redeploy, an edit, the logs, the address,
// domains, stop and start, a rollback, an environment value, and the delete. A test after a
// failed first deploy is skipped.
//
// Needs the signed bundle of this build, TAVRIN_TEST_DOCKER_HOST and
// TAVRIN_TEST_MANAGED_BUILD_CATALOG (scripts/test sets both), and devcloud; skipped otherwise.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "devcloud/testing/devcloud_process.h"
#include "platform/codesign/bundle_signer.h"
#include "platform/codesign/signing_key.h"
#include "shared/agent/device_session.h"
#include "shared/agent/hosting_profile.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/json.h"
#include "tests/e2e/e2e_support.h"

namespace tavrin::e2e {
namespace {

using corvel::Json;
using corvel::devcloud::testing::DevcloudOptions;
using corvel::devcloud::testing::DevcloudProcess;
using Keys = std::set<std::string>;

// Both bundle paths are relative to the bundle's root. This one places the client, names it to the
// signer and later starts it, so the three uses have to stay the same text.
constexpr std::string_view kDesktopClientPath = "Contents/MacOS/corvel-desktop";
// Appended to the bundle root that bundledTool works out from the agent's path.
constexpr std::string_view kToolPath = "Contents/Helpers/tavrin";
constexpr const char* kCatalogVariable = "TAVRIN_TEST_MANAGED_BUILD_CATALOG";
// A deploy builds the application and both proxies; the first on an engine takes long.
constexpr auto kDeployLimit = std::chrono::seconds(1200);

// The envelope keys a script can rely on, by producer.
const Keys kSuccessKeys = {"command", "data", "schema_version", "status", "warnings"};
// The expectations compare these sets for equality, so a key that the tool adds fails a test just
// as a lost key does. Change the set together with the tool's output.
const Keys kDeploySuccessKeys = {"command", "data", "phase", "schema_version", "status",
                                 "warnings"};
// A failure still carries "data", which expectFailure wants as an empty object. The deploy's
// failure also has "phase" and is checked in its own test.
const Keys kFailureKeys = {"command", "data", "error", "schema_version", "status", "warnings"};
// One shape for an app wherever it is reported: list, show, start and the "app" of a rollback. An
// unchanged deploy answers with the same keys plus "privacy".
const Keys kAppKeys = {"cpu_cores",  "framework", "id",         "local_url",
                       "memory_mb",  "name",      "provider_instance", "public_url",
                       "runtime_application_id", "state", "url"};
// Shared by "domain add" and the entries of "domain list".
const Keys kRouteKeys = {"cloudflare_managed", "dns_record_name",  "dns_record_type",
                         "dns_record_value",   "domain_status",    "hostname",
                         "id",                 "ownership_verified", "production",
                         "readiness_status",   "status",           "tls_status"};

// A value that is not an object gives the empty set, so a wrong shape shows up as a readable
// mismatch between two sets.
Keys keysOf(const Json& object) {
  Keys keys;
  if (!object.is_object()) return keys;
  for (auto entry = object.begin(); entry != object.end(); ++entry) keys.insert(entry.key());
  return keys;
}

// One run of the tool: its exit status and both streams.
struct ToolRun {
  // Absent when the tool was still running at its limit, and 128 + signal when a signal ended it.
  // An absent value equals no number, so a timeout fails the comparisons with an exit status.
  std::optional<int> exitCode;
  std::string out;
  std::string err;

  // The result envelope: the last line of standard output.
  Json envelope() const {
    // The search runs from the end and the last line with text decides. With --stream-json the
    // output may be event, event, result: the result is parsed and the events are passed over. If
    // that last line is not JSON the answer is null, and no earlier line is tried in its place.
    const std::vector<std::string> all = lines(out);
    for (auto line = all.rbegin(); line != all.rend(); ++line) {
      if (line->empty()) continue;
      try {
        return corvel::parseJson(*line);
      } catch (const std::exception&) {
        return Json();
      }
    }
    return Json();
  }
  Json data() const { return envelope().value("data", Json()); }
  std::string errorCode() const {
    const Json found = envelope();
    return found.contains("error") ? found["error"].value("code", "") : "";
  }
  // Cut to 4000 characters per stream, so a failed deploy with a long build log stays readable in
  // the test output.
  std::string describe() const {
    return "exit " + (exitCode ? std::to_string(*exitCode) : std::string("none")) +
           "\nstdout: " + out.substr(0, 4000) + "\nstderr: " + err.substr(0, 4000);
  }
};

// A successful envelope of `command` with `status`, as the common producer writes it.
void expectSuccess(const ToolRun& run, std::string_view command,
                   std::string_view status = "succeeded") {
  // The checks here do not stop the test, so one failed run reports its exit status, keys and
  // status together.
  EXPECT_EQ(run.exitCode, 0) << run.describe();
  const Json envelope = run.envelope();
  EXPECT_EQ(keysOf(envelope), kSuccessKeys) << run.describe();
  EXPECT_EQ(envelope.value("schema_version", ""), "tavrin.cli.result.v2");
  EXPECT_EQ(envelope.value("command", ""), command) << run.describe();
  EXPECT_EQ(envelope.value("status", ""), status) << run.describe();
  // The default is null, not an array, so a missing "warnings" fails here as well as a warning
  // that was not expected.
  EXPECT_EQ(envelope.value("warnings", Json()), Json::array());
}

// The deploy's own success envelope, which also names the last phase.
void expectDeploySuccess(const ToolRun& run, std::string_view status) {
  EXPECT_EQ(run.exitCode, 0) << run.describe();
  const Json envelope = run.envelope();
  EXPECT_EQ(keysOf(envelope), kDeploySuccessKeys) << run.describe();
  EXPECT_EQ(envelope.value("schema_version", ""), "tavrin.cli.result.v2");
  EXPECT_EQ(envelope.value("command", ""), "deploy");
  EXPECT_EQ(envelope.value("status", ""), status) << run.describe();
  // Both outcomes the tests pass in, "succeeded" and "no_change", have to end in this phase: a
  // deploy with nothing to do still reports it.
  EXPECT_EQ(envelope.value("phase", ""), "privacy");
  EXPECT_EQ(envelope.value("warnings", Json()), Json::array());
}

// A failure of a command other than deploy.
void expectFailure(const ToolRun& run, std::string_view command, std::string_view code, int exit) {
  // The exit status goes with the kind of failure: the tests expect 2 for words or input the tool
  // refuses and 4 for an app it cannot find.
  EXPECT_EQ(run.exitCode, exit) << run.describe();
  const Json envelope = run.envelope();
  EXPECT_EQ(keysOf(envelope), kFailureKeys) << run.describe();
  EXPECT_EQ(envelope.value("command", ""), command);
  EXPECT_EQ(envelope.value("status", ""), "failed");
  EXPECT_EQ(envelope.value("data", Json()), Json::object());
  const Json error = envelope.value("error", Json::object());
  EXPECT_EQ(error.value("code", ""), code) << run.describe();
  Keys keys = keysOf(error);
  // "details" may be there or not, so it is taken out before the comparison. The other four keys
  // are required and a further one fails.
  keys.erase("details");
  EXPECT_EQ(keys, (Keys{"code", "message", "retryable", "suggested_command"})) << error.dump();
}

// The host name of an "https://host/" address.
std::string hostOf(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return {};
  const std::size_t end = url.find('/', start + 3);
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

// Watches the arguments of every process on the computer for one text while it runs.
class ArgumentWatch {
 public:
  // The thread starts in the initialiser list, so watching has begun by the time the constructor
  // returns or soon after. Create the watch before the text is handed to a program.
  explicit ArgumentWatch(std::string needle)
      : needle_(std::move(needle)), thread_([this] { watch(); }) {}
  // A test that leaves early still joins the thread here. Destroying a std::thread that is
  // joinable would end the whole test program.
  ~ArgumentWatch() { stop(); }

  // Ends the watch and returns what it found, as "pid name" entries. The join comes before the
  // read, so the pass in progress is finished and counted. A second call, such as the
  // destructor's, finds nothing to join and does no harm.
  std::vector<std::string> stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return found_;
  }

 private:
  void watch() {
    // The flag is read between passes, so a pass over the process list that has begun is
    // completed.
    while (!done_) {
      DIR* processes = ::opendir("/proc");
      if (processes == nullptr) return;
      while (const dirent* entry = ::readdir(processes)) {
        // In /proc the directories of processes are named by their number. The other entries, such
        // as "meminfo", start with a letter and are passed over.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const fs::path proc = fs::path("/proc") / entry->d_name;
        // The kernel separates the arguments in cmdline with zero bytes, which std::string holds
        // like other characters. The search therefore also finds the text inside a longer
        // argument, as in "--env=NAME=text".
        if (argumentsOf(proc / "cmdline").find(needle_) == std::string::npos) continue;
        std::lock_guard lock(mutex_);
        // A process that lives through several passes is recorded once per pass. Its name is read
        // separately, so it is blank if the process ended in between.
        found_.push_back(std::string(entry->d_name) + " " + argumentsOf(proc / "comm"));
      }
      ::closedir(processes);
      // Often enough for a short-lived client process, without taking a core for itself.
      std::this_thread::sleep_for(2ms);
    }
  }

  // A process may end while it is read: what was read, or nothing.
  static std::string argumentsOf(const fs::path& file) {
    // A process that ended after the directory was listed has no file to open. That is normal here
    // and counts as no arguments.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    std::string text;
    char chunk[4096];
    ssize_t count;
    // Files in /proc report a size of zero, so the length cannot be asked for beforehand: the text
    // is read in chunks until the end. An error ends the loop as well and keeps what came before
    // it.
    while ((count = ::read(descriptor, chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return text;
  }

  std::string needle_;
  // Written by the thread that stops the watch and read by the watching one without the lock,
  // hence atomic. The list of findings is what the mutex guards.
  std::atomic<bool> done_ = false;
  std::mutex mutex_;
  std::vector<std::string> found_;
  // Declared last because members are initialised in the order of their declaration. The new
  // thread uses the text, flag, mutex and list at once, so they have to exist before it starts.
  std::thread thread_;
};

// The fixture of the whole suite. GoogleTest makes a new object for each test, so what the tests
// hand on to one another (ids, addresses, the expected page) is in static members. By default the
// tests run in the order they are written, and the later ones rely on that: a new test has to
// leave the app, servedPage_ and appUrl_ in agreement for the next.
class TavrinCLITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The conditions are tested before anything is created, and the first one that is not met
    // becomes the reason of the skip. They are also preconditions: prepareSuite dereferences the
    // engine socket and the Node 22 image without asking again, and the null check has to precede
    // the use of the catalog as a path.
    const char* catalog = std::getenv(kCatalogVariable);
    if (std::string_view(TAVRIN_BUNDLE_SIGNING_KEY).empty() ||
        !fs::exists(TAVRIN_BUNDLED_AGENT) || !fs::exists(bundledTool())) {
      skipReason_ = "the build assembles no signed bundle (no signing key)";
    } else if (!testEngineSocket()) {
      skipReason_ = "TAVRIN_TEST_DOCKER_HOST names no Docker engine";
    } else if (catalog == nullptr || !node22Image(catalog)) {
      skipReason_ = "TAVRIN_TEST_MANAGED_BUILD_CATALOG names no catalog with a Node 22 image";
    } else if (!DevcloudProcess::available()) {
      skipReason_ = "this build has no devcloud";
    } else {
      prepareSuite(catalog);
    }
  }

  static void TearDownTestSuite() {
    // The agent is ended first, while devcloud is still running, and the private root goes last
    // because the agent keeps its data there.
    if (agent_) {
      ::kill(agent_->pid(), SIGTERM);
      // The agent is expected to handle SIGTERM and exit by itself with 0. Had the signal simply
      // killed it, waitForExit would give 128 + 15 = 143 and fail here.
      EXPECT_EQ(agent_->waitForExit(120s), 0) << agent_->text(Child::err);
      agent_.reset();
    }
    // For a run in which the delete test failed or was not reached. After a successful delete the
    // lookups by label find nothing to remove.
    if (!runtimeApplicationId_.empty()) removeDockerObjectsOf(runtimeApplicationId_);
    devcloud_.reset();
    std::error_code ignored;
    // The error code keeps remove_all from throwing, so a file that cannot be removed does not
    // fail a suite that has passed. The path is empty when the suite was skipped.
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  void SetUp() override {
    // A missing requirement skips the test, while a preparation that began and broke off fails it.
    // The reason has to be looked at first, as prepared_ is false in both cases.
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(prepared_) << "the suite's preparation failed";
  }

  // The agent's log of a failed test, for its diagnosis.
  void TearDown() override {
    if (!HasFailure() || !agent_) return;
    // The agent's output is read only when somebody asks for it, so what has arrived since the
    // last read is fetched first. Of a log of 10000 characters the part from 4000 on is printed.
    agent_->drain();
    const std::string& log = agent_->text(Child::err);
    std::cerr << "agent log (tail):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  // The agent is expected three directories below the bundle's root. The first step up drops its
  // file name and the next three lead to the folder that holds "Contents", where kToolPath begins.
  static fs::path bundledTool() {
    return fs::path(TAVRIN_BUNDLED_AGENT).parent_path().parent_path().parent_path().parent_path() /
           kToolPath;
  }

  // --- the computer, prepared as the desktop application prepares it --------------------------

  static void prepareSuite(const char* catalog) {
    // A fatal assertion in a helper ends only that helper. The check on the next line stops the
    // preparation, since everything after it builds on root_.
    makePrivateRoot("/tmp/tvcli-XXXXXX", catalog, root_, environment_);
    if (::testing::Test::HasFatalFailure()) return;

    // The e2e client stands at the desktop application's path of a bundle signed with the
    // build's key: it plays the desktop's part.
    const fs::path bundle = root_ / "Desktop.app";
    const std::vector<corvel::codesign::BundleExecutable> clients = {
        {std::string(kDesktopClientPath), "com.fennbrook.corvel"}};
    // The executable is copied in before the bundle is signed, because the signature has to cover
    // the file as it will run. Changing the bundle afterwards would break it.
    corvel::codesign::installExecutable(TAVRIN_E2E_CLIENT, bundle, std::string(kDesktopClientPath));
    corvel::codesign::signBundle(
        bundle, corvel::codesign::SigningKey::fromPemFile(TAVRIN_BUNDLE_SIGNING_KEY), clients);
    desktopClient_ = bundle / kDesktopClientPath;

    // The project: examples/hello with the Dockerfile its write-dockerfile writes here.
    project_ = root_ / "hello";
    fs::copy(TAVRIN_EXAMPLES_HELLO, project_, fs::copy_options::recursive);
    fs::remove_all(project_ / ".tavrin");  // a link an earlier deploy of the example left there
    // The template names its base image by a placeholder, which is replaced by the reference the
    // catalog pins. A template without the placeholder makes replace throw out_of_range.
    std::string dockerfile = readFile(project_ / "Dockerfile.in");
    dockerfile.replace(dockerfile.find("@TAVRIN_NODE_22_IMAGE@"),
                       std::string_view("@TAVRIN_NODE_22_IMAGE@").size(), *node22Image(catalog));
    writeFile(project_ / "Dockerfile", dockerfile);
    // Read before a test edits the site, so it stays the page of the first release. The rollback
    // is judged by it.
    page_ = readFile(project_ / "site" / "index.html");

    // Taken before devcloud starts, because devcloud is told to listen on this very port. The lock
    // lasts until the process ends, so another run does not get the port while this one is still
    // cleaning up.
    ASSERT_NO_FATAL_FAILURE(holdEdgePort(compiledEdgePort()));
    DevcloudOptions options;
    options.extraArguments = {"--tunnel-listen", "127.0.0.1:" + compiledEdgePort()};
    devcloud_ = std::make_unique<DevcloudProcess>(options);
    // The agent gets the private environment and nothing of the caller's, so its data goes under
    // root_ and it reaches the engine through the socket link in "run".
    agent_ = std::make_unique<Child>(TAVRIN_BUNDLED_AGENT, std::vector<std::string>{},
                                     environment_);
    // The calls that follow need an agent that is listening. Its own log line tells when that is
    // so; after 60 seconds the preparation gives up with the log.
    ASSERT_TRUE(agent_->waitFor(Child::err, "runtime-agent/lifecycle] serving"))
        << agent_->text(Child::err);
    // Enrolment comes before the tool, because enabling the tool needs the device id and the
    // owner's bearer header that it yields.
    ASSERT_NO_FATAL_FAILURE(enrolComputer());
    ASSERT_NO_FATAL_FAILURE(enableTheTool());
    // Reached only if no assertion above returned early, so prepared_ is true just for a complete
    // preparation.
    prepared_ = true;
  }

  // Makes one call to the agent as the desktop application. It writes the request to a file, runs
  // the e2e client on it and turns the printed line into an Answer. The optional parts become the
  // client's options: a secret, the project folder or the two environment envelopes.
  static Answer desktop(std::string_view selector, const Json& payload = Json::object(),
                        std::optional<std::string> secret = std::nullopt,
                        bool withProject = false,
                        std::optional<std::pair<std::string, std::string>> envelopes =
                            std::nullopt,
                        std::chrono::seconds limit = 120s) {
    // The file names are unique, so a later call does not overwrite the request or secret of an
    // earlier one. They lie under root_ and are removed with it.
    const fs::path request = root_ / "requests" / (unique("request") + ".json");
    writeFile(request, Json{{"protocol_version", 12},
                            {"request_id", unique("e2e")},
                            {"payload", payload}}
                           .dump());
    std::vector<std::string> arguments{"desktop", std::string(selector), request.string()};
    if (secret) {
      // The client is given the name of the file, not the secret, so the text does not appear
      // among its arguments.
      const fs::path file = root_ / "requests" / (unique("secret") + ".txt");
      writeFile(file, *secret);
      arguments.insert(arguments.end(), {"--secret", file.string()});
    }
    if (withProject) arguments.insert(arguments.end(), {"--directory", project_.string()});
    // Not to be combined with `secret`: the client keeps one list of secret files and each of the
    // two options replaces it, so just these envelopes would be sent.
    if (envelopes) {
      const fs::path build = root_ / "requests" / (unique("build") + ".env");
      const fs::path runtime = root_ / "requests" / (unique("runtime") + ".env");
      writeFile(build, envelopes->first);
      writeFile(runtime, envelopes->second);
      arguments.insert(arguments.end(), {"--secrets", build.string(), runtime.string()});
    }
    Child child(desktopClient_, arguments, environment_);
    // The client exits with 0 for an error reply too, so this fails when the call could not be
    // made or did not end in time. It does not stop the function, and the caller still gets an
    // Answer.
    EXPECT_EQ(child.waitForExit(limit), 0) << selector << ": " << child.text(Child::err);
    const std::string& out = child.text(Child::out);
    Answer answer;
    try {
      const Json line = corvel::parseJson(out.substr(0, out.find('\n')));
      if (line.contains("error")) {
        answer.error = line["error"];
      } else {
        answer.payload = line.at("payload");
      }
    } catch (const std::exception& error) {
      // Output that cannot be read is turned into an error. The caller's check of ok() then fails
      // and describe() shows what the client printed.
      answer.error = Json{{"client_output", out}, {"parse", error.what()}};
    }
    return answer;
  }

  static void enrolComputer() {
    // The runtime is prepared before the computer is enrolled. Downloads are refused, so the
    // preparation has to succeed with what is already on the computer.
    const Answer prepared = desktop("prepareRuntime:withReply:",
                                    {{"release_channel", "stable"}, {"allow_download", false}});
    ASSERT_TRUE(prepared.ok()) << prepared.describe();

    DevcloudOwner owner;
    ASSERT_NO_FATAL_FAILURE(signUpOwner(*devcloud_, owner));
    userId_ = owner.userId;
    orgId_ = owner.orgId;
    bearer_ = owner.bearer;
    const Answer enrolled = desktop("enrollRuntimeDevice:withReply:", Json(owner.enrolment));
    ASSERT_TRUE(enrolled.ok()) << enrolled.describe();
    deviceId_ = enrolled.payload.at("device_id");
    // The profile is named by user, workspace and device. The device id comes from the reply to
    // the enrolment, so the activation cannot come earlier.
    const corvel::RuntimeHostingProfileIdentityRequest identity{userId_, orgId_, deviceId_};
    const Answer activated = desktop("activateRuntimeHostingProfile:withReply:", Json(identity));
    ASSERT_TRUE(activated.ok()) << activated.describe();
  }

  // The desktop links the bundle's tool into ~/.local/bin, enables it at the backend and hands
  // the agent the credential.
  static void enableTheTool() {
    // canonical resolves links and throws if the tool does not exist, so the agent is given the
    // real path within the bundle.
    const Json executable{{"executable_path", fs::canonical(bundledTool()).string()}};
    const Answer installed = desktop("installRuntimeCLIExecutable:withReply:", executable);
    ASSERT_TRUE(installed.ok()) << installed.describe();
    // From here on the tool is started through this link, as a user's shell would find it. If the
    // reply names no path, the empty string fails the check for a link below.
    tool_ = installed.payload.value("destination_path", "");
    ASSERT_TRUE(fs::is_symlink(tool_)) << installed.describe();

    const auto enabled = devcloud_->call("POST", "personal-cloud/cli-authorization",
                                         Json{{"org_id", orgId_}, {"device_id", deviceId_}},
                                         {bearer_});
    ASSERT_EQ(enabled.status, 201) << enabled.body;
    authorizationId_ = enabled.json()["authorization_id"];
    const std::string credential = enabled.json()["credential"];
    // The request carries the size and digest of the credential, and the credential itself travels
    // separately as the secret. Both describe its exact bytes: it has to be passed on without a
    // line feed or other change.
    const Json install{{"authorization_id", authorizationId_},
                       {"backend_base_url", devcloud_->backendUrl() + "/api/v1/"},
                       {"org_id", orgId_},
                       {"user_id", userId_},
                       {"device_id", deviceId_},
                       {"credential_bytes", credential.size()},
                       {"credential_sha256", corvel::sha256Digest(std::string_view(credential))}};
    const Answer stored =
        desktop("installRuntimeCLIAuthorization:credential:withReply:", install, credential);
    ASSERT_TRUE(stored.ok()) << stored.describe();
    // A reply without an error is not enough: the agent also has to report the access as enabled.
    ASSERT_EQ(stored.payload.value("enabled", false), true) << stored.describe();
  }

  // --- the tool ----------------------------------------------------------------------------

  static ToolRun tavrin(const std::vector<std::string>& words,
                    std::chrono::seconds limit = 120s,
                    const std::optional<std::string>& standardInput = std::nullopt) {
    // The wait reads both streams to their end before the texts are copied. If the limit passes
    // first, the exit status stays absent, the output so far is kept and the child's destructor
    // kills the tool.
    Child child(tool_, words, environment_, standardInput);
    ToolRun run;
    run.exitCode = child.waitForExit(limit);
    run.out = child.text(Child::out);
    run.err = child.text(Child::err);
    return run;
  }

  // Asks the given address directly, without the edge, which is how an app's local address is
  // checked. A status other than 200 comes back as text such as "(status 404)", which a comparison
  // with a page can print.
  static std::string httpGet(const std::string& url) {
    const auto response = devcloud_->client().request("GET", url);
    return response.status == 200 ? response.body
                                  : "(status " + std::to_string(response.status) + ")";
  }

  // What a visitor of `url` gets through devcloud's edge: the body, or "(status N)".
  static std::string visit(const std::string& url) {
    // The connection goes to the edge and the app is named in the Host header. The public name
    // therefore needs no DNS entry on this computer.
    const auto response = devcloud_->client().request("GET", devcloud_->edgeHttpUrl(),
                                                      std::nullopt, {"Host: " + hostOf(url)});
    return response.status == 200 ? response.body
                                  : "(status " + std::to_string(response.status) + ")";
  }

  static bool visitorSees(const std::string& url, const std::string& page) {
    // The whole body has to match, so an error page or the page of another release does not count.
    // A release may take a moment to be served, so the visit is repeated for up to 60 seconds.
    return eventually([&] { return visit(url) == page; }, 60s);
  }

  // The containers of the app that run now.
  static std::vector<std::string> runningContainers() {
    // The label ties a container to its app, and -q prints just the ids, one on a line. Without
    // -a, stopped containers are left out.
    return lines(docker({"ps", "-q", "--filter", "label=io.tavrin.app-id=" + runtimeApplicationId_}));
  }

  // Removes what the engine holds for one app, found by its label. Containers go first, stopped
  // ones included, because Docker refuses to remove a network or volume that a container still
  // uses.
  static void removeDockerObjectsOf(const std::string& app) {
    const std::string label = "label=io.tavrin.app-id=" + app;
    for (const std::string& name : lines(docker({"ps", "-aq", "--filter", label}))) {
      docker({"rm", "-f", "--", name});
    }
    for (const std::string& name : lines(docker({"network", "ls", "-q", "--filter", label}))) {
      docker({"network", "rm", "--", name});
    }
    for (const std::string& name : lines(docker({"volume", "ls", "-q", "--filter", label}))) {
      docker({"volume", "rm", "-f", "--", name});
    }
    for (const std::string& name : lines(docker({"images", "-q", "--filter", label}))) {
      docker({"rmi", "-f", "--", name});
    }
  }

  // Needs the first deploy of the suite.
  static bool deployed() { return !appUrl_.empty(); }

  // Empty means the suite can run; a text is both the sign to skip and the message.
  static inline std::string skipReason_;
  static inline bool prepared_ = false;
  static inline fs::path root_;
  static inline std::vector<std::string> environment_;
  static inline fs::path desktopClient_;
  static inline fs::path tool_;
  static inline fs::path project_;
  // The page as the example ships it, served by the first release and again after the rollback.
  static inline std::string page_;
  static inline std::unique_ptr<DevcloudProcess> devcloud_;
  static inline std::unique_ptr<Child> agent_;
  static inline std::string userId_;
  static inline std::string orgId_;
  static inline std::string deviceId_;
  static inline std::string bearer_;
  static inline std::string authorizationId_;
  // The app the deploy made, as the tool reported it.
  static inline std::string appId_;
  // The current public address. It also tells whether the suite has a deployed app, and the
  // address test replaces it.
  static inline std::string appUrl_;
  // The id by which Docker objects are labelled. It differs in purpose from appId_, which
  // devcloud's routes and the tool's answers use.
  static inline std::string runtimeApplicationId_;
  // An edited deploy has to report another release than this one, and the rollback has to return
  // to it.
  static inline std::string firstReleaseId_;
  // Kept beyond the edit because the project folder still holds this page after the rollback, and
  // the next deploy of the folder serves it again.
  static inline std::string editedPage_;
  // The page the app's active release serves.
  static inline std::string servedPage_;
};

// devcloud's billing routes answer only the desktop's session; the tool's start and rollback
// read the billing summary first.
#define SKIP_WITHOUT_DEPLOY() \
  if (!deployed()) GTEST_SKIP() << "the first deploy of the suite failed";

TEST_F(TavrinCLITest, TheIdentityCommandsAnswerForThePreparedComputer) {
  const ToolRun whoami = tavrin({"whoami", "--output", "json"});
  expectSuccess(whoami, "whoami");
  const Json identity = whoami.data();
  EXPECT_EQ(keysOf(identity), (Keys{"authorization_id", "device_id", "scopes", "token_expires_at",
                                    "user_id", "workspace_id"}))
      << identity.dump();
  // The expected ids come from devcloud's and the agent's replies during the preparation, so the
  // tool is compared with an independent source.
  EXPECT_EQ(identity.value("user_id", ""), userId_);
  EXPECT_EQ(identity.value("workspace_id", ""), orgId_);
  EXPECT_EQ(identity.value("device_id", ""), deviceId_);
  EXPECT_EQ(identity.value("authorization_id", ""), authorizationId_);
  const std::regex date(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(identity.value("token_expires_at", ""), date)) << identity.dump();
  const Json scopes = identity.value("scopes", Json::array());
  ASSERT_TRUE(scopes.is_array() && !scopes.empty()) << identity.dump();
  // The order is part of the answer: doctor and capabilities are compared below with this same
  // array, and arrays are equal only in the same order.
  EXPECT_TRUE(std::is_sorted(scopes.begin(), scopes.end())) << scopes.dump();

  const ToolRun status = tavrin({"status", "--output", "json"});
  expectSuccess(status, "status");
  const Json state = status.data();
  EXPECT_EQ(keysOf(state),
            (Keys{"cli_enabled", "cli_locked", "device_enrolled", "device_id",
                  "device_session_expires_at", "runtime", "runtime_backend", "user_id",
                  "workspace_id"}))
      << state.dump();
  EXPECT_EQ(state.value("cli_enabled", false), true);
  // The default is the opposite of what is expected. A missing "cli_locked" would read as true and
  // fail, instead of passing unnoticed.
  EXPECT_EQ(state.value("cli_locked", true), false);
  EXPECT_EQ(state.value("runtime", ""), "ready");
  EXPECT_EQ(state.value("device_enrolled", false), true);
  EXPECT_EQ(state.value("device_id", ""), deviceId_);
  EXPECT_EQ(state.value("workspace_id", ""), orgId_);
  EXPECT_EQ(state.value("user_id", ""), userId_);

  const ToolRun doctor = tavrin({"doctor", "--output", "json"});
  expectSuccess(doctor, "doctor");
  const Json report = doctor.data();
  EXPECT_EQ(keysOf(report), (Keys{"authorization", "blockers", "deployment", "device",
                                  "device_id", "runtime", "scopes", "token_expires_at", "user_id",
                                  "workspace_id"}))
      << report.dump();
  // These four have to be ready even if "blockers" is not empty, since an entry there may concern
  // something a deployment does not need.
  for (const char* ready : {"authorization", "runtime", "device", "deployment"}) {
    EXPECT_EQ(report.value(ready, ""), "ready") << ready << ": " << report.dump();
  }
  // This build's agent names what it cannot run (datastores) without blocking a deployment.
  for (const Json& blocker : report.value("blockers", Json::array())) {
    EXPECT_EQ(keysOf(blocker), (Keys{"code", "message"})) << blocker.dump();
  }
  EXPECT_EQ(report.value("scopes", Json()), scopes);
  EXPECT_EQ(report.value("user_id", ""), userId_);

  const ToolRun capabilities = tavrin({"capabilities", "--output", "json"});
  expectSuccess(capabilities, "capabilities");
  const Json document = capabilities.data();
  // Only the number of keys is fixed here, and the ones that matter to this suite are checked by
  // name below.
  EXPECT_EQ(keysOf(document).size(), 21u) << document.dump();
  EXPECT_EQ(document.value("capability_contract_version", 0), 1);
  EXPECT_EQ(document.value("runtime_available", false), true) << document.dump();
  EXPECT_EQ(document.value("role_scopes", Json()), scopes);
  EXPECT_EQ(document.value("active_profile", Json()),
            (Json{{"user_id", userId_}, {"workspace_id", orgId_}, {"device_id", deviceId_}}));
  // Again with the opposite default, so the document has to say explicitly that dotenv files are
  // not read.
  EXPECT_EQ(document.value("reads_dotenv_automatically", true), false);
  const Json commands = document.value("commands", Json::array());
  EXPECT_NE(std::find(commands.begin(), commands.end(), "deploy"), commands.end())
      << commands.dump();

  // A word after a command that takes none: the generic failure envelope, exit 2.
  expectFailure(tavrin({"whoami", "now"}), "whoami", "invalid_command", 2);
}

TEST_F(TavrinCLITest, TheIdentityCommandsPrintKeyAndValueLinesInTextMode) {
  // Lines that have to be among those printed. Others may be there too, so these lists need not be
  // complete.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"whoami", {"user_id: " + userId_, "workspace_id: " + orgId_, "device_id: " + deviceId_}},
      {"status", {"cli_enabled: true", "cli_locked: false", "runtime: ready",
                  "device_enrolled: true"}},
      {"doctor", {"authorization: ready", "deployment: ready", "device_id: " + deviceId_}},
      {"capabilities", {"runtime_available: true", "capability_contract_version: 1"}},
  };
  for (const auto& [command, wanted] : expected) {
    SCOPED_TRACE(command);
    const ToolRun run = tavrin({command, "--output", "text"});
    EXPECT_EQ(run.exitCode, 0) << run.describe();
    const std::vector<std::string> printed = lines(run.out);
    ASSERT_FALSE(printed.empty()) << run.describe();
    EXPECT_NE(printed.front().front(), '{') << "JSON in text mode: " << run.out;
    // One "key: value" line per key, in ascending key order.
    std::vector<std::string> keys;
    // The key is the text before the first colon: "runtime: ready" gives "runtime". Colons within
    // a value, as in a time, do not matter.
    for (const std::string& line : printed) keys.push_back(line.substr(0, line.find(':')));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << run.out;
    for (const std::string& line : wanted) {
      EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end())
          << "no line \"" << line << "\" in\n" << run.out;
    }
  }
}

TEST_F(TavrinCLITest, TheAppCommandsAnswerBeforeAnyApp) {
  expectSuccess(tavrin({"list"}), "list");
  // No apps is an empty array, not null or a missing key, so a script can loop over it without a
  // special case.
  EXPECT_EQ(tavrin({"list"}).data(), Json::array());
  // Every command that names an app looks it up among the agent's records first.
  const std::vector<std::pair<std::vector<std::string>, std::string>> lookups = {
      {{"show", "nothing-here"}, "show"},
      {{"logs", "nothing-here"}, "logs"},
      {{"stop", "nothing-here"}, "stop"},
      {{"rollback", "nothing-here"}, "rollback"},
      {{"delete", "nothing-here", "--yes"}, "delete"},
      {{"domain", "list", "nothing-here"}, "domain list"},
      {{"address", "get", "nothing-here"}, "address"},
      {{"env", "list", "nothing-here"}, "env list"},
  };
  // The second member is the command as the failure envelope names it, which need not be the words
  // typed: "address get" fails as "address", while its success is reported as "address get". The
  // delete is given --yes, because without it the command is refused before it gets to the lookup.
  for (const auto& [words, command] : lookups) {
    SCOPED_TRACE(command);
    const ToolRun run = tavrin(words);
    expectFailure(run, command, "app_not_found", 4);
  }
  // The deploy's own failure envelope also names its phase and a suggested action.
  const ToolRun missing = tavrin({"deploy", (root_ / "no-such-folder").string()});
  // A folder that does not exist is bad input and gives 2, unlike the 4 of an app that is not
  // found.
  EXPECT_EQ(missing.exitCode, 2) << missing.describe();
  EXPECT_EQ(keysOf(missing.envelope()), (Keys{"command", "data", "error", "phase", "schema_version",
                                             "status", "warnings"}))
      << missing.describe();
  const Json error = missing.envelope().value("error", Json::object());
  // The deploy offers an "action" object where other commands have "suggested_command", so
  // expectFailure does not fit it.
  EXPECT_EQ(keysOf(error), (Keys{"action", "code", "message", "retryable"})) << error.dump();
  EXPECT_EQ(keysOf(error.value("action", Json::object())), (Keys{"kind", "message"}));
}

// --- the life of one app -------------------------------------------------------------------

TEST_F(TavrinCLITest, ADeployServesTheFolderAtItsPublicAddress) {
  // The first deploy of the suite, and the one whose results the following tests use. It gets the
  // long limit because the images may have to be built from nothing.
  const ToolRun run = tavrin({"deploy", project_.string()}, kDeployLimit);
  expectDeploySuccess(run, "succeeded");
  const Json data = run.data();
  EXPECT_EQ(keysOf(data), (Keys{"database", "id", "local_url", "name", "operation_id", "privacy",
                                "release_id", "status", "url"}))
      << data.dump();
  EXPECT_EQ(data.value("status", ""), "live");
  EXPECT_EQ(data.value("name", ""), "hello");
  // The expected value is null. The default is an object, so leaving the key out fails too: the
  // app has no database and the envelope has to say so.
  EXPECT_EQ(data.value("database", Json::object()), Json());
  const std::string url = data.value("url", "");
  ASSERT_TRUE(url.starts_with("https://") && !hostOf(url).empty()) << data.dump();
  EXPECT_TRUE(visitorSees(url, page_)) << visit(url);

  const ToolRun show = tavrin({"show", "hello"});
  appId_ = data.value("id", "");
  firstReleaseId_ = data.value("release_id", "");
  // The deploy's answer has no such key, so it is taken from "show".
  runtimeApplicationId_ = show.data().value("runtime_application_id", "");
  ASSERT_FALSE(runtimeApplicationId_.empty()) << show.describe();
  // Set after the last fatal assertion. A deploy that stops earlier leaves it empty, and the tests
  // that need the app are skipped instead of failing one after another.
  appUrl_ = url;
  servedPage_ = page_;
}

TEST_F(TavrinCLITest, TheAppIsListedAndShown) {
  SKIP_WITHOUT_DEPLOY();
  const ToolRun list = tavrin({"list"});
  expectSuccess(list, "list");
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(list.data().size(), 1u) << list.describe();
  EXPECT_EQ(keysOf(list.data()[0]), kAppKeys) << list.describe();
  const ToolRun show = tavrin({"show", "hello"});
  expectSuccess(show, "show");
  const Json app = show.data();
  EXPECT_EQ(keysOf(app), kAppKeys) << show.describe();
  // Both commands have to describe the app identically, value by value, and not just with the same
  // keys.
  EXPECT_EQ(app, list.data()[0]);
  EXPECT_EQ(app.value("id", ""), appId_);
  EXPECT_EQ(app.value("name", ""), "hello");
  EXPECT_EQ(app.value("state", ""), "running");
  EXPECT_EQ(app.value("url", Json()), appUrl_);
  EXPECT_EQ(app.value("public_url", Json()), appUrl_);
  EXPECT_EQ(app.value("runtime_application_id", Json()), runtimeApplicationId_);
  // The app also has to answer on this computer at its local address, without passing through the
  // edge.
  EXPECT_EQ(httpGet(app.value("local_url", "")), page_) << app.dump();
  EXPECT_FALSE(runningContainers().empty());
  const ToolRun text = tavrin({"list", "--output", "text"});
  EXPECT_EQ(text.exitCode, 0) << text.describe();
  EXPECT_EQ(lines(text.out).size(), 2u) << "a header and one app: " << text.out;
}

TEST_F(TavrinCLITest, AnUnchangedRedeployChangesNothing) {
  SKIP_WITHOUT_DEPLOY();
  const ToolRun again = tavrin({"deploy", project_.string()}, kDeployLimit);
  expectDeploySuccess(again, "no_change");
  // With nothing to do, the deploy answers with the app as it is instead of the result of an
  // operation, so there is no "operation_id" or "release_id" to expect.
  Keys expected = kAppKeys;
  expected.insert("privacy");
  EXPECT_EQ(keysOf(again.data()), expected) << again.describe();
  EXPECT_EQ(again.data().value("url", Json()), appUrl_);
  EXPECT_TRUE(visitorSees(appUrl_, page_)) << visit(appUrl_);
}

TEST_F(TavrinCLITest, AnEditedRedeployServesTheEdit) {
  SKIP_WITHOUT_DEPLOY();
  // The page changes, and the server now logs every request (for the logs that follow).
  editedPage_ = page_;
  // The new heading differs in length from the old one, so the count is that of the text being
  // replaced.
  editedPage_.replace(editedPage_.find("<h1>Hello from Tavrin</h1>"),
                      std::string_view("<h1>Hello from Tavrin</h1>").size(),
                      "<h1>Hello again from Tavrin</h1>");
  writeFile(project_ / "site" / "index.html", editedPage_);
  std::string server = readFile(project_ / "server.js");
  const std::string anchor = "const name = decodeURIComponent(";
  // Finds the end of the line that declares `name`, so that the new statement goes below it, where
  // the variable exists. If the server no longer has that line, both searches give npos and the
  // assertion stops the test before the insertion.
  const std::size_t line = server.find('\n', server.find(anchor));
  ASSERT_NE(line, std::string::npos);
  server.insert(line + 1, "    console.log(\"served \" + name);\n");
  writeFile(project_ / "server.js", server);

  const ToolRun edited = tavrin({"deploy", project_.string(), "--stream-json"}, kDeployLimit);
  expectDeploySuccess(edited, "succeeded");
  const Json data = edited.data();
  EXPECT_EQ(data.value("id", ""), appId_);
  EXPECT_EQ(data.value("url", ""), appUrl_);
  // The app and its address stay the same across deploys, while the release has to be a new one.
  EXPECT_NE(data.value("release_id", ""), firstReleaseId_);
  // Progress events come first, one JSON object per line, the inspect phase leading.
  const std::vector<std::string> printed = lines(edited.out);
  ASSERT_GT(printed.size(), 1u) << edited.describe();
  // The last line is left out, as it is the result envelope that was checked above. With five
  // lines, those at 0 to 3 are events. The assertion before the loop makes sure that there is at
  // least one.
  for (std::size_t index = 0; index + 1 < printed.size(); ++index) {
    const Json event = corvel::parseJson(printed[index]);
    EXPECT_EQ(event.value("schema_version", ""), "tavrin.cli.event.v2") << printed[index];
    if (index == 0) {
      EXPECT_EQ(event.value("phase", ""), "inspect") << printed[index];
    }
  }
  EXPECT_TRUE(visitorSees(appUrl_, editedPage_)) << visit(appUrl_);
  servedPage_ = editedPage_;
}

TEST_F(TavrinCLITest, LogsShowAndFollowTheAppsOutput) {
  SKIP_WITHOUT_DEPLOY();
  // The answer is ignored: the visit is made for the line that the server logs. That line exists
  // only since the edit of the previous test.
  const auto visitPath = [](const std::string& path) {
    devcloud_->client().request("GET", devcloud_->edgeHttpUrl() + path, std::nullopt,
                                {"Host: " + hostOf(appUrl_)});
  };
  // Served paths are unique markers; the JSON writer escapes their slash.
  const std::string visited = unique("logs");
  visitPath(visited);
  const auto logged = [&](const ToolRun& run) {
    const Json data = run.data();
    return data.is_array() && std::any_of(data.begin(), data.end(), [&](const Json& entry) {
             return entry.value("message", "") == "served /" + visited;
           });
  };
  ToolRun logs;
  EXPECT_TRUE(eventually(
      [&] {
        // The run is kept outside the lambda, so the checks that follow look at the last attempt,
        // the one that held the marker.
        logs = tavrin({"logs", "hello", "--tail", "50"});
        return logged(logs);
      },
      60s))
      << logs.describe();
  expectSuccess(logs, "logs");
  ASSERT_TRUE(logs.data().is_array()) << logs.describe();
  for (const Json& entry : logs.data()) {
    EXPECT_EQ(keysOf(entry), (Keys{"message", "sequence", "stream", "timestamp"})) << entry.dump();
  }
  // In text mode: time, stream and message, separated by tabs.
  const ToolRun text = tavrin({"logs", "hello", "--tail", "50", "--output", "text"});
  EXPECT_EQ(text.exitCode, 0) << text.describe();
  // The marker can stand in the expression as it is. It has the form "logs-1a2b3c4d-5e6", with the
  // first 12 characters of a UUID after the prefix, and none of these has a special meaning there.
  const std::regex logLine("[^\t]+\t[^\t]+\tserved /" + visited);
  const std::vector<std::string> printed = lines(text.out);
  EXPECT_TRUE(std::any_of(printed.begin(), printed.end(),
                          [&](const std::string& one) { return std::regex_match(one, logLine); }))
      << text.out;

  // Following is a stream: refused in the default mode, and in stream-json it goes on writing
  // new lines until it is interrupted.
  expectFailure(tavrin({"logs", "hello", "--follow"}), "logs", "stream_output_required", 2);
  // Started directly instead of through tavrin(), which waits for the end: the follower has to be
  // running while the visits are made.
  Child follower(tool_, {"logs", "hello", "--follow", "--stream-json", "--tail", "1"},
                 environment_);
  const std::string marker = "follow-" + unique("visit");
  ASSERT_TRUE(eventually(
      [&] {
        // The visit is repeated in each round, because one made before the follower was connected
        // might not be shown. waitFor keeps what it has read, so a marker that arrives late is
        // still found in a later round.
        visitPath(marker);
        return follower.waitFor(Child::out, marker, 2s);
      },
      60s))
      << follower.text(Child::out) << follower.text(Child::err);
  follower.signal(SIGINT);
  // The exit status itself is left open; what counts is that the follower ends within 30 seconds
  // of the interrupt.
  EXPECT_TRUE(follower.waitForExit(30s).has_value()) << "the follower did not end on SIGINT";
  bool seen = false;
  for (const std::string& one : lines(follower.text(Child::out))) {
    // Other lines may come first, such as the one asked for with --tail. The marker can appear
    // several times, once per visit, and each of those lines is checked.
    if (one.find(marker) == std::string::npos) continue;
    const Json event = corvel::parseJson(one);
    // The events of the log stream have their own schema version, v1, unlike the v2 of the
    // deploy's progress events.
    EXPECT_EQ(event.value("schema_version", ""), "tavrin.cli.event.v1") << one;
    EXPECT_EQ(event.value("event", ""), "log") << one;
    EXPECT_EQ(event.value("app_id", ""), appId_) << one;
    EXPECT_EQ(event.value("message", ""), "served /" + marker) << one;
    seen = true;
  }
  EXPECT_TRUE(seen) << follower.text(Child::out);
}

TEST_F(TavrinCLITest, TheAddressIsReadCheckedAndChanged) {
  SKIP_WITHOUT_DEPLOY();
  const ToolRun get = tavrin({"address", "get", "hello"});
  expectSuccess(get, "address get");
  const Keys addressKeys = {"hostname", "id", "local_sync_pending", "revision", "url"};
  EXPECT_EQ(keysOf(get.data()), addressKeys) << get.describe();
  EXPECT_EQ(get.data().value("url", Json()), appUrl_);
  EXPECT_EQ(get.data().value("id", ""), appId_);
  EXPECT_EQ(get.data().value("local_sync_pending", true), false);

  // A fresh name for each run, so that it can be expected to be free.
  const std::string slug = unique("hello");
  const ToolRun check = tavrin({"address", "check", "hello", slug});
  expectSuccess(check, "address check");
  EXPECT_EQ(keysOf(check.data()), (Keys{"available", "hostname", "suggestions"}))
      << check.describe();
  EXPECT_EQ(check.data().value("available", false), true) << check.describe();
  const std::string hostname = check.data().value("hostname", "");
  EXPECT_TRUE(hostname.starts_with(slug + ".")) << check.describe();
  // A name the tool refuses as input gives 2, and the failure names the command "address", without
  // "check".
  expectFailure(tavrin({"address", "check", "hello", "-x"}), "address", "invalid_input", 2);

  const ToolRun set = tavrin({"address", "set", "hello", slug}, 300s);
  expectSuccess(set, "address set");
  EXPECT_EQ(keysOf(set.data()), addressKeys) << set.describe();
  const std::string url = set.data().value("url", "");
  // The address that is set has to be the very one the check announced.
  EXPECT_EQ(url, "https://" + hostname + "/") << set.describe();
  // A change of address raises the revision above the one read at the start of the test.
  EXPECT_GT(set.data().value("revision", 0), get.data().value("revision", 0));
  EXPECT_EQ(set.data().value("local_sync_pending", true), false) << set.describe();
  ASSERT_TRUE(visitorSees(url, servedPage_)) << visit(url);
  // The following tests visit the app by this address. It is taken over only once the page has
  // been seen there.
  appUrl_ = url;
}

TEST_F(TavrinCLITest, ACustomDomainIsAddedCheckedAndRemoved) {
  SKIP_WITHOUT_DEPLOY();
  // Lists the domains of the app, checks the shape of each entry and returns their names. It is
  // used before and after the removal.
  const auto domains = [] {
    const ToolRun list = tavrin({"domain", "list", "hello"});
    expectSuccess(list, "domain list");
    std::vector<std::string> hostnames;
    for (const Json& route : list.data()) {
      EXPECT_EQ(keysOf(route), kRouteKeys) << route.dump();
      hostnames.push_back(route.value("hostname", ""));
    }
    return hostnames;
  };
  const std::string domain = unique("www") + ".example.com";
  const ToolRun added = tavrin({"domain", "add", "hello", domain});
  expectSuccess(added, "domain add");
  EXPECT_EQ(keysOf(added.data()), kRouteKeys) << added.describe();
  EXPECT_EQ(added.data().value("hostname", ""), domain);
  // Adding a domain that is already there succeeds and changes nothing, so a script can repeat the
  // command.
  expectSuccess(tavrin({"domain", "add", "hello", domain}), "domain add", "no_change");
  const auto listed = domains();
  EXPECT_NE(std::find(listed.begin(), listed.end(), domain), listed.end());

  // Once its DNS names the app's address, the check finds the domain active.
  devcloud_->hook("PUT", "dns/records",
                  {{"hostname", domain},
                   {"value", added.data().value("dns_record_value", hostOf(appUrl_))}});
  const ToolRun checked = tavrin({"domain", "check", "hello", domain});
  expectSuccess(checked, "domain check");
  EXPECT_EQ(checked.data().value("domain_status", ""), "active") << checked.describe();

  const ToolRun removed = tavrin({"domain", "remove", "hello", domain});
  expectSuccess(removed, "domain remove");
  EXPECT_EQ(removed.data().value("hostname", ""), domain);
  const auto left = domains();
  EXPECT_EQ(std::find(left.begin(), left.end(), domain), left.end());
  // The DNS record was made by this test through devcloud's hook, so the test takes it away again.
  devcloud_->hook("DELETE", "dns/records/" + domain);
}

TEST_F(TavrinCLITest, StopTakesTheAppOffAndStartBringsItBack) {
  SKIP_WITHOUT_DEPLOY();
  const ToolRun stop = tavrin({"stop", "hello"}, 300s);
  expectSuccess(stop, "stop");
  EXPECT_EQ(keysOf(stop.data()), (Keys{"provider_instance", "stopped"})) << stop.describe();
  EXPECT_EQ(stop.data().value("stopped", false), true);
  // Whatever differs from the page counts as off, be it an error status or another body.
  EXPECT_TRUE(eventually([] { return visit(appUrl_) != servedPage_; }, 60s)) << "still served";
  const std::string label = "label=io.tavrin.app-id=" + runtimeApplicationId_;
  // Being unreachable is not enough: the containers themselves have to stop. They are polled
  // because they may outlast the answer by a moment.
  EXPECT_TRUE(eventually([] { return runningContainers().empty(); }, 60s))
      << docker({"ps", "--filter", label});
  EXPECT_NE(tavrin({"show", "hello"}).data().value("state", ""), "running");

  const ToolRun start = tavrin({"start", "hello"}, 600s);
  expectSuccess(start, "start");
  EXPECT_EQ(keysOf(start.data()), kAppKeys) << start.describe();
  EXPECT_EQ(start.data().value("state", ""), "running") << start.describe();
  // A start brings back the release that was active before, with the edited page and at the
  // changed address.
  EXPECT_TRUE(visitorSees(appUrl_, servedPage_)) << visit(appUrl_);
}

TEST_F(TavrinCLITest, RollbackReturnsToTheFirstRelease) {
  SKIP_WITHOUT_DEPLOY();
  // The command names no release, so the tool chooses the earlier one itself. The expected id is
  // that of the first deploy.
  const ToolRun rollback = tavrin({"rollback", "hello"}, kDeployLimit);
  expectSuccess(rollback, "rollback");
  const Json data = rollback.data();
  EXPECT_EQ(keysOf(data), (Keys{"app", "operation"})) << data.dump();
  const Json operation = data.value("operation", Json::object());
  EXPECT_EQ(operation.value("kind", ""), "rollback") << operation.dump();
  EXPECT_EQ(operation.value("state", ""), "succeeded") << operation.dump();
  EXPECT_EQ(operation.value("release_id", Json()), firstReleaseId_) << operation.dump();
  EXPECT_EQ(keysOf(data.value("app", Json::object())), kAppKeys);
  EXPECT_TRUE(visitorSees(appUrl_, page_)) << visit(appUrl_);
  // Only the running release has gone back. The project folder still holds the edited page, which
  // the next deploy from it will serve.
  servedPage_ = page_;
}

TEST_F(TavrinCLITest, AnEnvironmentValueFromStandardInputReachesOnlyTheContainer) {
  SKIP_WITHOUT_DEPLOY();
  const std::string name = "HELLO_TOKEN";
  // Random, so a match in a log, a file or an argument list cannot be a coincidence.
  const std::string value = "tok-" + corvel::randomUUID(corvel::LetterCase::lower);
  // Started before the value is given to the tool and stopped after the redeploy, so the commands
  // in between are covered.
  ArgumentWatch watch(value);

  // The line feed ends the input as a shell's echo would. The searches below look for the value
  // without it.
  const ToolRun set = tavrin({"env", "set", "hello", name, "--stdin"}, kDeployLimit, value + "\n");
  expectSuccess(set, "env set");
  EXPECT_EQ(keysOf(set.data()), (Keys{"app_id", "name", "release_id", "removed", "updated", "url"}))
      << set.describe();
  EXPECT_EQ(set.data().value("updated", false), true);
  EXPECT_EQ(set.data().value("name", ""), name);
  EXPECT_TRUE(visitorSees(appUrl_, servedPage_)) << visit(appUrl_);

  const ToolRun list = tavrin({"env", "list", "hello"});
  expectSuccess(list, "env list");
  const Json variables = list.data().value("variables", Json::array());
  EXPECT_TRUE(std::any_of(variables.begin(), variables.end(), [&](const Json& variable) {
    return variable.value("name", "") == name && variable.value("scope", "") == "runtime";
  })) << list.describe();

  // In the environment of the app's processes (a wrapper reads it from the container's secrets
  // volume; the first process may be an init).
  const auto containerHasIt = [&] {
    for (const std::string& container : runningContainers()) {
      // The whole environments are fetched and searched in this process. Putting the value into
      // the command would make it an argument of docker, and the watch would report the test
      // itself.
      const std::string environments =
          docker({"exec", container, "sh", "-c", "cat /proc/[0-9]*/environ 2>/dev/null"});
      if (environments.find(name + "=" + value) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(containerHasIt()) << "no container of the app has " << name;
  // The folder deploys again over the changed release. What it runs is what the folder declares
  // (its manifest and --env), so the value set above is no part of it.
  const ToolRun redeployed = tavrin({"deploy", project_.string()}, kDeployLimit);
  // A new release and not "no_change", because the value set above made the running one differ
  // from what the folder declares.
  expectDeploySuccess(redeployed, "succeeded");
  EXPECT_TRUE(visitorSees(appUrl_, editedPage_)) << visit(appUrl_);
  servedPage_ = editedPage_;

  // Nowhere else: no process's arguments, no container's command or configured environment,
  // none of the tool's output, the agent's log, devcloud's request log, or any file of the
  // private home in clear but the agent's keychain item, which only its owner can read.
  EXPECT_EQ(watch.stop(), std::vector<std::string>{});
  for (const ToolRun* run : std::initializer_list<const ToolRun*>{&set, &list, &redeployed}) {
    EXPECT_EQ(run->out.find(value), std::string::npos) << run->out;
    EXPECT_EQ(run->err.find(value), std::string::npos) << run->err;
  }
  for (const std::string& container : runningContainers()) {
    // These fields are what anyone who may inspect a container can read, so the value has to be
    // absent from them even though the container's processes may hold it.
    const std::string command =
        docker({"inspect", "--format",
                "{{json .Path}} {{json .Args}} {{json .Config.Cmd}} {{json .Config.Env}}",
                container});
    EXPECT_EQ(command.find(value), std::string::npos) << container << ": " << command;
  }
  // Collects the latest output first; otherwise the search would miss what the agent wrote after
  // the last read.
  agent_->drain();
  EXPECT_EQ(agent_->text(Child::err).find(value), std::string::npos) << "the agent logged it";
  EXPECT_EQ(agent_->text(Child::out).find(value), std::string::npos) << "the agent printed it";
  EXPECT_EQ(devcloud_->hook("GET", "requests").dump().find(value), std::string::npos);
  const fs::path agentKeychain =
      root_ / "data" / "keychains" / "com.fennbrook.corvel.runtime-agent";
  for (const auto& entry : fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied)) {
    // Directories, sockets and the like have no content to search, and the project folder is left
    // out.
    if (!entry.is_regular_file() || entry.path().string().starts_with(project_.string())) continue;
    if (entry.path().string().starts_with(agentKeychain.string())) {
      // The mask leaves the nine bits for owner, group and others, which have to be exactly 0600:
      // read and write for the owner and nothing for anyone else.
      EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << entry.path();
      continue;
    }
    EXPECT_EQ(readFile(entry.path()).find(value), std::string::npos)
        << "in clear in " << entry.path();
  }
}

TEST_F(TavrinCLITest, DeleteLeavesNothingOfTheApp) {
  SKIP_WITHOUT_DEPLOY();
  // Without --yes the command is refused as invalid input. The app has to survive that, as the
  // next call deletes it.
  expectFailure(tavrin({"delete", "hello"}), "delete", "invalid_input", 2);
  const ToolRun deleted = tavrin({"delete", "hello", "--yes"}, 600s);
  expectSuccess(deleted, "delete");
  EXPECT_EQ(keysOf(deleted.data()),
            (Keys{"deleted", "deleted_hostnames", "detach_operation_ids", "id", "local_ui_cleanup",
                  "name", "preserved_database_ids"}))
      << deleted.describe();
  EXPECT_EQ(deleted.data().value("deleted", false), true);
  EXPECT_EQ(deleted.data().value("id", ""), appId_);

  // Nothing in Docker: containers, networks or images of the app.
  const std::string label = "label=io.tavrin.app-id=" + runtimeApplicationId_;
  // Polled for up to two minutes, because Docker may finish removing objects after the tool has
  // answered. The three lists have to be empty in the same round.
  EXPECT_TRUE(eventually(
      [&] {
        return docker({"ps", "-aq", "--filter", label}).empty() &&
               docker({"network", "ls", "-q", "--filter", label}).empty() &&
               docker({"images", "-q", "--filter", label}).empty();
      },
      120s))
      << docker({"ps", "-a", "--filter", label}) << "\n"
      << docker({"network", "ls", "--filter", label}) << "\n"
      << docker({"images", "--filter", label});
  // Nothing served, nothing listed, no record at devcloud; the agent keeps only retired records.
  EXPECT_TRUE(visit(appUrl_).starts_with("(status ")) << visit(appUrl_);
  expectSuccess(tavrin({"list"}), "list");
  EXPECT_EQ(tavrin({"list"}).data(), Json::array());
  // Asked with the owner's own header, so the 404 means that the record is gone and not that
  // access was refused.
  const auto record = devcloud_->call("GET", "personal-cloud/apps/" + appId_ + "/address",
                                      std::nullopt, {bearer_});
  EXPECT_EQ(record.status, 404) << record.body;
  // The agent's journal is read through the desktop's call, since the tool's list no longer shows
  // the app.
  const Answer journal = desktop("listRuntimeDeployments:withReply:");
  ASSERT_TRUE(journal.ok()) << journal.describe();
  for (const Json& item : journal.payload.at("items")) {
    // Records of other apps are passed over. The deploys of this one may have left several
    // records, and each has to be retired.
    if (item.value("runtime_application_id", "") != runtimeApplicationId_) continue;
    EXPECT_EQ(item.value("state", ""), "retired") << item.dump();
  }
}

}  // namespace
}  // namespace tavrin::e2e
