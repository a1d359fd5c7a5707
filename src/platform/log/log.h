// Loggers named by program subsystem and category ("com.fennbrook.corvel.runtime-agent" /
// "launch-recovery"), writing to standard error; under systemd the journal keeps them.
// Never pass a secret to a logger: messages carry stage names, identifiers and durations.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace corvel::log {

/// The logger of one subsystem and category, made on first use and shared afterwards; safe to
/// call from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view subsystem, std::string_view category);

}  // namespace corvel::log
