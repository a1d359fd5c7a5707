// Named change notifications between processes of one user, with no payload: the poster touches
// a file named after the notification in a private directory beside the IPC sockets, and
// observers watch that directory with inotify. Delivery is immediate; posts that arrive close
// together may reach an observer as one.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ipc/stop_wakeup.h"
#include "platform/ipc/unique_fd.h"

namespace corvel::notify {

/// Posted by the agent whenever the CLI project bindings change; observed by the desktop.
inline constexpr std::string_view kCLIProjectBindingsChanged =
    "com.fennbrook.corvel.cli-project-bindings.changed";

/// <IPC socket directory>/notifications, private to this user (mode 0700).
std::filesystem::path notificationDirectory();

/// Posts `name` (letters, digits, ".", "-", "_"; a fixed name of this system). Never throws: as
/// on the platform, posting has no failure for the caller to handle; a post that cannot be made
/// (the directory is not private, the file system refuses) is logged and dropped.
void postChangeNotification(std::string_view name);

/// Calls `handler` on its own thread each time `name` is posted (by any process of this user,
/// this one included) after construction; several posts may give one call. The handler must not
/// destroy or stop its own observer. stop() (or destruction) ends the watch and joins the
/// thread; a handler call under way finishes first.
class ChangeNotificationObserver {
 public:
  /// Throws CorvelError when the directory is not private or the watch cannot be set up.
  ChangeNotificationObserver(std::string name, std::function<void()> handler);
  ~ChangeNotificationObserver();
  ChangeNotificationObserver(const ChangeNotificationObserver&) = delete;
  ChangeNotificationObserver& operator=(const ChangeNotificationObserver&) = delete;

  /// Idempotent; call from any thread but the handler's.
  void stop();

 private:
  void run();

  const std::string name_;
  const std::function<void()> handler_;
  ipc::UniqueFd inotify_;
  std::stop_source stopSource_;
  ipc::StopWakeup wakeup_;
  std::thread thread_;  // started at the end of construction, once the watch exists
};

}  // namespace corvel::notify
