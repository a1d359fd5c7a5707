/*
 * Checks a subprocess request in full before a tool is started, then passes it to one of two
 * launch routines. A plain run goes to the spawn routine with fixed options; a run with inherited
 * descriptors, a streaming writer or a consumer goes to the descriptor routine. The rest is two
 * tools for handling output: a capture that keeps the tail of a stream, and a redactor that blanks
 * secrets. The leak check and the redactor share one search form of a secret, so what is refused
 * in the arguments is also what is blanked in output.
 */
#include "agent/host/subprocess_runner.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "agent/host/inherited_descriptors.h"
#include "shared/agent/agent_errors.h"
#include "shared/foundation/unicode.h"

namespace tavrin {
namespace {

using corvel::RuntimeAgentErrorCode;
namespace RuntimeAgentErrors = corvel::RuntimeAgentErrors;

// Eight payloads of the largest size would come to 524288 bytes, so the total cap binds first:
// four full payloads use it up.
constexpr std::size_t kMaximumInheritedDescriptors = 8;
constexpr std::size_t kMaximumPayloadBytes = 65536;
constexpr std::size_t kMaximumTotalPayloadBytes = 262144;
constexpr std::size_t kMaximumCancellationIdentifierBytes = 128;
constexpr std::size_t kMaximumLabelCharacters = 64;

// One code and text for all its callers, so the error carries no part of the request.
[[noreturn]] void refuseRequest() {
  throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                    "Tavrin refused an invalid subprocess request.");
}

bool containsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF), checked in place:
// payloads are secrets and are not decoded into a copy.
bool isWellFormedUtf8(std::string_view text) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the refusal, as do
    // stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // Must come before p[1] is read: a text cut off in mid-sequence would otherwise be read past
    // its end.
    if (static_cast<std::size_t>(end - p) < length) return false;
    // Only the second byte has a narrowed range. E0 80 80 fails here because 80 is below A0, while
    // E2 82 AC passes.
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

// What of a secret must never show: the secret without one trailing line feed (which also
// covers it with one), or the secret itself when that leaves nothing.
std::span<const std::uint8_t> searchedForm(std::span<const std::uint8_t> secret) {
  // "abc\n" gives "abc", "abc\n\n" gives "abc\n", and a lone "\n" stays as it is, so a non-empty
  // secret never yields an empty needle.
  if (secret.size() > 1 && secret.back() == '\n') return secret.first(secret.size() - 1);
  return secret;
}

bool isLetterMarkOrNumber(char32_t codePoint) {
  return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) &
          (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// True for an empty string, so callers must refuse emptiness themselves.
bool allScalarsAllowed(const std::u32string& scalars, std::u32string_view punctuation) {
  return std::all_of(scalars.begin(), scalars.end(), [&](char32_t c) {
    return isLetterMarkOrNumber(c) || punctuation.find(c) != std::u32string_view::npos;
  });
}

// User-perceived characters (extended grapheme clusters); absent when ICU cannot say.
std::optional<std::size_t> characterCount(std::string_view utf8) {
  // ICU calls do nothing once status holds a failure, so one test after both opens covers either
  // of them.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> text(
      utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status),
      &utext_close);
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status)) return std::nullopt;
  ubrk_setUText(breaks.get(), text.get(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::size_t count = 0;
  // The first boundary, at offset 0, is not counted; each later one closes a character. "e"
  // followed by U+0301 has one later boundary and counts as 1.
  ubrk_first(breaks.get());
  while (ubrk_next(breaks.get()) != UBRK_DONE) ++count;
  return count;
}

bool isValidCancellationIdentifier(const std::string& identifier) {
  // The limit is in bytes and is tested before decoding, unlike the label's limit, which counts
  // user-perceived characters.
  if (identifier.empty() || identifier.size() > kMaximumCancellationIdentifierBytes) return false;
  const auto scalars = corvel::decodeUtf8(identifier);
  return scalars && allScalarsAllowed(*scalars, U"-._");
}

bool isValidLabel(const std::string& label) {
  const auto scalars = corvel::decodeUtf8(label);
  if (!scalars || scalars->empty() || !allScalarsAllowed(*scalars, U"._-")) return false;
  const auto characters = characterCount(label);
  return characters && *characters >= 1 && *characters <= kMaximumLabelCharacters;
}

// A payload that is UTF-8 text must not travel in the open beside its own descriptor.
void refuseLeakedSecret(std::span<const std::uint8_t> payload, const SubprocessRequest& request) {
  const std::string_view text = asText(payload);
  // The empty case must leave here: an empty needle is found in every string and would refuse any
  // request that has an argument.
  if (text.empty() || !isWellFormedUtf8(text)) return;  // not text: not compared
  const std::string_view needle = asText(searchedForm(payload));
  for (const auto& argument : request.arguments) {
    if (argument.find(needle) != std::string::npos) refuseRequest();
  }
  for (const auto& [key, value] : request.environment) {
    // Searched as one joined entry so that a secret spanning the equals sign is found: payload
    // "A=b" matches key "A" with value "b".
    const std::string entry = key + "=" + value;
    if (entry.find(needle) != std::string::npos) refuseRequest();
  }
}

void requireNoCompetingInput(const SubprocessRequest& request) {
  if (request.standardInput) {
    throw RuntimeAgentErrors::nsError(RuntimeAgentErrorCode::invalidRequest,
                                      "Tavrin refused two competing subprocess input streams.");
  }
}

}  // namespace

