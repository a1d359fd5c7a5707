/*
 * Pins down the checks made on an image before a release runs from it, and the check on what a
 * restore step reported. The first group of tests calls pure functions with hand-built
 * inspections, tar headers and attachments, so it needs no engine. The fixture-based group builds
 * small busybox images and lets the checks create real containers from them. Failures are compared
 * as text through errorOf, which yields the numeric code followed by the message, or "none" when
 * nothing was thrown, so both the code and the exact wording are part of what is tested.
 */
#include "agent/docker/docker_image_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/docker/docker_engine_test_support.h"
#include "agent/docker/docker_inspection_queries.h"
#include "shared/agent/agent_errors.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using corvel::RuntimeDataKindV1;
using docker_test::errorOf;

TEST(DockerImageChecks, ShellRequirementSentences) {
  EXPECT_EQ(runtimeShellRequirementMessage(DockerRuntimeShellRequirement::runtimeSecrets),
            "Runtime secrets require an image with a working /bin/sh.");
  EXPECT_EQ(runtimeShellRequirementMessage(DockerRuntimeShellRequirement::postgresCredentials),
            "Postgres credential injection requires an image with a working /bin/sh.");
  EXPECT_EQ(runtimeShellRequirementMessage(DockerRuntimeShellRequirement::both),
            "Runtime secret and Postgres credential injection requires an image with a working "
            "/bin/sh.");
}

