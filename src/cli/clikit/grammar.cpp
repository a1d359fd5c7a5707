/*
 * Reads a command's words by one convention: a word starting with "--" is an option, and it takes
 * the next word unless it is listed as a flag. validateOptions is meant to run first, since the
 * other readers do not report unknown, repeated or valueless options. Operand counting and value
 * lookup then walk the same words again, with no parsed form kept between them. The remaining
 * functions turn single values into checked ones, and they report bad input by throwing CLIError.
 */
#include "cli/clikit/grammar.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli/clikit/cli_error.h"
#include "cli/controlcore/strict_yaml.h"
#include "shared/foundation/managed_app_address.h"

namespace tavrin::TavrinCLI {
namespace {

// An option missing here is taken to have a value. If "--yes" were dropped, "--yes APP" would
// consume APP as its value and the operand count would be one short.
constexpr std::string_view kFlagOptions[] = {
    "--force", "--no-wait", "--confirm-public", "--yes", "--follow", "--stdin", "--new"};
constexpr std::string_view kRepeatableOptions[] = {"--email", "--team", "--env"};

bool isOption(std::string_view word) { return word.starts_with("--"); }

}  // namespace

bool isFlagOption(std::string_view word) {
  return std::find(std::begin(kFlagOptions), std::end(kFlagOptions), word) !=
         std::end(kFlagOptions);
}

bool isRepeatableOption(std::string_view word) {
  return std::find(std::begin(kRepeatableOptions), std::end(kRepeatableOptions), word) !=
         std::end(kRepeatableOptions);
}

// Goes left to right and throws at the first bad word, so one mistake is reported at a time. Words
// that are not options, including the command word, are passed over here and counted by
// requirePositionalCount.
void validateOptions(std::span<const std::string> words,
                     const std::set<std::string, std::less<>>& allowed) {
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < words.size();) {
    const std::string& word = words[i];
    if (!isOption(word)) {
      ++i;
      continue;
    }
    if (!allowed.contains(word)) throw CLIError::invalidInput("Unknown option: " + word);
    // The order of the test matters: a repeatable option is never put in the set, so a second
    // "--env" passes while a second "--tail" fails to insert and is refused.
    if (!isRepeatableOption(word) && !seen.insert(word).second) {
      throw CLIError::invalidInput("Use " + word + " only once.");
    }
    if (isFlagOption(word)) {
      ++i;
      continue;
    }
    // The next word counts as a value unless it starts with "--", so "-5" and an empty string pass
    // here and are left to the value readers.
    if (i + 1 == words.size() || isOption(words[i + 1])) {
      throw CLIError::invalidInput("Missing value for " + word + ".");
    }
    i += 2;
  }
}

std::vector<std::string> positionalValues(std::span<const std::string> words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size();) {
    if (!isOption(words[i])) {
      out.push_back(words[i]);
      ++i;
    } else {
      // With a value option as the last word this steps one past the end, which the loop condition
      // accepts as finished.
      i += isFlagOption(words[i]) ? 1 : 2;
    }
  }
  return out;
}

void requirePositionalCount(std::span<const std::string> words, std::size_t count) {
  if (positionalValues(words).size() != count) throw CLIError::invalidCommand();
}

// Returns the word after the first match without skipping values. After validateOptions a value
// cannot start with "--", so a match is the option itself.
std::optional<std::string> optionString(std::string_view name, std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == name) {
      if (i + 1 == words.size()) return std::nullopt;
      return words[i + 1];
    }
  }
  return std::nullopt;
}

std::vector<std::string> optionValues(std::string_view name, std::span<const std::string> words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == name) out.push_back(words[i + 1]);
  }
  return out;
}

std::optional<std::int64_t> optionIntValue(std::string_view name,
                                           std::span<const std::string> words) {
  const auto text = optionString(name, words);
  if (!text) return std::nullopt;
  auto value = parseDecimalInteger(*text);
  if (!value) throw CLIError::invalidInput(std::string(name) + " must be an integer.");
  return value;
}

std::optional<double> optionDoubleValue(std::string_view name, std::span<const std::string> words) {
  const auto text = optionString(name, words);
  if (!text) return std::nullopt;
  auto value = parseCLocaleDouble(*text);
  if (!value) throw CLIError::invalidInput(std::string(name) + " must be a number.");
  return value;
}

std::string backendAccessMode(std::string_view privacy) {
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"private", "private"},     {"people", "restricted"},       {"password", "password"},
      {"workspace", "workspace"}, {"public", "anyone_with_link"},
  };
  for (const auto& [word, mode] : kModes) {
    if (word == privacy) return std::string(mode);
  }
  throw CLIError::invalidInput(
      "--privacy must be private, people, password, workspace, or public.");
}

void validatePasswordOutputDescriptor(int descriptor) {
  const auto refuse = [] {
    return CLIError::invalidInput(
        "--password-fd must refer to an open writable descriptor numbered 3 or higher.");
  };
  if (descriptor < 3) throw refuse();
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) throw refuse();
  // The access mode is a masked field rather than separate bits, so it is compared as a whole with
  // the two writable modes.
  const int access = flags & O_ACCMODE;
  if (access != O_WRONLY && access != O_RDWR) throw refuse();
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) throw refuse();
}

std::string normalizedAddressOption(std::string_view value) {
  auto slug = corvel::ManagedAppAddress::normalizedSlug(value);
  if (!slug) {
    throw CLIError::invalidInput(
        "--address requires 2\u201340 letters, numbers or single hyphens, such as notes.");
  }
  return *slug;
}

}  // namespace tavrin::TavrinCLI
