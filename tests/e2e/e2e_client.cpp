// The client of the end-to-end tests, which put it at the desktop application's and the
// command-line tool's paths in a bundle they sign with the build's development key. One call per
// run:
//
//   e2e-client desktop|cli <selector> <request file> [--directory <folder>]
//              [--secrets <build envelope file> <runtime envelope file>] [--secret <file>]
//
// sends the request envelope read from <request file>, with the project folder opened read-only
// and the two envelopes written into pipes while the call is in flight, in the order of the
// selector's labels (--secret: one pipe, as the CLI credential is passed). It prints one line
// of JSON: {"payload": …} for a reply, {"error": {"domain",
// "code", "user_info"}} for an error. Exit status 0 for either, 5 when the call could not be made.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ipc/client.h"
#include "platform/ipc/descriptors.h"
#include "shared/agent/operation_table.h"
#include "shared/foundation/error.h"
#include "shared/foundation/json.h"

namespace {

namespace ipc = corvel::ipc;
using Bytes = std::vector<std::uint8_t>;

// A deployment builds images: the desktop waits as long for it.
constexpr auto kCallTimeout = std::chrono::seconds(5400);

std::optional<Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

corvel::Json userInfoJson(const corvel::UserInfo& info) {
  corvel::Json out = corvel::Json::object();
  for (const auto& [key, value] : info) {
    std::visit([&out, &key](const auto& held) { out[key] = held; }, value);
  }
  return out;
}

int run(int argc, char** argv) {
  if (argc < 4) return 5;
  const std::string_view which = argv[1];
  const std::string selector = argv[2];
  const auto request = readFile(argv[3]);
  if (!request || (which != "desktop" && which != "cli")) return 5;
  std::optional<std::string> directory;
  std::vector<std::string> secretFiles;
  for (int index = 4; index < argc; ++index) {
    const std::string_view option = argv[index];
    if (option == "--directory" && index + 1 < argc) {
      directory = argv[++index];
    } else if (option == "--secrets" && index + 2 < argc) {
      secretFiles = {argv[index + 1], argv[index + 2]};
      index += 2;
    } else if (option == "--secret" && index + 1 < argc) {
      secretFiles = {argv[++index]};
    } else {
      return 5;
    }
  }

  ipc::ignoreSigpipe();
  std::vector<ipc::UniqueFd> descriptors;
  if (directory) descriptors.push_back(ipc::openProjectDirectory(*directory));
  std::vector<std::pair<ipc::UniqueFd, Bytes>> writers;
  for (const std::string& file : secretFiles) {
    auto bytes = readFile(file);
    if (!bytes) return 5;
    ipc::Pipe pipe = ipc::makePipe();
    descriptors.push_back(std::move(pipe.readEnd));
    writers.emplace_back(std::move(pipe.writeEnd), std::move(*bytes));
  }

  ipc::Client client(std::string(which == "desktop" ? corvel::RuntimeAgentMachService::name
                                                    : corvel::RuntimeAgentCLIMachService::name));
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  corvel::Json line;
  try {
    ipc::PendingCall pending = client.send(selector, *request, std::move(descriptors));
    // The agent reads the pipes in their order while the call is in flight.
    std::thread writer([&writers, deadline] {
      for (auto& [end, bytes] : writers) {
        static_cast<void>(ipc::writeToPipe(std::move(end), bytes, deadline));
      }
    });
    try {
      const Bytes reply = pending.wait(deadline);
      writer.join();
      const corvel::Json envelope = corvel::parseJson(
          std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
      line = {{"payload", envelope.at("payload")}};
    } catch (...) {
      writer.join();
      throw;
    }
  } catch (const corvel::DomainError& error) {
    line = {{"error",
             {{"domain", error.domain()},
              {"code", error.code()},
              {"user_info", userInfoJson(error.userInfo())}}}};
  }
  std::cout << line.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "e2e-client: " << error.what() << std::endl;
    return 5;
  }
}