// Two kinds of word are covered: one with a slash gives a single normalised path, and one without
// is tried along PATH in order. Of the PATH entries in `image`, the empty one, "relative" and
// "/opt/../x" yield no candidate, while "/bin/" loses its trailing slash, leaving two paths.
// Climbing stops at the root, so "../../../etc/migrate" from "/srv/app" becomes "/etc/migrate".
// The `bare` image has neither a working directory nor PATH and falls back to "/" and six standard
// directories. An empty word or one with a newline has no candidates at all.
TEST(DockerImageChecks, ReleaseExecutableCandidatePaths) {
  DockerImageInspection image;
  image.config.workingDirectory = "/srv/app";
  image.config.environment = {"HOME=/root", "PATH=/usr/bin::relative:/opt/../x:/bin/"};
  DockerImageInspection bare;
  const struct {
    const DockerImageInspection* image;
    const char* word;
    std::vector<std::string> paths;
  } cases[] = {
      {&image, "/usr/bin/migrate", {"/usr/bin/migrate"}},
      {&image, "/usr/./bin/../bin/migrate", {"/usr/bin/migrate"}},
      {&image, "bin/migrate", {"/srv/app/bin/migrate"}},
      {&image, "../../../etc/migrate", {"/etc/migrate"}},
      {&bare, "bin/migrate", {"/bin/migrate"}},
      {&image, "migrate", {"/usr/bin/migrate", "/bin/migrate"}},
      {&bare,
       "migrate",
       {"/usr/local/sbin/migrate", "/usr/local/bin/migrate", "/usr/sbin/migrate",
        "/usr/bin/migrate", "/sbin/migrate", "/bin/migrate"}},
      {&image, "", {}},
      {&image, "mig\nrate", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(releaseExecutablePaths(c.word, *c.image), c.paths);
  }
}

// A mode that cannot be read must count as not executable. That covers "0000.55", whose dot is no
// octal digit, an all-zero field, and a header that ends too early. "0000001 " shows that one
// execute bit is enough, here the one for others, and that a trailing space is accepted.
TEST(DockerImageChecks, TarHeaderExecuteBit) {
  auto header = [](std::string mode) {
    std::vector<std::uint8_t> bytes(512, 0);
    // A tar header keeps the mode as octal text in the 8 bytes from offset 100. The rest stays
    // zero, so a shorter mode is zero-terminated.
    std::copy(mode.begin(), mode.end(), bytes.begin() + 100);
    return bytes;
  };
  EXPECT_TRUE(tarHeaderIsExecutable(header("0000755")));
  EXPECT_TRUE(tarHeaderIsExecutable(header("0000001 ")));
  EXPECT_FALSE(tarHeaderIsExecutable(header("0000644")));
  EXPECT_FALSE(tarHeaderIsExecutable(header("0000.55")));
  EXPECT_FALSE(tarHeaderIsExecutable(header("")));
  // The mode field ends at byte 107, so 107 bytes are one short of holding it. Filling them with
  // '7' ensures that the length, not the digits, causes the refusal.
  EXPECT_FALSE(tarHeaderIsExecutable(std::vector<std::uint8_t>(107, '7')));
}

// Valid baseline for the new side of the sqlite target. Provider id and volume name are the same
// string, so a case that moves to another volume has to change both.
RuntimePlanDatastoreAttachment sqliteAttachment() {
  return {.kind = RuntimeDataKindV1::sqlite,
          .providerId = "vol-new",
          .volumeName = "vol-new",
          .mountPath = "/data",
          .access = RuntimePlanDatastoreAttachmentAccess::readWrite,
          .supplementalGroupId = 20000};
}

// Valid baseline for the new side of the postgres target. It names a network and a credential
// volume but leaves the data volume unset, and it is still accepted although the target's volume
// is "pg-new-data".
RuntimePlanDatastoreAttachment postgresAttachment() {
  return {.kind = RuntimeDataKindV1::postgres,
          .providerId = "pg-new",
          .access = RuntimePlanDatastoreAttachmentAccess::readOnly,
          .supplementalGroupId = 20001,
          .networkName = "net-new",
          .networkAlias = "tavrin-db",
          .port = 5432,
          .credentialVolumeName = "cred-new",
          .passwordFilePath = "/run/tavrin-credentials/postgres-password"};
}

// An attachment has to agree with one side of the target as a whole. Each case copies a valid
// baseline and applies `change`, so a refusal such as "sqlite read-only" comes from that single
// altered field. For the active postgres side, the target gives no network or credential volume,
// and the attachment must lack them too, which is why that case resets both.
TEST(DockerImageChecks, RestoreOutputMustMatchOneSideOfTheTarget) {
  RuntimeDatastoreRestoreTarget sqlite{.kind = RuntimeDataKindV1::sqlite,
                                       .expectedActiveProviderId = "vol-old",
                                       .expectedActiveVolumeName = "vol-old",
                                       .targetProviderId = "vol-new",
                                       .targetVolumeName = "vol-new"};
  RuntimeDatastoreRestoreTarget postgres{.kind = RuntimeDataKindV1::postgres,
                                         .expectedActiveProviderId = "pg-old",
                                         .expectedActiveContainerName = "pg-old",
                                         .targetProviderId = "pg-new",
                                         .targetVolumeName = "pg-new-data",
                                         .targetContainerName = "pg-new",
                                         .targetNetworkName = "net-new",
                                         .targetCredentialVolumeName = "cred-new"};
  using Change = std::function<void(RuntimePlanDatastoreAttachment&)>;
  const struct {
    const char* name;
    const RuntimeDatastoreRestoreTarget* target;
    RuntimePlanDatastoreAttachment attachment;
    Change change;
    bool passes;
  } cases[] = {
      {"sqlite new side", &sqlite, sqliteAttachment(), [](auto&) {}, true},
      {"sqlite active side", &sqlite, sqliteAttachment(),
       [](auto& a) { a.providerId = *(a.volumeName = "vol-old"); }, true},
      {"sqlite with a network", &sqlite, sqliteAttachment(), [](auto& a) { a.networkName = "n"; },
       false},
      {"sqlite read-only", &sqlite, sqliteAttachment(),
       [](auto& a) { a.access = RuntimePlanDatastoreAttachmentAccess::readOnly; }, false},
      {"sqlite other group", &sqlite, sqliteAttachment(),
       [](auto& a) { a.supplementalGroupId = 20001; }, false},
      {"unknown provider", &sqlite, sqliteAttachment(),
       [](auto& a) { a.providerId = *(a.volumeName = "vol-x"); }, false},
      {"postgres new side", &postgres, postgresAttachment(), [](auto&) {}, true},
      {"postgres read-write", &postgres, postgresAttachment(),
       [](auto& a) { a.access = RuntimePlanDatastoreAttachmentAccess::readWrite; }, false},
      {"postgres active side keeps its absent network", &postgres, postgresAttachment(),
       [](auto& a) {
         a.providerId = "pg-old";
         a.networkName.reset();
         a.credentialVolumeName.reset();
       },
       true},
      {"postgres with a pgpass file", &postgres, postgresAttachment(),
       [](auto& a) { a.pgpassFilePath = "/x"; }, false},
      {"kind differs", &sqlite, postgresAttachment(), [](auto&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attachment = c.attachment;
    c.change(attachment);
    // The provider id is taken after the change, so the output and its attachment agree here and a
    // refusal has to come from the comparison with the target. Disagreement between the two is
    // tested separately below.
    RuntimePlanRestoreOutput output{attachment.providerId, attachment};
    if (c.passes) {
      EXPECT_EQ(validateRuntimePlanDatastoreRestoreOutput(output, *c.target), attachment);
    } else {
      EXPECT_EQ(
          errorOf([&] { (void)validateRuntimePlanDatastoreRestoreOutput(output, *c.target); }),
          "1313 The datastore requires an activation-time writer transition before this "
          "candidate can run.");
    }
  }
  RuntimePlanRestoreOutput noAttachment{"vol-new", std::nullopt};
  EXPECT_NE(errorOf([&] { (void)validateRuntimePlanDatastoreRestoreOutput(noAttachment, sqlite); }),
            "none");
  // "vol-old" is the active side's provider and the attachment is valid for the new side, yet
  // together they are refused because they name different providers.
  RuntimePlanRestoreOutput otherProvider{"vol-old", sqliteAttachment()};
  EXPECT_NE(
      errorOf([&] { (void)validateRuntimePlanDatastoreRestoreOutput(otherProvider, sqlite); }),
      "none");
}

// --- Against the engine ------------------------------------------------------------------

class DockerImageChecksEngineTest : public docker_test::DockerEngineTest {
 protected:
  // Release-inspect probes still present for `image`: none should outlive a check.
  std::string probesOf(const std::string& image) {
    // `--all` is needed because a probe is created but never started, and a plain `ps` lists
    // running containers only. The ancestor filter keeps probes of other images out of the result.
    return engine().run({"ps", "--all", "--quiet", "--filter", "ancestor=" + image, "--filter",
                         "name=tavrin-release-inspect-"});
  }
};

TEST_F(DockerImageChecksEngineTest, ShellCheckNeedsAWorkingShell) {
  auto image = engine().buildBusyboxImage("tavrin.local/" + docker_test::uniqueName("d3-shell"));
  // The blank and the newline around the user show that it is trimmed before it reaches the
  // engine. A thrown error would fail the test, so no expectation is needed.
  validateRuntimeShellCompatibility(docker(), image, " 10001:10001\n",
                                    DockerRuntimeShellRequirement::runtimeSecrets);

  // The exec form of RUN starts /bin/rm directly instead of through the shell it is deleting.
  auto noShell = engine().buildBusyboxImage("tavrin.local/" + docker_test::uniqueName("d3-noshell"),
                                            {}, "RUN [\"/bin/rm\", \"/bin/sh\"]\n");
  EXPECT_EQ(errorOf([&] {
              validateRuntimeShellCompatibility(docker(), noShell, "",
                                                DockerRuntimeShellRequirement::runtimeSecrets);
            }),
            "1803 Runtime secrets require an image with a working /bin/sh.");
}

TEST_F(DockerImageChecksEngineTest, ReleaseExecutableMustBeAnExecutableFileOfTheImage) {
  auto image =
      engine().buildBusyboxImage("tavrin.local/" + docker_test::uniqueName("d3-release"), {},
                                 "RUN [\"/bin/sh\", \"-c\", \"echo x > /notes && "
                                 "mkdir -p /app/bin && cp /bin/busybox /app/bin/migrate\"]\n"
                                 "ENV PATH=/nowhere:/app/bin\n");
  corvel::RuntimePlanV1 plan;
  // Replaces the release task of the shared `plan` on every call, so the last command stays in the
  // plan until it is reset further down.
  auto check = [&](std::vector<std::string> command) {
    plan.releaseTask =
        corvel::RuntimeReleaseTaskV1{.arguments = std::move(command), .timeoutSeconds = 60};
    return errorOf([&] { validateRuntimePlanReleaseExecutable(docker(), "op-1", plan, image); });
  };
  const std::string missing =
      "1404 The declared release executable is missing from the final production image.";

  EXPECT_EQ(check({"/app/bin/migrate", "up"}), "none");
  EXPECT_EQ(check({"migrate"}), "none");  // found after /nowhere failed
  EXPECT_EQ(check({"not-there"}), missing);
  EXPECT_EQ(check({"/notes"}), missing);  // a file, but not executable
  // Runs after both successful and failed checks, since the probe must be removed either way.
  auto leftOver = probesOf(image);
  EXPECT_EQ(leftOver, "");
  if (!leftOver.empty()) {
    // Hands each leftover id to the fixture. The ids are separated by newlines, and min turns a
    // missing final newline into the end of the text: for "a\nb" the pieces are [0,1) and [2,3),
    // after which start is 4 and the loop ends.
    for (std::size_t start = 0; start < leftOver.size();) {
      auto end = std::min(leftOver.find('\n', start), leftOver.size());
      engine().trackContainer(leftOver.substr(start, end - start));
      start = end + 1;
    }
  }

  // Without a release task there is nothing to look for, so even an image name that does not exist
  // passes.
  plan.releaseTask.reset();
  EXPECT_EQ(errorOf([&] {
              validateRuntimePlanReleaseExecutable(docker(), "op-1", plan, "tavrin.local/none");
            }),
            "none");
  // With a task, an image that cannot be inspected is reported as 1803, distinct from the 1404 for
  // an executable missing from an existing image.
  plan.releaseTask = corvel::RuntimeReleaseTaskV1{.arguments = {"migrate"}, .timeoutSeconds = 60};
  EXPECT_EQ(errorOf([&] {
              validateRuntimePlanReleaseExecutable(
                  docker(), "op-1", plan,
                  "tavrin.local/" + docker_test::uniqueName("d3-missing-image"));
            }),
            "1803 The journaled runtime artifact is no longer available.");
}

}  // namespace
}  // namespace tavrin
