// URLs parsed into their parts by libcurl's URL parser, for records that derive or check one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel {

struct Url {
  std::string text;           // the URL as parsed, in the parser's normal form
  std::string scheme;         // as the parser normalises it (lower case)
  std::string writtenScheme;  // as it stands in the input
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // empty when the URL has none
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool operator==(const Url&) const = default;
};

/// Parses an absolute URL of any scheme; absent when it does not parse.
std::optional<Url> parseUrl(std::string_view text);

}  // namespace corvel
