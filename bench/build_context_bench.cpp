// Build-context throughput: the secure builder against GNU tar --format=ustar over one generated
// project tree, both archiving to a pipe that is read and thrown away, in paired rounds. Also
// reports the builder's peak resident memory, which must not grow with the tree.
//
//   --files=N       files in the tree (default 2,000)
//   --megabytes=N   their total size (default 50)
//   --rounds=N      paired rounds (default 10)
//   --tree=DIR      make the tree in DIR and keep it, or reuse the one of the same size made
//                   there before (by default it goes to a temporary directory, removed at exit)
//
// The full size is --files=20000 --megabytes=500; compare the peak memory of a tree ten times
// smaller to see that it stays flat.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/build_context_builder.h"
#include "paired_rounds.h"
#include "platform/ipc/unique_fd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using corvel::ipc::UniqueFd;

struct TreeSize {
  std::uint64_t files = 2000;
  std::uint64_t bytes = 50'000'000;
  std::string keptIn;  // empty: a temporary directory
};
TreeSize treeSize;

void writeFile(const fs::path& path, const std::vector<char>& source, std::size_t offset,
               std::size_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("create " + path.string());
  while (size > 0) {
    const std::size_t piece = std::min(size, source.size() - offset);
    const ssize_t n = ::write(fd.get(), source.data() + offset, piece);
    if (n <= 0) throw std::runtime_error("write " + path.string());
    size -= static_cast<std::size_t>(n);
    offset = (offset + static_cast<std::size_t>(n)) % source.size();
  }
}

/// The project tree, made once per run in the temp directory and removed at exit (or kept, see
/// --tree). File sizes are log-uniform between 256 bytes and 8 MiB, scaled to the total: many
/// small sources, a few large assets, as in real projects.
class ProjectTree {
 public:
  static ProjectTree& instance() {
    static ProjectTree tree;
    return tree;
  }

  const fs::path& root() const { return root_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t files() const { return files_; }

  ~ProjectTree() {
    std::error_code ignored;
    if (treeSize.keptIn.empty()) fs::remove_all(base_, ignored);
  }

 private:
  ProjectTree() {
    files_ = treeSize.files;
    const std::uint64_t target = treeSize.bytes;
    if (treeSize.keptIn.empty()) {
      std::string pattern = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
      base_ = pattern;
    } else {
      base_ = treeSize.keptIn;
      std::uint64_t madeFiles = 0, madeTarget = 0, madeBytes = 0;
      std::ifstream(base_ / "size") >> madeFiles >> madeTarget >> madeBytes;
      if (madeFiles == files_ && madeTarget == target && fs::is_directory(base_ / "project")) {
        root_ = base_ / "project";
        bytes_ = madeBytes;
        return;
      }
      fs::remove_all(base_ / "project");
      fs::create_directories(base_);
    }
    root_ = base_ / "project";

    std::mt19937_64 random(20240601);
    std::vector<double> weights(files_);
    std::uniform_real_distribution<double> exponent(std::log(256.0), std::log(8.0 * 1048576));
    double total = 0;
    for (auto& weight : weights) total += (weight = std::exp(exponent(random)));

    std::vector<char> source(4 * 1048576);
    std::generate(source.begin(), source.end(), [&] { return static_cast<char>(random()); });

    // 20 top-level folders of 10 subfolders, about 100 files in each.
    const std::uint64_t perDirectory = 100;
    for (std::uint64_t index = 0; index < files_; ++index) {
      const std::uint64_t directory = index / perDirectory;
      const fs::path folder = root_ / ("pkg" + std::to_string(directory / 10)) /
                              ("mod" + std::to_string(directory % 10));
      if (index % perDirectory == 0) fs::create_directories(folder);
      const auto size =
          static_cast<std::size_t>(weights[index] / total * static_cast<double>(target));
      writeFile(folder / ("file" + std::to_string(index) + ".dat"), source,
                static_cast<std::size_t>(random() % source.size()), size);
      bytes_ += size;
    }
    if (!treeSize.keptIn.empty()) {
      std::ofstream(base_ / "size") << files_ << " " << target << " " << bytes_ << "\n";
    }
    ::sync();
  }

  fs::path base_;
  fs::path root_;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
};

/// Forgets the peak resident size so far, so the next reading covers only what follows.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

/// Reads and discards everything from `fd` until end of file; returns the byte count.
std::uint64_t drain(int fd) {
  std::vector<char> buffer(1 << 20);
  std::uint64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("read");
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

void reportTree(benchmark::State& state, std::uint64_t archiveBytes) {
  const auto& tree = ProjectTree::instance();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * archiveBytes));
  state.counters["files"] = static_cast<double>(tree.files());
  state.counters["tree_MB"] = static_cast<double>(tree.bytes()) / 1e6;
}

