// The strict YAML subset of the project manifest: block mappings and sequences indented in steps
// of two spaces, plain, single- and double-quoted scalars, one-line inline lists and comments.
// Everything else is refused with a message naming the line. No type resolution happens: every
// scalar is text, and the manifest decoder decides what a text means.
//
// Plain values used by one caller on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/foundation/error.h"

namespace tavrin {

/// The one error of the parser and of the manifest. Its message (what()) is the description
/// the user reads: "tavrin.yaml line <n>: <text>", or "tavrin.yaml: <text>" without a line.
class TavrinManifestError : public corvel::CorvelError {
 public:
  TavrinManifestError(std::optional<std::int64_t> line, std::string message);

  const std::optional<std::int64_t>& line() const { return line_; }
  /// The text without the file and line prefix.
  const std::string& text() const { return text_; }

  bool operator==(const TavrinManifestError& other) const {
    return line_ == other.line_ && text_ == other.text_;
  }

 private:
  std::optional<std::int64_t> line_;
  std::string text_;
};

struct StrictYAMLEntry;

/// A scalar, a mapping or a sequence, with the one-based line on which it begins.
class StrictYAMLNode {
 public:
  enum class Kind { scalar, mapping, sequence };

  static StrictYAMLNode scalar(std::string text, std::int64_t line);
  /// `entries` must have unique keys; they are kept in ascending key order.
  static StrictYAMLNode mapping(std::vector<StrictYAMLEntry> entries, std::int64_t line);
  static StrictYAMLNode sequence(std::vector<StrictYAMLNode> items, std::int64_t line);

  Kind kind() const { return kind_; }
  std::int64_t line() const { return line_; }
  /// Scalars only.
  const std::string& text() const { return text_; }
  /// Mappings only, in ascending key order.
  const std::vector<StrictYAMLEntry>& entries() const { return entries_; }
  /// Sequences only, in source order.
  const std::vector<StrictYAMLNode>& items() const { return items_; }

  /// The node under `key` of a mapping; null when absent.
  const StrictYAMLNode* find(std::string_view key) const;

  /// "<path> must be <expected>." on this node's line.
  TavrinManifestError typeError(std::string_view path, std::string_view expected) const;
  /// The scalar as an optional sign and decimal digits that fit 64 bits.
  std::int64_t integer(std::string_view path) const;
  /// The scalar as a finite floating-point literal read as strtod reads it in the C locale.
  double number(std::string_view path) const;

  /// Mappings only: the node under `key`, or "Missing required field: <key>." without a line.
  const StrictYAMLNode& required(std::string_view key) const;
  /// Mappings only: "Unknown field: <key>." without a line for a key outside `allowed`.
  void requireOnly(std::initializer_list<std::string_view> allowed) const;

  bool operator==(const StrictYAMLNode& other) const;

 private:
  Kind kind_ = Kind::scalar;
  std::int64_t line_ = 0;
  std::string text_;
  std::vector<StrictYAMLEntry> entries_;
  std::vector<StrictYAMLNode> items_;
};

struct StrictYAMLEntry {
  std::string key;
  StrictYAMLNode node;

  bool operator==(const StrictYAMLEntry&) const = default;
};

/// Parses one document once.
class StrictYAMLParser {
 public:
  struct Line {
    std::int64_t indentation = 0;  // leading spaces, always even
    std::string content;           // after comment removal, trimmed
    std::int64_t number = 0;       // one-based
  };

  /// Splits and checks the lines; throws TavrinManifestError.
  explicit StrictYAMLParser(std::string_view source);

  /// The root node; throws TavrinManifestError.
  StrictYAMLNode parse();

  /// Blocks and inline lists nest at most this deep.
  static constexpr int kMaximumDepth = 64;

  /// The text before a comment, if one starts ("#" first or after a space, outside quotes).
  static std::string stripComment(std::string_view text);
  /// Key and value split at the first colon outside quotes; absent without one.
  static std::optional<std::pair<std::string, std::string>> splitKeyValue(std::string_view text);

 private:
  const Line* current() const { return index_ < lines_.size() ? &lines_[index_] : nullptr; }
  StrictYAMLNode parseBlock(std::int64_t indentation, int depth);
  StrictYAMLNode parseMapping(std::int64_t indentation, std::vector<StrictYAMLEntry> seed,
                              std::optional<std::int64_t> startLine, int depth);
  StrictYAMLNode parseSequence(std::int64_t indentation, int depth);
  StrictYAMLNode scalar(std::string_view text, std::int64_t line, int depth) const;
  std::vector<std::string> splitInline(std::string_view text, std::int64_t line) const;
  static std::pair<std::string, std::string> keyValue(std::string_view text, std::int64_t line);

  std::vector<Line> lines_;
  std::size_t index_ = 0;
};

/// Reads `text` as strtod does in the C locale: the whole text, no leading white space, and a
/// finite value; absent otherwise. Shared with the command line's number options.
std::optional<double> parseCLocaleDouble(std::string_view text);
/// An optional "+" or "-" and one or more ASCII digits that fit a signed 64-bit integer.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

}  // namespace tavrin