void validateSubprocessRequest(const SubprocessRequest& request) {
  const std::string& executable = request.executable.native();
  // Only the form of the path is checked here, not whether the program exists.
  if (executable.empty() || executable.front() != '/' || containsNul(executable)) refuseRequest();
  for (const auto& argument : request.arguments) {
    if (containsNul(argument)) refuseRequest();
  }
  for (const auto& [key, value] : request.environment) {
    // An entry is split at its first equals sign, so a key containing one would reach the tool as
    // a different name and value.
    if (key.empty() || key.find('=') != std::string::npos || containsNul(key)) refuseRequest();
    if (containsNul(value)) refuseRequest();
  }
  if (!(request.timeout.count() > 0)) refuseRequest();  // also refuses NaN
  if (request.maximumCapturedBytes < 1) refuseRequest();
  if (request.cancellationIdentifier &&
      !isValidCancellationIdentifier(*request.cancellationIdentifier)) {
    refuseRequest();
  }

  const auto& descriptors = request.inheritedDescriptors;
  if (descriptors.size() > kMaximumInheritedDescriptors) refuseRequest();
  // Two payloads cannot share one descriptor number in the child. Comparing pairs is cheap, at
  // most 28 for eight descriptors.
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    for (std::size_t j = i + 1; j < descriptors.size(); ++j) {
      if (descriptors[i].childFileDescriptor == descriptors[j].childFileDescriptor) {
        refuseRequest();
      }
    }
  }
  std::size_t totalPayloadBytes = 0;
  for (const auto& descriptor : descriptors) {
    // 0, 1 and 2 are the standard streams.
    if (descriptor.childFileDescriptor < 3 || descriptor.childFileDescriptor > 63) refuseRequest();
    if (descriptor.payload.empty() || descriptor.payload.size() > kMaximumPayloadBytes) {
      refuseRequest();
    }
    if (!isValidLabel(descriptor.label)) refuseRequest();
    // Cannot overflow: the count and each size are already bounded.
    totalPayloadBytes += descriptor.payload.size();
  }
  if (totalPayloadBytes > kMaximumTotalPayloadBytes) refuseRequest();

  for (const auto& descriptor : descriptors)
    refuseLeakedSecret(descriptor.payload.bytes(), request);
  // Standard input has no size limit here and does not count towards the total; an empty one
  // passes.
  if (request.standardInput) refuseLeakedSecret(request.standardInput->bytes(), request);
}

BoundedCapture::BoundedCapture(std::size_t maximumBytes) : maximumBytes_(maximumBytes) {}

BoundedCapture::~BoundedCapture() = default;

