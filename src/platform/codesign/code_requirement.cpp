#include "platform/codesign/code_requirement.h"

#include <algorithm>

namespace corvel::codesign {

namespace {

constexpr std::string_view kAnchorOpening = "anchor apple generic and (";
constexpr std::string_view kIdentifierClause = "identifier ";
constexpr std::string_view kOr = " or ";
constexpr std::string_view kTeamClause = ") and certificate leaf[subject.OU] = ";

void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  out += value;
  out += '"';
}

// Consumes `literal` from the front of `text`.
bool consume(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Consumes a double-quoted safe value from the front of `text`.
std::optional<std::string> consumeQuoted(std::string_view& text) {
  if (!consume(text, "\"")) return std::nullopt;
  std::size_t close = text.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(0, close);
  if (!isSafeCodeSigningValue(value)) return std::nullopt;
  text.remove_prefix(close + 1);
  return std::string(value);
}

}  // namespace

bool isSafeCodeSigningValue(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

std::string codeRequirementText(std::vector<std::string> identifiers,
                                std::string_view teamIdentifier) {
  std::sort(identifiers.begin(), identifiers.end());
  std::string out(kAnchorOpening);
  for (std::size_t index = 0; index < identifiers.size(); ++index) {
    if (index > 0) out += kOr;
    out += kIdentifierClause;
    appendQuoted(out, identifiers[index]);
  }
  out += kTeamClause;
  appendQuoted(out, teamIdentifier);
  return out;
}

std::optional<CodeRequirement> CodeRequirement::compile(std::string_view text) {
  CodeRequirement requirement;
  if (!consume(text, kAnchorOpening)) return std::nullopt;
  do {
    if (!consume(text, kIdentifierClause)) return std::nullopt;
    auto identifier = consumeQuoted(text);
    if (!identifier) return std::nullopt;
    requirement.identifiers_.push_back(std::move(*identifier));
  } while (consume(text, kOr));
  if (!consume(text, kTeamClause)) return std::nullopt;
  auto team = consumeQuoted(text);
  if (!team || !text.empty()) return std::nullopt;
  requirement.teamIdentifier_ = std::move(*team);
  return requirement;
}

bool CodeRequirement::isSatisfiedBy(const CodeIdentity& identity,
                                    const Ed25519PublicKey& trustedKey) const {
  return identity.signingPublicKey == trustedKey && identity.teamIdentifier == teamIdentifier_ &&
         std::find(identifiers_.begin(), identifiers_.end(), identity.identifier) !=
             identifiers_.end();
}

}  // namespace corvel::codesign
