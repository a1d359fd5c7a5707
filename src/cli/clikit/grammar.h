// The one grammar of every command's words after its first: words beginning with "--" are
// options, value options take the next word, the rest are operands; and the readers of option
// values. Pure functions: no environment, files or standard input. Every failure is a CLIError
// with exit code 2.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::TavrinCLI {

using Words = std::vector<std::string>;

/// Options that never take a value.
bool isFlagOption(std::string_view word);
/// Options that may occur more than once.
bool isRepeatableOption(std::string_view word);

/// "Unknown option: W", "Use W only once.", "Missing value for W." (invalid_input).
void validateOptions(std::span<const std::string> words,
                     const std::set<std::string, std::less<>>& allowed);
std::vector<std::string> positionalValues(std::span<const std::string> words);
/// invalid_command unless exactly `count` operands.
void requirePositionalCount(std::span<const std::string> words, std::size_t count);
std::optional<std::string> optionString(std::string_view name, std::span<const std::string> words);
std::vector<std::string> optionValues(std::string_view name, std::span<const std::string> words);
/// "<name> must be an integer." for anything but an optional sign and decimal digits.
std::optional<std::int64_t> optionIntValue(std::string_view name,
                                           std::span<const std::string> words);
/// "<name> must be a number." unless the whole value is a finite strtod literal.
std::optional<double> optionDoubleValue(std::string_view name, std::span<const std::string> words);

/// The backend's access mode for a privacy word of the manifest or the command line.
std::string backendAccessMode(std::string_view privacy);

/// Accepts an open descriptor numbered 3 or higher that is writable and not a directory; only
/// inspected, never written, closed or changed.
void validatePasswordOutputDescriptor(int descriptor);

/// The managed-address slug of a --address value, or invalid_input.
std::string normalizedAddressOption(std::string_view value);

}  // namespace tavrin::TavrinCLI
