// A test fixture with a real project folder: "project" inside a fresh directory in the temp
// directory, removed with everything in it after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tavrin {

class ProjectFolderTest : public testing::Test {
 protected:
  /// `prefix` names the temporary directory, which ends in six random characters.
  explicit ProjectFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "XXXXXX")).string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "project";
    std::filesystem::create_directory(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  std::filesystem::path path(const std::string& relative) const { return root_ / relative; }

  std::filesystem::path base_;
  std::filesystem::path root_;

 private:
  std::string prefix_;
};

}  // namespace tavrin
