/*
 * Gives tests child processes with captured output, throwaway directories and an in-process agent
 * with scripted replies. Both ways of starting a child go through posix_spawn with the words and
 * signal attributes built here, and both bound their polling by a steady-clock deadline. One
 * drives a program to its end and returns its output, the other keeps a program alive until its
 * owner is destroyed. The in-process agent looks its answers up per call under a mutex, and a
 * ready-made profile fills in five of them. Environment changes made in this process last until
 * the home that made them is destroyed.
 */
#include "cli/testing/cli_test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "shared/agent/agent_errors.h"
#include "shared/agent/operation_table.h"
#include "shared/agent/wire_codec.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// The program's path and arguments, and the environment, as the null-ended arrays posix_spawn
// takes; the arrays point into the copies held here.
struct SpawnWords {
  SpawnWords(const fs::path& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment)
      : argvText{program.string()}, envText(environment) {
    // All words must be in place before any pointer is taken: growing the vector moves the
    // strings, and a short string keeps its characters inside itself.
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    for (auto& word : argvText) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  // A copy would carry pointers into the strings of the object it was copied from.
  SpawnWords(const SpawnWords&) = delete;
  SpawnWords& operator=(const SpawnWords&) = delete;

  std::vector<std::string> argvText;
  std::vector<std::string> envText;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait for ever"; a deadline that has
// passed makes poll return at once.
int remainingMilliseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

// Directories

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so the string itself ends up holding the final
  // name.
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // A destructor must not throw, so each filesystem call here takes an error code and cleaning up
  // goes as far as it can.
  std::error_code ignored;
  // Undo 0000 or 0500 modes a test left, so that everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The mode is widened before the iterator advances, since advancing is what opens the
    // directory. Links are skipped because changing permissions follows them and would alter a
    // target outside this tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

PrivateHome::PrivateHome() : directory_("tvhm") {
  for (std::string_view name : {"run", "data", "config", "cache", "home"}) {
    fs::create_directory(root() / name);
  }
  // Replace, not add: create_directory leaves group and other bits according to the umask, and the
  // result here must be exactly 0700.
  fs::permissions(runtimeDirectory(), fs::perms::owner_all, fs::perm_options::replace);
}

PrivateHome::~PrivateHome() {
  // Holds only names that apply() changed, so nothing happens if it was never called. An empty
  // optional means the variable did not exist before, which differs from existing with an empty
  // value. The directory itself goes afterwards, as a member.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// This is the child's whole environment, so PATH and LANG have to be listed as well.
std::vector<std::string> PrivateHome::environment() const {
  return {"XDG_RUNTIME_DIR=" + runtimeDirectory().string(),
          "XDG_DATA_HOME=" + (root() / "data").string(),
          "XDG_CONFIG_HOME=" + (root() / "config").string(),
          "XDG_CACHE_HOME=" + (root() / "cache").string(),
          "HOME=" + (root() / "home").string(),
          "PATH=/usr/bin:/bin",
          "LANG=C.UTF-8"};
}

void PrivateHome::apply() {
  for (const std::string& entry : environment()) {
    // Splits at the first equals sign, so a value may contain further ones.
    const auto equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    // Only the first call records the previous value; a second apply() would otherwise save this
    // home's own paths as the ones to restore. The value is copied because setenv may invalidate
    // what getenv returned.
    if (!saved_.contains(name)) {
      const char* previous = std::getenv(name.c_str());
      saved_[name] = previous ? std::optional<std::string>(previous) : std::nullopt;
    }
    ::setenv(name.c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

// Programs

Json ProgramRun::envelope() const { return Json::parse(standardOutput); }

namespace {

// Children start with the default disposition of SIGPIPE whatever this process chose.
struct DefaultPipeSignal {
  posix_spawnattr_t attributes;
  // An ignored signal stays ignored across exec, unlike one with a handler, so the SIG_IGN set in
  // runProgram would reach the children. The signal set has an effect only together with the
  // POSIX_SPAWN_SETSIGDEF flag.
  DefaultPipeSignal() {
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultPipeSignal() { posix_spawnattr_destroy(&attributes); }
  DefaultPipeSignal(const DefaultPipeSignal&) = delete;
  DefaultPipeSignal& operator=(const DefaultPipeSignal&) = delete;
};

}  // namespace

// Feeds the input and drains both outputs in one poll loop, so neither side can block the other on
// a full pipe, then reaps the child and translates its status.
ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, const std::string& standardInput,
                      std::chrono::seconds deadline) {
  std::array<int, 2> input{-1, -1}, output{-1, -1}, error{-1, -1};
  // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of its
  // own input, it would never see that input end. The copies dup2 makes on 0, 1 and 2 stay open.
  if (::pipe2(input.data(), O_CLOEXEC) != 0 || ::pipe2(output.data(), O_CLOEXEC) != 0 ||
      ::pipe2(error.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, error[1], 2);

  SpawnWords words(program, arguments, environment);

  // A program may stop reading its input early (it refuses what is too long): the write then
  // fails with EPIPE here instead of killing the test. The program gets the default back.
  static const bool pipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)pipeSignalIgnored;
  DefaultPipeSignal spawnAttributes;

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &spawnAttributes.attributes,
                                    words.argv.data(), words.envp.data());
  // The child's ends are closed here whether or not the spawn worked. While this process kept a
  // write end open, reading the outputs would never reach their end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  ::close(error[1]);
  // posix_spawn returns the error number itself, so the message is made from that value and not
  // from errno.
  if (spawned != 0) {
    ::close(input[1]);
    ::close(output[0]);
    ::close(error[0]);
    throw std::runtime_error("posix_spawn " + program.string() + ": " + std::strerror(spawned));
  }

  ProgramRun run;
  const auto until = Clock::now() + deadline;
  std::size_t written = 0;
  int inputFd = input[1];
  // With nothing to send, closing at once shows the child an ended input. Otherwise the descriptor
  // is made non-blocking, so that a large input is written piece by piece while the outputs are
  // still being read.
  if (standardInput.empty()) {
    ::close(inputFd);
    inputFd = -1;
  } else {
    ::fcntl(inputFd, F_SETFL, O_NONBLOCK);
  }
  // Index 0 is standard output and 1 standard error in both arrays; -1 marks a stream that has
  // ended.
  int streams[2] = {output[0], error[0]};
  std::string* buffers[2] = {&run.standardOutput, &run.standardError};
  // Only the outputs keep the loop going; input still unsent does not.
  while (streams[0] >= 0 || streams[1] >= 0) {
    std::vector<pollfd> watched;
    for (int fd : streams) {
      if (fd >= 0) watched.push_back({fd, POLLIN, 0});
    }
    if (inputFd >= 0) watched.push_back({inputFd, POLLOUT, 0});
    // The time left is worked out anew on each pass, so the deadline covers all waits together:
    // with 60 seconds given and 45 used, poll gets about 15000 ms.
    const int ready = ::poll(watched.data(), watched.size(), remainingMilliseconds(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      for (int fd : streams) {
        if (fd >= 0) ::close(fd);
      }
      if (inputFd >= 0) ::close(inputFd);
      throw std::runtime_error(program.string() + " did not end before its deadline");
    }
    for (const pollfd& entry : watched) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // below then returns 0 and ends the stream.
      if (entry.revents == 0) continue;
      if (entry.fd == inputFd) {
        const ssize_t count =
            ::write(inputFd, standardInput.data() + written, standardInput.size() - written);
        if (count > 0) written += static_cast<std::size_t>(count);
        // A failed write, such as EPIPE from a child that stopped reading, ends the feeding
        // without failing the run. Closing after the last byte is what tells the child its input
        // is complete.
        if (count < 0 || written == standardInput.size()) {
          ::close(inputFd);
          inputFd = -1;
        }
        continue;
      }
      // The input was dealt with above, so a descriptor that is not standard output must be
      // standard error.
      const int index = entry.fd == streams[0] ? 0 : 1;
      char chunk[8192];
      const ssize_t count = ::read(entry.fd, chunk, sizeof chunk);
      if (count > 0) {
        buffers[index]->append(chunk, static_cast<std::size_t>(count));
      } else {
        ::close(streams[index]);
        streams[index] = -1;
      }
    }
  }
  // Still open when the child ended both outputs before taking all its input.
  if (inputFd >= 0) ::close(inputFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Background programs

BackgroundProgram::BackgroundProgram(const fs::path& program,
                                     const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& environment) {
  int error[2];
  if (::pipe2(error, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is discarded, not piped, because nobody would read it and a full pipe would
  // block the program.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, error[1], 2);
  SpawnWords words(program, arguments, environment);
  DefaultPipeSignal spawnAttributes;
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, &spawnAttributes.attributes,
                                    words.argv.data(), words.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(error[1]);
  // The destructor does not run for a constructor that throws, so the read end has to be closed
  // here.
  if (spawned != 0) {
    ::close(error[0]);
    throw std::runtime_error("posix_spawn " + program.string() + ": " + std::strerror(spawned));
  }
  standardErrorFd_ = error[0];
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Its standard error ends when it exits; then it is reaped (killed first past the deadline).
    const auto until = Clock::now() + std::chrono::seconds(10);
    // What arrives during shutdown is read and dropped, so the program cannot block on a full pipe
    // while it is ending.
    char chunk[4096];
    for (;;) {
      pollfd wait{standardErrorFd_, POLLIN, 0};
      if (::poll(&wait, 1, remainingMilliseconds(until)) <= 0) break;
      if (::read(standardErrorFd_, chunk, sizeof chunk) <= 0) break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (standardErrorFd_ >= 0) ::close(standardErrorFd_);
}

bool BackgroundProgram::waitForStandardError(std::string_view needle,
                                             std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  // Searches all text collected so far, so a needle split over two reads ("serv", then "ing") is
  // found. Text from earlier waits counts too: waiting again for the same needle returns true at
  // once.
  while (standardError_.find(needle) == std::string::npos) {
    pollfd wait{standardErrorFd_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, remainingMilliseconds(until));
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t count = ::read(standardErrorFd_, chunk, sizeof chunk);
    if (count <= 0) return false;
    // Kept even if the wait later fails, so a test can print it.
    standardError_.append(chunk, static_cast<std::size_t>(count));
  }
  return true;
}

// The test agent

TestAgent::TestAgent() = default;

// Stopped explicitly because members are destroyed in reverse order: the handlers and the mutex,
// which the listener's callbacks use, would go before the listener.
TestAgent::~TestAgent() { stop(); }

std::vector<std::uint8_t> TestAgent::reply(const Json& request, const Json& payload,
                                           std::int64_t protocolVersion) {
  // A request without request_id makes at() throw, so no reply is built for it.
  const Json envelope{{"protocol_version", protocolVersion},
                      {"request_id", request.at("request_id")},
                      {"payload", payload}};
  return bytesOf(corvel::canonicalJson(envelope));
}

void TestAgent::answer(std::string_view selector, Json payload) {
  handle(selector,
         [payload = std::move(payload)](Call& call) { return reply(call.request, payload); });
}

void TestAgent::fail(std::string_view selector, corvel::DomainError error) {
  // The return type is spelled out because a lambda that only throws would deduce void and not fit
  // Handler.
  handle(selector, [error = std::move(error)](Call&) -> std::vector<std::uint8_t> { throw error; });
}

// Replaces an earlier handler for the same selector. A call already under way keeps the copy it
// took.
void TestAgent::handle(std::string_view selector, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::string(selector)] = std::move(handler);
}

std::vector<std::string> TestAgent::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Registers one callback for each operation in the table. The test's handler is looked up when a
// call arrives, so answers may be set before or after starting.
void TestAgent::start() {
  listener_ = std::make_unique<corvel::ipc::Listener>(corvel::kRuntimeAgentCLIService,
                                                      corvel::ipc::sameUserPolicy());
  for (const corvel::AgentOperation& operation : corvel::RuntimeAgentCLIXPCProtocol::operations) {
    const std::string selector(operation.selector);
    listener_->handle(selector, [this, selector](corvel::ipc::IncomingCall& incoming) {
      // Copied out under the lock and run without it, so a handler may itself call handle() or
      // calls(); the mutex is not recursive.
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so calls that end in an error are listed too.
        calls_.push_back(selector);
        auto it = handlers_.find(selector);
        if (it != handlers_.end()) handler = it->second;
      }
      if (!handler) {
        throw corvel::RuntimeAgentErrors::nsError(
            corvel::RuntimeAgentErrorCode::deploymentUnavailable,
            "The Tavrin runtime agent cannot provide command-line access in this build.");
      }
      // The descriptors are borrowed from the incoming call; a handler must not keep the pointer
      // after it returns.
      Call call{.selector = selector,
                .request = Json::parse(incoming.body().begin(), incoming.body().end()),
                .descriptors = &incoming.descriptors()};
      incoming.reply(handler(call));
    });
  }
  listener_->start();
}

void TestAgent::stop() {
  // Harmless before start() or when repeated. Handlers and recorded calls remain, so a later
  // start() serves the same answers.
  if (listener_) listener_->stop();
  listener_.reset();
}

// A ready profile

ReadyProfile ReadyProfile::make(std::string backendBaseURL, std::string accessToken) {
  ReadyProfile profile;
  // The identifiers here, in the token and in the session must agree; a test that changes one of
  // them creates a mismatch.
  profile.authorization = {.enabled = true,
                           .locked = false,
                           .authorizationId = "cla-1",
                           .orgId = "org-1",
                           .userId = "usr-1",
                           .deviceId = "dev-1",
                           .lastUsedAt = std::nullopt};
  profile.token.accessToken = corvel::SecretString(accessToken);
  profile.token.expiresAt = *corvel::CorvelISO8601::parse("2099-01-01T00:00:00Z");
  profile.token.backendBaseURL = std::move(backendBaseURL);
  profile.token.authorizationId = "cla-1";
  profile.token.orgId = "org-1";
  profile.token.userId = "usr-1";
  profile.token.deviceId = "dev-1";
  profile.token.scopes = {"personal_cloud:domains:read", "personal_cloud:apps:read"};
  profile.session = {.enrolled = true,
                     .deviceId = "dev-1",
                     .orgId = "org-1",
                     .ownerUserId = "usr-1",
                     .sessionExpiresAt = *corvel::CorvelISO8601::parse("2099-01-02T00:00:00Z")};
  profile.runtime = corvel::EmbeddedRuntimeStatus::ready(
      "20.10.24", *corvel::CorvelISO8601::parse("2025-01-01T00:00:00Z"));
  profile.capabilities.runtimeBackend = "docker_desktop";
  profile.capabilities.available = true;
  profile.capabilities.supportedDatabaseKinds = {corvel::RuntimeDatabaseKindV2::sqlite,
                                                 corvel::RuntimeDatabaseKindV2::postgres};
  return profile;
}

void ReadyProfile::serve(TestAgent& agent) const {
  // Each record is encoded now, so changing the profile afterwards has no effect on the agent
  // until serve() is called again.
  agent.answer("runtimeCLIAuthorizationStatus:withReply:", corvel::encodeJson(authorization));
  agent.answer("runtimeCLIAccessToken:withReply:", corvel::encodeJson(token));
  agent.answer("runtimeDeviceSessionStatus:withReply:", corvel::encodeJson(session));
  agent.answer("runtimeStatus:withReply:", corvel::encodeJson(runtime));
  agent.answer("runtimeDeploymentCapabilities:withReply:", corvel::encodeJson(capabilities));
}

namespace {

std::string devicePublicKeyPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer, which is why it is released
  // with OPENSSL_free.
  const int size = i2d_PUBKEY(key, &der);
  const std::string base64 = corvel::base64Encode(std::span<const std::uint8_t>(der, size));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  // One split is enough: a P-256 public key is 91 bytes in this form, so 124 base64 characters,
  // giving lines of 64 and 60. The private half is gone by now, so nothing can be signed for this
  // device later.
  return "-----BEGIN PUBLIC KEY-----\n" + base64.substr(0, 64) + "\n" + base64.substr(64) +
         "\n-----END PUBLIC KEY-----";
}

}  // namespace

corvel::Json registerDevcloudDevice(corvel::devcloud::testing::DevcloudProcess& devcloud,
                                    const std::string& accessToken, const std::string& orgId) {
  // Only the intent request carries the account's token; the registration is tied to it by the
  // token the intent returned.
  const std::string bearer = "Authorization: Bearer " + accessToken;
  const auto intent =
      devcloud.call("POST", "personal-cloud/devices/enroll-intent",
                    corvel::Json{{"org_id", orgId}, {"device_name", "Test"}}, {bearer});
  const auto registered = devcloud.call("POST", "personal-cloud/devices/register",
                                        corvel::Json{{"token", intent.json()["token"]},
                                                     {"device_name", "Test"},
                                                     {"protocol_version", "corvellink/1"},
                                                     {"public_key", devicePublicKeyPem()}});
  return registered.json();
}

}  // namespace tavrin::testing
