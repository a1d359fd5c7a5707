// The project manifest tavrin.yaml: how the command-line deploy runs the project's application
// (name, port, start command, health check, limits, privacy), at most one managed database,
// variables and secrets with their phase, and the release task. Decoding applies every default
// and enforces every rule; the record it gives is already validated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/controlcore/strict_yaml.h"
#include "shared/foundation/json.h"

namespace tavrin {

struct TavrinManifest {
  /// The file holds less than this many bytes.
  static constexpr std::size_t kMaximumFileBytes = 262144;
  static constexpr std::string_view kFileName = "tavrin.yaml";

  enum class ValueScope { build, runtime, both };

  struct App {
    struct Start {
      std::optional<std::vector<std::string>> command = std::nullopt;
      bool operator==(const Start&) const = default;
    };
    struct Health {
      std::string path;
      std::int64_t initialDelaySeconds = 5;
      std::int64_t intervalSeconds = 2;
      std::int64_t timeoutSeconds = 2;
      std::int64_t failureThreshold = 30;
      std::int64_t successStatusLowerBound = 200;
      std::int64_t successStatusUpperBound = 399;
      bool operator==(const Health&) const = default;
    };
    struct Resources {
      std::optional<std::int64_t> memoryMiB = std::nullopt;
      std::optional<double> cpu = std::nullopt;
      bool operator==(const Resources&) const = default;
    };

    std::optional<std::string> name = std::nullopt;
    std::optional<std::int64_t> port = std::nullopt;
    Start start;
    std::optional<Health> health = std::nullopt;
    Resources resources;
    std::optional<std::string> privacyMode = std::nullopt;
    std::vector<std::string> privacyPeople;
    std::vector<std::string> privacyTeams;

    bool operator==(const App&) const = default;
  };

  struct Database {
    std::string name;
    std::string engine;  // postgres or sqlite
    std::optional<std::string> version = std::nullopt;
    std::string variable;
    std::string access = "owner";
    bool operator==(const Database&) const = default;
  };

  struct Variable {
    std::string value;
    ValueScope scope = ValueScope::runtime;
    bool operator==(const Variable&) const = default;
  };

  struct Secret {
    std::string source;  // env or stdin
    ValueScope scope = ValueScope::runtime;
    bool operator==(const Secret&) const = default;
  };

  struct Release {
    enum class Strategy { none, command };
    Strategy strategy = Strategy::none;
    std::optional<std::vector<std::string>> command = std::nullopt;
    std::optional<std::int64_t> timeoutSeconds = std::nullopt;
    bool operator==(const Release&) const = default;
  };

  std::int64_t version = 2;
  App app;
  std::optional<Database> database = std::nullopt;
  std::map<std::string, Variable> variables;
  std::map<std::string, Secret> secrets;
  std::optional<Release> release = std::nullopt;

  bool operator==(const TavrinManifest&) const = default;

  /// The manifest of `folder`, absent when it has none (no entry, or a symbolic link whose
  /// target is missing). The file is opened below the folder's descriptor without following a
  /// symbolic link and checked on the opened descriptor. Throws TavrinManifestError, or
  /// SystemError when the folder or the file cannot be read.
  static std::optional<TavrinManifest> loadIfPresent(const std::filesystem::path& folder);

  /// Throws TavrinManifestError.
  static TavrinManifest decode(std::string_view text);
};

inline constexpr std::pair<TavrinManifest::ValueScope, std::string_view>
    kManifestValueScopeNames[] = {
        {TavrinManifest::ValueScope::build, "build"},
        {TavrinManifest::ValueScope::runtime, "runtime"},
        {TavrinManifest::ValueScope::both, "both"},
};
constexpr const auto& enumNames(corvel::EnumTag<TavrinManifest::ValueScope>) {
  return kManifestValueScopeNames;
}

inline constexpr std::pair<TavrinManifest::Release::Strategy, std::string_view>
    kManifestReleaseStrategyNames[] = {
        {TavrinManifest::Release::Strategy::none, "none"},
        {TavrinManifest::Release::Strategy::command, "command"},
};
constexpr const auto& enumNames(corvel::EnumTag<TavrinManifest::Release::Strategy>) {
  return kManifestReleaseStrategyNames;
}

namespace manifest_text {
/// Seconds of "<positive number>s|m|h"; throws the duration message.
std::int64_t parseDuration(std::string_view text);
/// MiB of "<number>MiB|GiB"; throws the memory message.
std::int64_t parseMemory(std::string_view text);
/// Bounds of "<lower>-<upper>"; throws the status range message.
std::pair<std::int64_t, std::int64_t> parseStatusRange(std::string_view text);
/// A letter or "_" first, then letters, numbers and "_" (Unicode letters and numbers count).
bool isEnvironmentName(std::string_view name);
}  // namespace manifest_text

}  // namespace tavrin