void BoundedCapture::append(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  // The chunk alone fills the cap, so everything held before is dropped. start_ returns to 0
  // because the buffer now holds just the chunk's tail.
  if (chunk.size() >= maximumBytes_) {
    buffer_.wipe();
    buffer_.append(chunk.last(maximumBytes_));
    start_ = 0;
    truncated_ = true;
    return;
  }
  buffer_.append(chunk);
  // With a cap of 4 and "abc" held, appending "de" makes 5 live bytes; start_ moves to 1 and the
  // tail reads "bcde".
  const std::size_t held = buffer_.size() - start_;
  if (held > maximumBytes_) {
    start_ += held - maximumBytes_;
    truncated_ = true;
  }
  // Compact once a whole cap's worth lies dead in front: each byte moves at most once per cap
  // of input, and the buffer stays under three caps.
  if (start_ >= maximumBytes_) {
    // At most a cap of bytes is kept and start_ is at least a cap, so the move never overlaps.
    // Between calls start_ stays below the cap.
    const std::size_t kept = buffer_.size() - start_;
    std::memmove(buffer_.data(), buffer_.data() + start_, kept);
    buffer_.resize(kept);  // wipes what is cut off
    start_ = 0;
  }
}

std::span<const std::uint8_t> BoundedCapture::bytes() const {
  // A view into the buffer, to be used before the next append, which may move or wipe the bytes.
  return buffer_.bytes().subspan(start_);
}

std::vector<std::uint8_t> redactSecrets(std::span<const std::uint8_t> output,
                                        std::span<const std::span<const std::uint8_t>> secrets) {
  corvel::SecretBytes text(output);
  for (const auto& secret : secrets) {
    // An empty needle matches at every position without advancing, so the loop below would never
    // end.
    if (secret.empty()) continue;
    const auto needle = searchedForm(secret);
    // The searcher keeps iterators into the needle, so the secret's bytes must stay alive while it
    // is used.
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    corvel::SecretBytes rewritten;
    rewritten.reserve(text.size());
    const std::uint8_t* position = text.data();
    const std::uint8_t* end = text.data() + text.size();
    for (;;) {
      const auto [first, last] = searcher(position, end);
      // Copies the text before the match, or the whole remainder when there is none, since first
      // is then end. For secret "abc\n", "k=abc\n" becomes "k=<redacted>\n": the line feed is
      // copied on the next round.
      rewritten.append(std::span<const std::uint8_t>(position, first));
      if (first == end) break;
      rewritten.append(kRedactedMarker);
      position = last;  // the search goes on after the match, never into the replacement
    }
    text = std::move(rewritten);  // the previous text wipes itself
  }
  return {text.data(), text.data() + text.size()};
}

SubprocessResult SafeSubprocessRunner::run(const SubprocessRequest& request,
                                           std::stop_token stop) const {
  validateSubprocessRequest(request);
  // A cancellation identifier alone does not select this path: without descriptors the run is
  // plain and not cancellable.
  if (!request.inheritedDescriptors.empty()) {
    return runWithInheritedDescriptors(request, nullptr, nullptr, std::move(stop));
  }
  // The plain path: how the platform's task object reported its tools.
  const SpawnedSubprocessOptions plain{
      .signalStatus = SubprocessSignalStatus::signalNumber,
      .cancellable = false,
      .reportsLaunchErrorAsSystemCall = true,
      .terminationGrace = kPlainSubprocessTerminationGrace,
  };
  return runSpawnedSubprocess(request, plain, std::move(stop));
}

SubprocessResult SafeSubprocessRunner::runStreamingStandardInput(
    const SubprocessRequest& request, const SubprocessStandardInputWriter& writer,
    std::stop_token stop) const {
  // Runs before the competing-input check, so a request that breaks both gets the general message.
  // What the writer will send is not known yet and is not compared with the arguments.
  validateSubprocessRequest(request);
  requireNoCompetingInput(request);
  return runWithInheritedDescriptors(request, &writer, nullptr, std::move(stop));
}

SubprocessResult SafeSubprocessRunner::runStreamingOutput(const SubprocessRequest& request,
                                                          const SubprocessOutputConsumer& consumer,
                                                          std::stop_token stop) const {
  // standardInput may be set here, and is checked for leaks like any payload.
  validateSubprocessRequest(request);
  return runWithInheritedDescriptors(request, nullptr, &consumer, std::move(stop));
}

void SafeSubprocessRunner::cancel(std::string_view cancellationIdentifier) const {
  // The lookup is not tied to this object, so one runner can cancel a tool that another started.
  cancelRegisteredSubprocess(cancellationIdentifier);
}

}  // namespace tavrin
