#include "agent/service/agent_process.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/logger.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "agent/service/agent_service.h"
#include "agent/service/listener_delegate.h"
#include "platform/ipc/descriptors.h"
#include "platform/ipc/unique_fd.h"
#include "platform/log/log.h"
#include "shared/foundation/error.h"
#include "shared/foundation/system_error.h"

namespace tavrin {
namespace {

namespace ipc = corvel::ipc;

std::shared_ptr<spdlog::logger> lifecycleLogger() {
  return corvel::log::logger("com.fennbrook.corvel.runtime-agent", "lifecycle");
}

sigset_t terminationSignals() {
  sigset_t signals;
  ::sigemptyset(&signals);
  ::sigaddset(&signals, SIGTERM);
  return signals;
}

// The main loop: SIGTERM from its signalfd, and the wake-up that the shutdown task sends when it
// is done. Runs on the main thread, which does nothing else while the agent serves.
class MainLoop {
 public:
  MainLoop() {
    const sigset_t signals = terminationSignals();
    terminationSource_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!terminationSource_) throw corvel::SystemError::fromErrno("signalfd", "SIGTERM");
    stopEvent_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent_) throw corvel::SystemError::fromErrno("eventfd", "main loop");
  }

  /// Blocks until stop(); calls `onTermination` for the first SIGTERM only, then stops reading
  /// the signal (it stays blocked, so later ones have no effect).
  template <class OnTermination>
  void run(OnTermination onTermination) {
    for (;;) {
      pollfd watched[] = {{stopEvent_.get(), POLLIN, 0}, {terminationSource_.get(), POLLIN, 0}};
      const nfds_t count = terminationSource_ ? 2 : 1;
      if (::poll(watched, count, -1) < 0) {
        if (errno == EINTR) continue;
        throw corvel::SystemError::fromErrno("poll", "main loop");
      }
      if (watched[0].revents != 0) return;
      if (count == 2 && watched[1].revents != 0) {
        signalfd_siginfo received{};
        if (::read(terminationSource_.get(), &received, sizeof received) != sizeof received) {
          continue;  // nothing pending after all
        }
        terminationSource_.reset();  // the source is cancelled after its first event
        onTermination();
      }
    }
  }

  /// Any thread.
  void stop() {
    const std::uint64_t one = 1;
    // Cannot fail short of a broken descriptor; the counter only needs to be non-zero.
    static_cast<void>(::write(stopEvent_.get(), &one, sizeof one));
  }

 private:
  ipc::UniqueFd terminationSource_;
  ipc::UniqueFd stopEvent_;
};

int serveUntilTerminated(spdlog::logger& lifecycle, RuntimeAgentOperationBinder binder) {
  MainLoop loop;
  // Construction of the whole object graph finishes before anything else runs.
  RuntimeAgentXPCDelegate delegate(std::move(binder));
  RuntimeAgentService& service = delegate.service();
  const std::unique_ptr<RuntimeAgentListener> listener = delegate.makeDesktopListener();
  const std::unique_ptr<RuntimeAgentListener> cliListener = delegate.makeCLIListener();

  // Requests are served while recovery runs; those that need its state wait on the barriers.
  std::jthread recovery([&service] { service.recoverAfterLaunch(); });

  std::optional<std::jthread> shutdown;
  auto stopEverything = [&] {
    if (shutdown) shutdown->join();
    listener->listener().stop();
    cliListener->listener().stop();
    recovery.join();
  };
  try {
    listener->listener().start();
    cliListener->listener().start();
  } catch (const corvel::CorvelError& error) {
    // Which check refused (the socket directory's owner, mode or link, say) is the reason.
    lifecycle.error("cannot serve: {}{}", error.message(),
                    error.failureReason() ? " " + *error.failureReason() : std::string());
    service.shutdownForTermination();  // releases anything waiting on the barriers
    stopEverything();
    return 1;
  } catch (const std::exception& error) {
    lifecycle.error("cannot serve: {}", error.what());
    service.shutdownForTermination();  // releases anything waiting on the barriers
    stopEverything();
    return 1;
  }
  lifecycle.info("serving");

  loop.run([&] {
    if (!service.requestTermination()) return;
    lifecycle.info("termination requested");
    listener->suspend();
    cliListener->suspend();
    shutdown.emplace([&service, &loop] {
      service.shutdownForTermination();
      loop.stop();
    });
  });

  // Connections still open see their end now; every handler has returned once stop() does.
  stopEverything();
  lifecycle.info("stopped");
  return 0;
}

}  // namespace

int runRuntimeAgentProcess(RuntimeAgentOperationBinder binder) {
  // First of all: the agent holds secrets, and another process of the user must not read its
  // memory (/proc/<pid>/mem), attach to it, or get a core file of it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before any thread exists, so that every thread inherits the mask and SIGTERM only ever
  // arrives through the main loop's signalfd.
  const sigset_t signals = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ipc::ignoreSigpipe();

  const std::shared_ptr<spdlog::logger> lifecycle = lifecycleLogger();
  try {
    return serveUntilTerminated(*lifecycle, std::move(binder));
  } catch (const std::exception& error) {
    lifecycle->error("stopped: {}", error.what());
    return 1;
  }
}

}  // namespace tavrin
