// Inside the service object only: what its construction made that is no field of its own, and
// the helpers its factories share.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/service/agent_service.h"

namespace corvel::keychain {
class FileKeychain;
}

namespace tavrin {

class RuntimeAgentSessionCredentialStore;
class URLSessionRuntimeSigningKeysetLoader;

/// One check run for every caller that arrives while it runs, and its outcome kept for the
/// callers of the next `reuseFor`. Any thread.
class SharedCheck {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SharedCheck(Clock::duration reuseFor) : reuseFor_(reuseFor) {}

  /// The outcome of `check`, run now or shared with a run in flight or just finished.
  std::string run(const std::function<std::string()>& check);

  /// A finished run: its outcome, ready to get(), and its number (1 for the first to finish).
  struct Finished {
    std::shared_future<std::string> outcome;
    std::uint64_t number = 0;
  };
  /// Without waiting or running anything: the last finished run when run() would share it now
  /// (it finished less than `reuseFor` ago and no run is in flight).
  std::optional<Finished> recent() const;
  /// The last run that finished, however old; nothing before the first one finished.
  std::optional<Finished> lastFinished() const;

 private:
  const Clock::duration reuseFor_;
  mutable std::mutex mutex_;  // held for bookkeeping only, never across a check
  std::optional<std::shared_future<std::string>> current_;  // Guarded by mutex_.
  std::optional<Clock::time_point> finishedAt_;             // Guarded by mutex_; none in flight.
  std::optional<Finished> finished_;                        // Guarded by mutex_.
};

/// What the deployment capabilities report that cannot change once the service is built, and
/// the foundation check's failure text by the number of the run it came from (reading a failed
/// run's outcome rethrows its error, which costs more than the rest of a capabilities call).
struct RuntimeAgentHealthMemo {
  std::once_flag fixedOnce;
  corvel::RuntimeDeploymentServiceHealth fixed;  // set once; without the Docker part
  std::mutex mutex;
  std::uint64_t dockerRun = 0;  // Guarded by mutex; 0: none derived yet
  std::optional<std::string> dockerFailure;  // Guarded by mutex.
};

/// What several factories hand on: one keychain, one session credential store and one signing
/// keyset loader for the whole agent.
class RuntimeAgentSharedParts {
 public:
  std::shared_ptr<corvel::keychain::FileKeychain> keychain;
  std::shared_ptr<RuntimeAgentSessionCredentialStore> sessionCredentials;
  std::shared_ptr<URLSessionRuntimeSigningKeysetLoader> signingKeysetLoader;
  SharedCheck dockerFoundation{std::chrono::seconds(1)};
  RuntimeAgentHealthMemo health;
};

/// deploymentUnavailable (1804) "The Tavrin runtime agent cannot provide <what> in this
/// build.": what a subsystem holds while this build has no implementation of it.
std::exception_ptr notInThisBuild(std::string_view what);

/// `object` shared, keeping `keep` (what it borrows) alive until it is destroyed itself.
template <class T, class... Keep>
std::shared_ptr<T> keeping(std::unique_ptr<T> object, Keep... keep) {
  return std::shared_ptr<T>(object.release(),
                            [... keep = std::move(keep)](T* made) { delete made; });
}

}  // namespace tavrin
