#include "agent/deploy/bounded_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <stdexcept>

#include "agent/host/build_context_snapshot.h"

namespace tavrin {
namespace {

// PCRE2's match limit restarts at every start position, so on its own it lets a lazy scan that
// starts at each of many section headers cost the square of the file. Every item the matcher
// tries is therefore also counted, across all start positions and all matches of one search,
// against a budget: project files reach this at up to 1 MiB, which an ordinary search covers in
// a few million steps.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint64_t kWorkBudget = 50'000'000;

struct Budget {
  std::uint64_t spent = 0;
};

int countStep(pcre2_callout_block*, void* data) {
  auto* budget = static_cast<Budget*>(data);
  return ++budget->spent > kWorkBudget ? PCRE2_ERROR_CALLOUT : 0;
}

[[noreturn]] void failLimit(std::string_view subject) {
  throw ManagedFrameworkAdapterFailure(
      "project_metadata_invalid",
      std::string(subject) + " could not be inspected within the pattern matching limit");
}

}  // namespace

struct BoundedPattern::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

BoundedPattern::BoundedPattern(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
  pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
  if (compileContext == nullptr) throw std::bad_alloc();
  // The patterns were written for a regular-expression engine whose line anchors see every
  // Unicode line terminator.
  pcre2_set_newline(compileContext, PCRE2_NEWLINE_ANY);
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_AUTO_CALLOUT, &errorCode,
                                  &errorOffset, compileContext);
  pcre2_compile_context_free(compileContext);
  if (compiled_->code == nullptr) throw std::logic_error("invalid managed-build pattern");
  compiled_->context = pcre2_match_context_create(nullptr);
  if (compiled_->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(compiled_->context, kMatchLimit);
}

BoundedPattern::~BoundedPattern() = default;

std::vector<BoundedPattern::Captures> BoundedPattern::allMatches(std::string_view text,
                                                                 std::string_view subject) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (data == nullptr) throw std::bad_alloc();
  struct DataOwner {
    pcre2_match_data* data;
    ~DataOwner() { pcre2_match_data_free(data); }
  } owner{data};

  // The budget is this search's own, so the shared pattern stays usable from any thread.
  Budget budget;
  pcre2_match_context* context = pcre2_match_context_copy(compiled_->context);
  if (context == nullptr) throw std::bad_alloc();
  struct ContextOwner {
    pcre2_match_context* context;
    ~ContextOwner() { pcre2_match_context_free(context); }
  } contextOwner{context};
  pcre2_set_callout(context, countStep, &budget);

  const auto* subjectBytes = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::vector<Captures> matches;
  PCRE2_SIZE offset = 0;
  std::uint32_t options = 0;
  while (offset <= text.size()) {
    const int result =
        pcre2_match(compiled_->code, subjectBytes, text.size(), offset, options, data, context);
    if (result == PCRE2_ERROR_NOMATCH) {
      if (options == 0) break;
      // After an empty match, retry one character further on.
      options = 0;
      ++offset;
      while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) {
        ++offset;
      }
      continue;
    }
    // A limit, the budget, or text the pattern cannot read (callers pass UTF-8).
    if (result < 0) failLimit(subject);
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    const auto groups = pcre2_get_ovector_count(data);
    Captures captures;
    for (std::uint32_t group = 1; group < groups; ++group) {
      const PCRE2_SIZE start = vector[2 * group];
      const PCRE2_SIZE end = vector[2 * group + 1];
      if (start == PCRE2_UNSET) {
        captures.emplace_back(std::nullopt);
      } else {
        captures.emplace_back(std::string(text.substr(start, end - start)));
      }
    }
    matches.push_back(std::move(captures));
    if (vector[1] == vector[0]) {
      options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    } else {
      options = 0;
    }
    offset = vector[1];
  }
  return matches;
}

bool BoundedPattern::matches(std::string_view text, std::string_view subject) const {
  return !allMatches(text, subject).empty();
}

}  // namespace tavrin
