// The test binary's entry: runs the tests, or plays a child role when asked to through the
// environment (a writer of a project binding that races its siblings).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "cli/controlcore/controlcore_test_support.h"
#include "cli/controlcore/project_metadata.h"
#include "shared/foundation/encoding.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tavrin::controlcore_test {
namespace {

// Waits for the release byte on standard input, then saves a binding of its own.
int saveBinding(const char* folder) {
  char go = 0;
  // Blocks until the parent has started every sibling. End of input or a read error gives exit
  // code 3 without saving.
  if (::read(0, &go, 1) != 1) return 3;
  // A fresh suffix gives each child ids of its own, so the printed app id tells whose binding was
  // returned.
  const std::string suffix = corvel::randomUUID(corvel::LetterCase::lower);
  const auto inEffect = TavrinProjectMetadataStore::save(
      folder, "prj_" + suffix, "org-1", "app-" + suffix, /*replaceExisting=*/false);
  std::cout << inEffect.appId << std::endl;
  return 0;
}

}  // namespace

// Starts all children first, each blocked on its input, and only then releases them, so that
// start-up time does not decide the race.
std::vector<std::string> raceChildren(std::string_view role, int count,
                                      const std::vector<std::string>& arguments) {
  struct Child {
    pid_t pid = -1;
    // The parent's ends: `release` writes to the child's standard input, `output` reads its
    // standard output.
    int release = -1;
    int output = -1;
  };
  std::vector<Child> children;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kChildRoleVariable) + "=" + std::string(role));
  std::vector<char*> envp;
  // These pointers lead into the strings of `environment`, so the list must be complete by now;
  // growing it later could leave them dangling. The same holds for argvText and argv.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText{"/proc/self/exe"};
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : argvText) argv.push_back(word.data());
  argv.push_back(nullptr);

  for (int i = 0; i < count; ++i) {
    int in[2], out[2];
    // Close-on-exec keeps a child from inheriting these descriptors; the copies made on 0 and 1
    // stay open in it.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    Child child;
    const int failed =
        ::posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    // The parent must drop its copy of out[1], or the read loop below would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (failed != 0) throw std::runtime_error("posix_spawn");
    child.release = in[1];
    child.output = out[0];
    children.push_back(child);
  }
  for (Child& child : children) {
    (void)!::write(child.release, "g", 1);
    ::close(child.release);
  }
  std::vector<std::string> lines;
  for (Child& child : children) {
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    // Reads to the end before waiting, so a child cannot hang on a full pipe.
    while ((n = ::read(child.output, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(child.output);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // A silent child still gets an empty entry, keeping results in step with start order.
    lines.push_back(text);
  }
  return lines;
}

}  // namespace tavrin::controlcore_test

int main(int argc, char** argv) {
  // Checked before the test framework starts, so a child never runs the tests. An unknown role or
  // a wrong argument count exits with 2.
  if (const char* role = std::getenv(tavrin::controlcore_test::kChildRoleVariable)) {
    if (std::string_view(role) == "save-binding" && argc == 2) {
      return tavrin::controlcore_test::saveBinding(argv[1]);
    }
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
