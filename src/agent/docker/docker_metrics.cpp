/*
 * Turns one row of Docker's statistics into a metrics result. For a deployment, control runs from
 * the ownership check to the docker command, then through the JSON decoder into a row of optional
 * texts, and from there to numbers and split sizes. A text that is not a number costs its own
 * value alone, while a row that does not decode throws. No state is kept between calls.
 */
#include "agent/docker/docker_metrics.h"

#include <charconv>
#include <chrono>
#include <string_view>
#include <vector>

#include "agent/docker/docker_ownership.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// std::from_chars takes a minus but no plus, so one leading plus is removed: "+7" reads as 7. A
// lone "+" and "+-5" stay as they are and then fail to parse.
std::string_view withoutPlus(std::string_view text) {
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  return text;
}

// Percent signs and spaces are trimmed from both ends, so " 1.25% " gives 1.25. The parse must use
// up what is left: "1.5x%" stops at the x and gives no value, and so does "--".
std::optional<double> percentage(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  auto trimmed = [](char character) { return character == '%' || character == ' '; };
  while (!rest.empty() && trimmed(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && trimmed(rest.back())) rest.remove_suffix(1);
  rest = withoutPlus(rest);
  double value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (rest.empty() || error != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return value;
}

// Nothing is trimmed here, so a space around the digits means no value. A number outside 64 bits
// is reported as an error by from_chars and is absent too.
std::optional<std::int64_t> decimal(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto digits = withoutPlus(*text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// The keys must be spelled as Docker prints them. A key that holds a number instead of a string
// fails the whole row, not just its field.
void from_json(const corvel::Json& in, DockerStatsRow& row) {
  row.CPUPerc = corvel::optionalField<std::string>(in, "CPUPerc");
  row.MemPerc = corvel::optionalField<std::string>(in, "MemPerc");
  row.MemUsage = corvel::optionalField<std::string>(in, "MemUsage");
  row.NetIO = corvel::optionalField<std::string>(in, "NetIO");
  row.BlockIO = corvel::optionalField<std::string>(in, "BlockIO");
  row.PIDs = corvel::optionalField<std::string>(in, "PIDs");
}

corvel::RuntimeMetricsResult runtimeMetrics(const DockerStatsRow& row) {
  corvel::RuntimeMetricsResult result;
  result.cpuPercent = percentage(row.CPUPerc);
  result.memoryPercent = percentage(row.MemPerc);
  if (row.MemUsage) {
    // Pieces between the separators, empty pieces left out.
    constexpr std::string_view kSeparator = " / ";
    std::vector<std::string_view> pieces;
    std::string_view rest = *row.MemUsage;
    // "12.5MiB / 7.65GiB" gives two pieces, usage and limit. Text without the separator is one
    // piece, so the usage is set and the limit stays absent.
    for (;;) {
      auto separator = rest.find(kSeparator);
      auto piece = rest.substr(0, separator);
      if (!piece.empty()) pieces.push_back(piece);
      if (separator == std::string_view::npos) break;
      rest.remove_prefix(separator + kSeparator.size());
    }
    if (!pieces.empty()) result.memoryUsage = std::string(pieces[0]);
    if (pieces.size() > 1) result.memoryLimit = std::string(pieces[1]);
  }
  result.networkIO = row.NetIO;
  result.blockIO = row.BlockIO;
  result.pids = decimal(row.PIDs);
  return result;
}

// Without --no-stream the command would keep printing samples and run into the time limit. The
// format makes the output a single JSON object for the one named container.
corvel::RuntimeMetricsResult containerMetrics(const DockerCommandRunner& docker,
                                              const std::string& containerName) {
  // The name after "--", so that it can never be read as an option.
  const auto result = docker.runDockerChecked(
      {"stats", "--no-stream", "--format", "{{json .}}", "--", containerName}, 60s);
  return runtimeMetrics(corvel::corvelDecode<DockerStatsRow>(dockerOutputView(result)));
}

corvel::RuntimeMetricsResult deploymentMetrics(const DockerCommandRunner& docker,
                                               const DockerDeploymentRecord& record) {
  // Must come before the sample: it throws when ownership is not proved, so a container that
  // merely has the recorded name is not measured.
  verifyRuntimeObjectOwnership(docker, record, /*allowMissing=*/false);
  return containerMetrics(docker, record.containerName);
}

}  // namespace tavrin
