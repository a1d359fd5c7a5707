/*
 * Hands out one spdlog logger per subsystem and category pair, found again through spdlog's
 * registry, all writing to one shared standard error sink.
 */
#include "platform/log/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace corvel::log {

std::shared_ptr<spdlog::logger> logger(std::string_view subsystem, std::string_view category) {
  static std::mutex mutex;
  std::string name = std::string(subsystem) + "/" + std::string(category);
  // The lock spans lookup and registration, because register_logger throws when the name is
  // already registered.
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto made = std::make_shared<spdlog::logger>(name, sink);
  made->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l [%n] %v");
  spdlog::register_logger(made);
  return made;
}

}  // namespace corvel::log
