/*
 * Runs the server executable as a child process and sends it HTTPS requests. The constructor picks
 * a state directory, spawns the child with its standard output on a pipe and reads one JSON line
 * from it, which carries the addresses the child listens on. The request helpers build their URLs
 * from the backend address in that line and go through one client that trusts the test authority.
 * stop() ends and reaps the child; the destructor calls it before removing a directory the object
 * made itself.
 */
#include "devcloud/testing/devcloud_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the test's environment.
extern char** environ;

namespace corvel::devcloud::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl calls this once per chunk, so the body is appended. Returning any other count than the
// one received would abort the transfer.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Gets one header line per call, including the status line and the closing blank line; having no
// colon, "HTTP/1.1 200 OK" is passed over. "Content-Type: text/html" is stored as content-type and
// text/html. Repeated headers are all kept in order of arrival.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  std::string line(data, size * count);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Passing a negative char to tolower() is undefined, hence the cast to unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpResponse*>(user)->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

// Checks every 5 ms without blocking. Gives the exit status, or 128 plus the signal (143 for
// SIGTERM, 137 for SIGKILL), -1 when waitpid() fails and -2 when the child is still running at the
// deadline. Only the first two mean that the child was reaped here.
int waitFor(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (SteadyClock::now() >= deadline) return -2;
    ::usleep(5000);
  }
}

}  // namespace

Json HttpResponse::json() const { return Json::parse(body); }

// Names were lowered on arrival and are compared exactly, so ask for "location", not "Location".
// Of repeated headers, the first is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

HttpsClient::HttpsClient(std::filesystem::path caCertificate)
    : caCertificate_(std::move(caCertificate)) {}

// Each call uses a new curl handle, so no connection, cookie or option carries over to the next. A
// 4xx or 5xx answer is returned like any other; only a failed transfer throws.
HttpResponse HttpsClient::request(std::string_view method, const std::string& url,
                                  const std::optional<std::string>& body,
                                  const std::vector<std::string>& headers,
                                  std::chrono::milliseconds timeout) const {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  HttpResponse response;
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  if (body) list = curl_slist_append(list, "Content-Type: application/json");
  // curl needs a NUL-terminated string, which a string_view does not promise.
  std::string methodText(method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Replaces only the method word. How curl treats bodies still follows from the options set
  // further down.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caCertificate_.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a test with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Wait for devcloud's "100 Continue" rather than sending the body after a second anyway.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 600000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  if (body) {
    // Unlike the string options, this one is not copied by curl: the body has to stay alive until
    // the transfer ends. The explicit size lets it contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method == "HEAD") {
    // Without this curl would wait for the body that a HEAD answer's Content-Length announces but
    // that is never sent.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The header list must outlive the transfer, and both it and the handle are released before the
  // throw below.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) {
    throw std::runtime_error(std::string(methodText) + " " + url + ": " + curl_easy_strerror(code));
  }
  return response;
}

std::filesystem::path DevcloudProcess::executable() { return CORVEL_DEVCLOUD_EXECUTABLE; }

// An empty directory setting must stay empty: joined with the file name it would become the
// relative path "test-ca.pem", and available() would report true.
std::filesystem::path DevcloudProcess::caCertificate() {
  std::filesystem::path dir = CORVEL_DEVCLOUD_TEST_CA_DIR;
  return dir.empty() ? dir : dir / "test-ca.pem";
}

std::filesystem::path DevcloudProcess::rootKey() {
  std::filesystem::path dir = CORVEL_DEVCLOUD_DEV_KEYS_DIR;
  return dir.empty() ? dir : dir / "root-key.pem";
}

bool DevcloudProcess::available() { return !caCertificate().empty() && !rootKey().empty(); }

