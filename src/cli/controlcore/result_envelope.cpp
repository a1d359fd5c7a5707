/*
 * Builds the JSON result of a run, sorts a caught exception into a phase, code and next action,
 * and removes secrets from diagnostic text. failureEnvelope sends the diagnostics through
 * boundDiagnostics, which redacts each value before cutting it to the budget. serialize then walks
 * the finished value with a writer of its own, so the output format does not depend on the JSON
 * library's settings. sequenceLength is the one UTF-8 check behind both the repair and the string
 * writer. The only lasting state is two regular expressions, compiled on first use and then only
 * read.
 */
#include "cli/controlcore/result_envelope.h"

// Has to come before the include: pcre2.h uses it to map the generic function names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "shared/agent/agent_errors.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/error.h"

namespace tavrin {
namespace {

using corvel::DomainError;
using corvel::RuntimeAgentErrorCode;
using corvel::SecretBytes;

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";

// The length of the well-formed UTF-8 sequence at `index`, 0 when there is none.
std::size_t sequenceLength(std::string_view text, std::size_t index) {
  // char may be signed, in which case bytes from 0x80 up would be negative and fail every range
  // test below.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range allowed for the second byte only; later bytes are checked against the full 0x80 to
  // 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall to the last branch with
  // the stray continuation bytes and 0xF5 and above.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A smaller second byte would be an overlong form of a code point below U+0800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // The lower bound excludes overlong forms of code points below U+10000, the upper one on the
    // next line anything past U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed. This has to precede the reads
  // at index + 1 and beyond.
  if (index + length > text.size()) return 0;
  if (byte(index + 1) < low || byte(index + 1) > high) return 0;
  for (std::size_t next = 2; next < length; ++next) {
    if (byte(index + next) < 0x80 || byte(index + next) > 0xBF) return 0;
  }
  return length;
}

// Owns both PCRE2 objects. It is handled through unique_ptr and must not be copied, since both
// copies would free the same objects. The free functions accept null, which covers a pattern that
// failed to compile and has no context.
struct CompiledPattern {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~CompiledPattern() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

// A pattern that does not compile is skipped: null.
std::unique_ptr<CompiledPattern> compile(std::string_view pattern) {
  auto compiled = std::make_unique<CompiledPattern>();
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // UCP gives \s and \b their Unicode meaning.
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &errorCode, &errorOffset, nullptr);
  if (compiled->code == nullptr) return nullptr;
  compiled->context = pcre2_match_context_create(nullptr);
  // Limits the backtracking spent on one match, so that hostile or unlucky input ends in an error
  // code and not in a very long run.
  pcre2_set_match_limit(compiled->context, 1'000'000);
  return compiled;
}

// `text` with every match replaced; unchanged when the pattern is missing or matching fails.
std::string substituteAll(const CompiledPattern* pattern, const std::string& text,
                          std::string_view replacement) {
  if (pattern == nullptr) return text;
  // The 256 spare bytes cover the growth from a few replacements and the terminating zero, so one
  // attempt is usually enough.
  std::string output(text.size() + 256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = output.size();
    // The UTF check is switched off, so `text` must already be valid UTF-8. redacted ensures this
    // by repairing the text first and replacing only whole valid sequences in it.
    const int result = pcre2_substitute(
        pattern->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, nullptr,
        pattern->context, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
    if (result >= 0) {
      output.resize(length);
      return output;
    }
    // Only a buffer that is too small is worth a second attempt. The overflow option has then
    // stored the required size in `length`, including the terminating zero.
    if (result != PCRE2_ERROR_NOMEMORY) return text;
    output.resize(length);  // the length it needs
  }
  return text;
}

// Group 1 holds the scheme, user name and colon, which the replacement puts back; only the part up
// to the "@" is lost. The static is initialised once, even when threads call at the same time.
const CompiledPattern* postgresPassword() {
  static const auto pattern = compile(R"((?i)(postgres(?:ql)?://[^\s:@/]+:)[^\s@/]+@)");
  return pattern.get();
}

const CompiledPattern* bearerToken() {
  static const auto pattern = compile(R"((?i)\b(bearer\s+)[A-Za-z0-9._~+\-/]+=*)");
  return pattern.get();
}

// `needle` must not be empty: find would then succeed at every position and the text would grow
// without end. redacted drops empty secrets for this reason.
void replaceAll(std::string& text, std::string_view needle, std::string_view replacement) {
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), replacement);
    // Skips the inserted text. With the needle "RED", searching again from the same place would
    // find it inside "[REDACTED]" and loop forever.
    at += replacement.size();
  }
}

