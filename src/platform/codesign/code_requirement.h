// Code requirements: the text that names which signed code a peer may be, the one grammar that
// compiles, and its evaluation against a verified identity.
//
//   anchor apple generic and (identifier "X" or identifier "Y") and
//   certificate leaf[subject.OU] = "T"
//
// (on one line, with exactly these spaces). The anchor clause holds for code signed by the
// build's trusted key, the identifier clauses for code with one of those identifiers, the
// certificate clause for code of team T.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signature.h"

namespace corvel::codesign {

/// Not empty, and only "a-z", "A-Z", "0-9", "." and "-".
bool isSafeCodeSigningValue(std::string_view value);

/// The requirement for code with one of `identifiers` (sorted here, ascending by bytes) and
/// team `teamIdentifier`. Writes what it is given; checking the values is the caller's job.
std::string codeRequirementText(std::vector<std::string> identifiers,
                                std::string_view teamIdentifier);

class CodeRequirement {
 public:
  /// Absent for any text outside the grammar, or with a quoted value that is not a safe
  /// code-signing value.
  static std::optional<CodeRequirement> compile(std::string_view text);

  const std::vector<std::string>& identifiers() const { return identifiers_; }
  const std::string& teamIdentifier() const { return teamIdentifier_; }

  bool isSatisfiedBy(const CodeIdentity& identity, const Ed25519PublicKey& trustedKey) const;

 private:
  CodeRequirement() = default;
  std::vector<std::string> identifiers_;
  std::string teamIdentifier_;
};

}  // namespace corvel::codesign
