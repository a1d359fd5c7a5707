/*
 * Turns the closing of a file into a signal between processes. A post opens and closes a file
 * named after the notification, and inotify reports that close to the observers watching the
 * directory. Both sides ensure the directory first, so an observer can start before anything was
 * posted. The observer's thread sleeps in poll() on the inotify queue and the stop wakeup, filters
 * events by file name and calls the handler; stop() ends that loop and joins the thread.
 */
#include "platform/notify/change_notification.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/ipc/socket_directory.h"
#include "platform/log/log.h"
#include "shared/foundation/error.h"
#include "shared/foundation/system_error.h"

namespace corvel::notify {
namespace {

std::shared_ptr<spdlog::logger> notifyLog() {
  return log::logger("com.fennbrook.corvel.notify", "change-notification");
}

// Names are constants of this system; the check keeps them plain file names.
bool isNotificationName(std::string_view name) {
  // Linux limits a file name to 255 bytes, so 200 fits. Refusing a leading dot rules out "." and
  // "..", and the character test rules out a slash: "a/b" fails at its second character.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path ensureNotificationDirectory() {
  // The parent goes first, because the notification directory lies directly inside it.
  ipc::ensureSocketDirectory(ipc::socketDirectory());
  const auto directory = notificationDirectory();
  ipc::ensureSocketDirectory(directory);
  return directory;
}

}  // namespace

std::filesystem::path notificationDirectory() { return ipc::socketDirectory() / "notifications"; }

void postChangeNotification(std::string_view name) {
  assert(isNotificationName(name));
  std::filesystem::path path;
  try {
    path = ensureNotificationDirectory() / std::string(name);
  } catch (const CorvelError& error) {
    notifyLog()->warn("{} was not posted: {} {}", name, error.message(),
                      error.failureReason().value_or(""));
    return;
  }
  // Closing a file opened for writing is the event observers wait for; nothing is written.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // O_NOFOLLOW makes a symbolic link under this name end up here, and O_NONBLOCK does the same for
  // a FIFO without a reader, which would otherwise block the poster.
  if (fd < 0) {
    notifyLog()->warn("{} was not posted: {}", name,
                      describeSystemCall("open", path.string(), errno));
    return;
  }
  ::close(fd);
}

ChangeNotificationObserver::ChangeNotificationObserver(std::string name,
                                                       std::function<void()> handler)
    : name_(std::move(name)),
      handler_(std::move(handler)),
      wakeup_(stopSource_.get_token(),
              [](int error) { throw SystemError("eventfd", "change notification", error); }) {
  assert(isNotificationName(name_));
  const auto directory = ensureNotificationDirectory();
  // run() reads until the queue is empty and relies on the nonblocking mode to get an error then
  // instead of sleeping in read().
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) throw SystemError::fromErrno("inotify_init1", name_);
  // The directory is watched, not the file, so a post that creates the file is seen too.
  if (::inotify_add_watch(inotify_.get(), directory.c_str(),
                          IN_CLOSE_WRITE | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    throw SystemError::fromErrno("inotify_add_watch", directory.string());
  }
  // The watch already exists here, so a post made before the thread first runs waits in the
  // inotify queue.
  thread_ = std::thread([this] { run(); });
}

ChangeNotificationObserver::~ChangeNotificationObserver() { stop(); }

void ChangeNotificationObserver::stop() {
  stopSource_.request_stop();
  // After the first join the thread is no longer joinable, which makes a second call harmless. The
  // id check avoids a thread joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ChangeNotificationObserver::run() {
  // Events are read in place, hence the alignment. The buffer must hold at least one event with
  // the longest name, or read() fails.
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd entries[2] = {{inotify_.get(), POLLIN, 0}, {wakeup_.fd(), POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      notifyLog()->error("watching {} ended: {}", name_, describeSystemCall("poll", "", errno));
      return;
    }
    // Tested before the queue is read, so posts still queued when the stop is seen do not reach
    // the handler.
    if (stopSource_.stop_requested()) return;
    bool posted = false;
    bool watchGone = false;
    // Everything queued so far is read before the handler runs: posts close together coalesce.
    for (;;) {
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Events vary in size: len counts the name with its terminator and padding. A 49-character
        // name is padded to 64 bytes, so the offset moves by 16 + 64 = 80.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) posted = true;  // one may have been lost
        if ((event->mask & IN_IGNORED) != 0) watchGone = true;
        if ((event->mask & IN_CLOSE_WRITE) != 0 && event->len > 0 &&
            std::strcmp(event->name, name_.c_str()) == 0) {
          posted = true;
        }
      }
    }
    if (posted) {
      try {
        handler_();
      } catch (const std::exception& error) {  // the thread's entry: nothing above to tell
        notifyLog()->error("the observer of {} failed: {}", name_, error.what());
      }
    }
    // Handled after the posts, so one read in the same round as the removal still reaches the
    // handler.
    if (watchGone) {
      notifyLog()->warn("{} is no longer observed: its directory was removed", name_);
      return;
    }
  }
}

}  // namespace corvel::notify