// Here an absent message is written as null, so the key is present in every failure envelope;
// to_json below has its own rule for the stored form.
Json actionDictionary(const TavrinCLIActionV2& action) {
  return Json{{"kind", std::string(corvel::rawValue(action.kind))},
              {"message", action.message ? Json(*action.message) : Json(nullptr)}};
}

// The serialisation of one number; Json's own writer gives the shortest exact form.
void writeDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The bound is 2^63; converting a larger value to int64 would be undefined. So 3.0 is written as
  // "3", while 2.5 and 1e19 go on to Json's writer.
  if (std::trunc(value) == value && std::fabs(value) < 9223372036854775808.0) {
    out += std::to_string(static_cast<std::int64_t>(value));  // -0.0 writes "0"
    return;
  }
  out += Json(value).dump();
}

void writeString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t index = 0; index < text.size();) {
    const std::size_t length = sequenceLength(text, index);
    // Replaces one byte and tries again at the next, so a valid character right after a bad byte
    // is kept.
    if (length == 0) {
      out += kReplacementCharacter;
      ++index;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(index, length));
      index += length;
      continue;
    }
    // A length of 1 means a byte below 0x80, so `c` is not negative and the shifts below are well
    // defined.
    const char c = text[index++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Appends to `out` and recurses with depth + 1, the outermost value being 0. A value at exactly
// kMaxJsonDepth is still written; one level deeper throws and leaves `out` incomplete.
void writeValue(std::string& out, const Json& value, std::size_t depth) {
  // Envelopes are built by this program; the bound only keeps a walk of a foreign value finite.
  if (depth > corvel::kMaxJsonDepth) throw std::length_error("envelope nested too deeply");
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Unsigned values need their own case: anything above the int64 maximum would come out
      // negative if read as signed.
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      writeDouble(out, value.get<double>());
      return;
    case Json::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      return;
    // JSON has no form for raw bytes, so they are written as null.
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Json keeps an object's keys in a std::map: ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        writeValue(out, element, depth + 1);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Replaces byte by byte: the first two bytes of a three-byte character, without the third, give
// two U+FFFD. The result can be longer than the input, as each replacement takes three bytes.
std::string repairedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size();) {
    const std::size_t length = sequenceLength(text, index);
    if (length == 0) {
      out += kReplacementCharacter;
      ++index;
    } else {
      out.append(text.substr(index, length));
      index += length;
    }
  }
  return out;
}

void to_json(Json& out, const TavrinCLIActionV2& value) {
  out = Json::object();
  corvel::putField(out, "kind", value.kind);
  corvel::putOptional(out, "message", value.message);
}

void from_json(const Json& in, TavrinCLIActionV2& value) {
  value.kind = corvel::requireField<TavrinCLIActionKind>(in, "kind");
  value.message = corvel::optionalField<std::string>(in, "message");
}

