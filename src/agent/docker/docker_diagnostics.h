// Filters that keep secrets out of the text the agent quotes from Docker: diagnostics of health
// and start-up failures and of builds, and the output of one-off tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

inline constexpr std::string_view kRedactedText = "[REDACTED]";

/// The last `limit` bytes of `output`, decoded as UTF-8 (invalid sequences become U+FFFD), with
/// PostgreSQL URL passwords, bearer tokens and every non-empty UTF-8 secret value (longest first)
/// replaced by "[REDACTED]".
std::string safeDiagnosticOutput(std::span<const std::uint8_t> output, std::size_t limit,
                                 const std::vector<std::vector<std::uint8_t>>& secretValues);

/// `output` decoded as UTF-8 with every value of the task's environment document (NAME=value
/// lines) replaced by "[REDACTED]", and for URL values also their password in its written,
/// percent-encoded and decoded forms. Longest first; no patterns, no size cut.
std::string redactedRuntimeTaskOutput(std::span<const std::uint8_t> output,
                                      std::span<const std::uint8_t> environment);

/// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256(std::span<const std::uint8_t> data);

/// `bytes` decoded as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decodeUtf8Replacing(std::span<const std::uint8_t> bytes);

}  // namespace tavrin