/// The builder's archive into a pipe that a thread drains; returns the archive's size.
std::uint64_t builderToPipe(const tavrin::SecureBuildContextBuilder& builder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  std::uint64_t drained = 0;
  std::thread reader([&] { drained = drain(readEnd.get()); });
  std::uint64_t archiveBytes = 0;
  try {
    archiveBytes = builder.stream(writeEnd.get()).archiveBytes;
  } catch (...) {
    writeEnd.reset();
    reader.join();
    throw;
  }
  writeEnd.reset();
  reader.join();
  if (drained != archiveBytes) throw std::runtime_error("the pipe lost bytes");
  return archiveBytes;
}

/// GNU tar notices an output that is /dev/null and then reads no file data at all, so its
/// output goes to a pipe that is read and thrown away: the same place, undetectably.
std::uint64_t tarToPipe(const std::string& root) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  const char* argv[] = {"tar", "-cf", "-", "--format=ustar", "-C", root.c_str(), ".", nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, "tar", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawnp tar");
  writeEnd.reset();
  const std::uint64_t archiveBytes = drain(readEnd.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("tar failed");
  return archiveBytes;
}

/// Without a pipe the builder's own cost shows: walking, reading and hashing.
void BM_BuilderToDevNull(benchmark::State& state) {
  const auto& tree = ProjectTree::instance();
  UniqueFd folder(::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const tavrin::SecureBuildContextBuilder builder(folder.get(), tavrin::kSecureBuildContextLimits);
  resetPeakMemory();
  std::uint64_t archiveBytes = 0;
  for (auto _ : state) archiveBytes = builder.stream(devNull.get()).archiveBytes;
  state.counters["peak_rss_MiB"] = peakMemoryMiB();
  reportTree(state, archiveBytes);
}

/// The builder and tar, each to a pipe, in alternate order round by round.
void BM_BuilderAgainstTarToPipe(benchmark::State& state) {
  const auto& tree = ProjectTree::instance();
  const std::string root = tree.root().string();
  UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const tavrin::SecureBuildContextBuilder builder(folder.get(), tavrin::kSecureBuildContextLimits);
  tavrin::bench::PairedRounds rounds;
  resetPeakMemory();
  std::uint64_t archiveBytes = 0;
  for (auto _ : state) {
    try {
      rounds.round(
          state, [&] { archiveBytes = builderToPipe(builder); }, [&] { (void)tarToPipe(root); });
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
  state.counters["peak_rss_MiB"] = peakMemoryMiB();
  rounds.report(state, "builder against tar, to a pipe", 1e-3, "ms", 1.1);
  reportTree(state, archiveBytes);
}

}  // namespace

int main(int argc, char** argv) {
  treeSize.files = tavrin::bench::takeNumberOption(argc, argv, "files", treeSize.files);
  treeSize.bytes =
      tavrin::bench::takeNumberOption(argc, argv, "megabytes", treeSize.bytes / 1'000'000) *
      1'000'000;
  const auto rounds = tavrin::bench::takeNumberOption(argc, argv, "rounds", 10);
  treeSize.keptIn = tavrin::bench::takeTextOption(argc, argv, "tree", "");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  benchmark::RegisterBenchmark("BM_BuilderToDevNull", BM_BuilderToDevNull)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(static_cast<benchmark::IterationCount>(rounds));
  benchmark::RegisterBenchmark("BM_BuilderAgainstTarToPipe", BM_BuilderAgainstTarToPipe)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(static_cast<benchmark::IterationCount>(rounds));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavrin::bench::PairedRounds::printSummary();
  return 0;
}