DevcloudProcess::DevcloudProcess(DevcloudOptions options)
    : stateDirectory_(std::move(options.stateDirectory)), client_(caCertificate()) {
  if (stateDirectory_.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "devcloud-test-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so the string afterwards holds the real directory name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    stateDirectory_ = pattern;
    ownsStateDirectory_ = true;
  }
  std::filesystem::create_directories(stateDirectory_);
  // Ports of the system's choosing, so that tests run side by side; extra arguments may name
  // fixed ones (the later option wins).
  std::vector<std::string> arguments = {executable().string(),
                                        "serve",
                                        "--state-dir",
                                        stateDirectory_.string(),
                                        "--listen",
                                        "127.0.0.1:0",
                                        "--tunnel-listen",
                                        "127.0.0.1:0",
                                        "--visitor-listen",
                                        "127.0.0.1:0",
                                        "--quic-listen",
                                        "127.0.0.1:0"};
  if (options.testHooks) arguments.push_back("--test-hooks");
  for (auto& extra : options.extraArguments) arguments.push_back(extra);
  // argv points into the strings of arguments, so nothing may be added to that vector from here
  // on.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of children started elsewhere. The duplicate made on
  // standard output loses the flag, so this child keeps exactly that one. The parent then closes
  // its write end, so a child that dies early shows up as end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::string logPath = (stateDirectory_ / "devcloud.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("posix_spawn corvel-devcloud: ") + std::strerror(rc));
  }

  // The ready line, within a deadline.
  std::string line;
  auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    // The remaining time is worked out anew on each pass, so output that arrives in small pieces
    // can't stretch the 30 seconds.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    pollfd fd{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A timeout, a read error or a child that exited also leads here, with an empty or cut-off line
  // that fails to parse. stop() is called by hand because a constructor that throws gets no
  // destructor call. The state directory stays, and with it the log named in the message.
  try {
    Json ready = Json::parse(line.substr(0, line.find('\n')));
    backendUrl_ = ready["backend"].get<std::string>();
    edgeTunnelUrl_ = ready["edge_tunnel"].get<std::string>();
    edgeHttpUrl_ = ready["edge_http"].get<std::string>();
    edgeQuicAddress_ = ready["edge_quic"].get<std::string>();
  } catch (const std::exception&) {
    stop();
    throw std::runtime_error("corvel-devcloud did not become ready; its log is " + logPath);
  }
}

DevcloudProcess::~DevcloudProcess() {
  stop();
  if (ownsStateDirectory_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(stateDirectory_, ignored);
  }
}

int DevcloudProcess::stop() {
  // Guards against a second call, and also keeps kill() from getting -1, which would signal every
  // process the user may signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = waitFor(pid_, std::chrono::seconds(10));
  if (status == -2) {
    ::kill(pid_, SIGKILL);
    status = waitFor(pid_, std::chrono::seconds(10));
  }
  // A reaped process id can be given to another process, so it is forgotten here.
  pid_ = -1;
  return status;
}

std::string DevcloudProcess::api(std::string_view path) const {
  return backendUrl_ + "/api/v1/" + std::string(path);
}

// Returns the answer whatever its status, so tests can check for refusals; hook() throws on those
// instead.
HttpResponse DevcloudProcess::call(std::string_view method, std::string_view apiPath,
                                   const std::optional<Json>& body,
                                   const std::vector<std::string>& headers) const {
  std::optional<std::string> text;
  if (body) text = body->dump();
  return client_.request(method, api(apiPath), text, headers);
}

// For GET and DELETE the body argument is dropped. The answer is parsed as JSON, so even a
// successful hook must send some.
Json DevcloudProcess::hook(std::string_view method, std::string_view path, const Json& body) const {
  std::optional<std::string> text;
  if (method != "GET" && method != "DELETE") text = body.dump();
  auto response = client_.request(method, backendUrl_ + "/__devcloud/" + std::string(path), text);
  if (response.status < 200 || response.status >= 300) {
    throw std::runtime_error("test hook " + std::string(path) + " answered " +
                             std::to_string(response.status) + ": " + response.body);
  }
  return response.json();
}

}  // namespace corvel::devcloud::testing