namespace TavrinCLIResultV2 {

Json successEnvelope(std::string_view command, std::string_view status,
                     TavrinCLIDeploymentPhase phase, Json data,
                     const std::vector<std::string>& warnings) {
  // Each inner list is a pair starting with a string, which makes Json build an object. An entry
  // of another shape would turn the whole value into an array.
  return Json{{"schema_version", std::string(schemaVersion)},
              {"command", std::string(command)},
              {"status", std::string(status)},
              {"phase", std::string(corvel::rawValue(phase))},
              {"data", std::move(data)},
              {"warnings", warnings}};
}

Json failureEnvelope(std::string_view command, TavrinCLIDeploymentPhase phase, Json data,
                     std::string_view code, std::string_view message, bool retryable,
                     const TavrinCLIActionV2& action, const TavrinCLIDiagnostics& diagnostics,
                     std::span<const corvel::SecretBytes> secretValues) {
  // The secret values are applied to the diagnostics only; `code`, `message` and `data` go in as
  // passed.
  const BoundedDiagnostics bounded = boundDiagnostics(diagnostics, secretValues);
  Json error{{"code", std::string(code)},
             {"message", std::string(message)},
             {"retryable", retryable},
             {"action", actionDictionary(action)}};
  // boundDiagnostics stores at least the first value it is given, so this is false only when there
  // were no diagnostics; the two flags are then left out as well.
  if (!bounded.values.empty()) {
    error["diagnostics"] = bounded.values;
    error["diagnostics_truncated"] = bounded.truncated;
    // Says that the values went through redaction, not that something was found and replaced.
    error["diagnostics_redacted"] = true;
  }
  return Json{{"schema_version", std::string(schemaVersion)},
              {"command", std::string(command)},
              {"status", "failed"},
              {"phase", std::string(corvel::rawValue(phase))},
              {"data", std::move(data)},
              {"warnings", Json::array()},
              {"error", std::move(error)}};
}

// Tries the most specific source first: a semantic code carried by the error, then the runtime
// agent's error codes, then the URL error domain. An exception that is not a DomainError goes
// straight to the general failure at the end.
TavrinCLISemanticFailure semanticFailure(const std::exception& error,
                                         TavrinCLIDeploymentPhase phase) {
  namespace keys = corvel::RuntimeAgentErrors;
  const auto* domainError = dynamic_cast<const DomainError*>(&error);

  if (domainError != nullptr) {
    // An empty code counts as absent, and the other semantic fields are then ignored too.
    if (auto code = domainError->stringValue(keys::kSemanticErrorCodeKey); code && !code->empty()) {
      TavrinCLISemanticFailure failure{
          .phase = phase, .code = *code, .retryable = false, .action = {}};
      // The caller's phase and the action "none" stand unless the error names a value the enum
      // knows; an unknown name is skipped without an error.
      if (auto named = domainError->stringValue(keys::kSemanticPhaseKey)) {
        if (auto given = corvel::enumFromRaw<TavrinCLIDeploymentPhase>(*named)) {
          failure.phase = *given;
        }
      }
      if (auto named = domainError->stringValue(keys::kSemanticActionKey)) {
        if (auto given = corvel::enumFromRaw<TavrinCLIActionKind>(*named)) {
          failure.action.kind = *given;
        }
      }
      failure.retryable = domainError->booleanValue(keys::kSemanticRetryableKey).value_or(false);
      failure.action.message = domainError->stringValue(keys::kSemanticActionMessageKey);
      return failure;
    }

    if (domainError->domain() == keys::domain) {
      // A code stored under this key takes precedence over the error's own code.
      const std::int64_t raw =
          domainError->integerValue(keys::kRuntimeErrorCodeKey).value_or(domainError->code());
      if (auto code = corvel::runtimeAgentErrorCode(raw)) {
        using Kind = TavrinCLIActionKind;
        using Phase = TavrinCLIDeploymentPhase;
        const auto make = [](Phase in, std::string_view dotted, bool retryable, Kind kind) {
          return TavrinCLISemanticFailure{.phase = in,
                                          .code = std::string(dotted),
                                          .retryable = retryable,
                                          .action = {.kind = kind}};
        };
        // Some cases charge a fixed phase whatever the caller was doing: a missing device session
        // during release is reported under inspect. The others keep the caller's phase and may use
        // it to choose the code.
        switch (*code) {
          case RuntimeAgentErrorCode::deviceSessionMissing:
          case RuntimeAgentErrorCode::cliAuthorizationUnavailable:
          case RuntimeAgentErrorCode::cliAuthorizationLocked:
          case RuntimeAgentErrorCode::cliExecutableUpgradeRequired:
            return make(Phase::inspect, "setup.required", false, Kind::userSetup);
          case RuntimeAgentErrorCode::runtimeLaunchUnavailable:
            // Only a failure during build counts as a build failure; in any other phase it is
            // reported under health.
            return phase == Phase::build
                       ? make(Phase::build, "app.build.failed", false, Kind::editProject)
                       : make(Phase::health, "health.unavailable", false, Kind::editProject);
          case RuntimeAgentErrorCode::policyViolation:
          case RuntimeAgentErrorCode::imageRejected:
            return make(Phase::build, "app.image.rejected", false, Kind::editProject);
          case RuntimeAgentErrorCode::processLaunchFailed:
            return make(
                phase, phase == Phase::release ? "release.command_unavailable" : "app.start.failed",
                false, Kind::editProject);
          case RuntimeAgentErrorCode::processTimedOut:
            return make(phase,
                        phase == Phase::release ? "release.timed_out" : "app.build.timed_out",
                        false, Kind::editProject);
          case RuntimeAgentErrorCode::processFailed:
            return make(phase, phase == Phase::release ? "release.failed" : "app.build.failed",
                        false, Kind::editProject);
          // This case and deploymentUnavailable are the only ones in the switch marked retryable,
          // and both suggest running the same deploy again.
          case RuntimeAgentErrorCode::reconciliationFailed:
            return make(phase, "deployment.reconciliation_failed", true, Kind::retrySameDeploy);
          case RuntimeAgentErrorCode::buildContextRejected:
            return make(Phase::inspect, "app.source.rejected", false, Kind::editProject);
          case RuntimeAgentErrorCode::deploymentUnavailable:
            return make(
                phase, phase == Phase::database ? "database.unavailable" : "deployment.unavailable",
                true, Kind::retrySameDeploy);
          // Known codes without a case of their own leave the switch and go on to the checks
          // below.
          default:
            break;
        }
      }
    }
    if (domainError->domain() == kURLErrorDomain) {
      return {.phase = phase,
              .code = "network.unavailable",
              .retryable = true,
              .action = {.kind = TavrinCLIActionKind::retrySameDeploy}};
    }
  }
  return {.phase = phase,
          .code = "deployment.failed",
          .retryable = false,
          .action = {.kind = TavrinCLIActionKind::none}};
}

std::string redacted(std::string_view text, std::span<const corvel::SecretBytes> secretValues) {
  std::vector<std::string> secrets;
  for (const SecretBytes& value : secretValues) {
    if (value.empty() || value.size() > maximumRedactedSecretBytes) continue;
    // Bytes that are not valid by themselves could match the middle of a character, and replacing
    // them would leave broken UTF-8 for the patterns that follow.
    if (!corvel::isValidUtf8(value.view())) continue;
    secrets.emplace_back(value.view());
  }
  // Longest first, so that a secret holding a shorter one is replaced whole.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string out = repairedUtf8(text);
  // With the secrets "abc" and "abcdef", the order above turns "abcdef" into "[REDACTED]"; the
  // shorter one first would leave "[REDACTED]def".
  for (const std::string& secret : secrets) replaceAll(out, secret, kRedacted);
  out = substituteAll(postgresPassword(), out, "$1[REDACTED]@");
  // "Bearer abc.def==" becomes "Bearer [REDACTED]", with the original case and spacing of the
  // first word kept.
  out = substituteAll(bearerToken(), out, "$1[REDACTED]");
  // Wipes the plain copies made for searching; the caller's SecretBytes are not touched.
  for (std::string& secret : secrets) corvel::zeroize(secret);
  return out;
}

BoundedDiagnostics boundDiagnostics(const TavrinCLIDiagnostics& diagnostics,
                                    std::span<const corvel::SecretBytes> secretValues) {
  BoundedDiagnostics bounded;
  // One budget shared by all values in name order. With 60000 bytes under "a" and 10000 under "b",
  // 5536 remain for "b", which keeps its last 5536 bytes; a further "c" is left out.
  std::size_t remaining = maximumDiagnosticsBytes;
  std::size_t stored = 0;
  std::size_t index = 0;
  for (const auto& [name, value] : diagnostics) {
    ++index;
    // Redaction has to come before the cut: a secret split by the cut would no longer match and
    // part of it would stay readable.
    std::string text = redacted(value, secretValues);
    if (text.size() > remaining) {
      bounded.truncated = true;
      const std::string_view kept = std::string_view(text).substr(text.size() - remaining);
      // The cut can fall inside a character; the bytes orphaned at the front become U+FFFD.
      bounded.values[name] = repairedUtf8(kept);
      remaining = 0;
    } else {
      remaining -= text.size();
      bounded.values[name] = std::move(text);
    }
    ++stored;
    // Stops once the budget is spent and names remain, so those are absent from the result, even
    // if their values are empty.
    if (index < diagnostics.size() && remaining < 1) break;
  }
  // Covers a value that used up the budget exactly: nothing was cut, but later names were dropped.
  if (stored < diagnostics.size()) bounded.truncated = true;
  return bounded;
}

// A std::length_error from writeValue reaches the caller, and the partial text is discarded with
// the local string.
std::string serialize(const Json& envelope) {
  std::string out;
  writeValue(out, envelope, 0);
  return out;
}

}  // namespace TavrinCLIResultV2
}  // namespace tavrin
