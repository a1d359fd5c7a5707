/*
 * Exercises publishing, unpublishing, resuming and withdrawing against a real journal, checking
 * results both through its public calls and through raw SQL on its tables. Most tests first deploy
 * a release, since a link needs an active one, then begin an operation and finish or park it by
 * hand in place of the gateway. The row's desired and applied states are compared as one text such
 * as "linked/unknown", which shows how far an operation got. Refusals are checked by their exact
 * error, often together with row counts that prove nothing was written. Raw updates create the
 * damaged or crowded tables that the public calls would not produce.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>

#include "agent/journal/journal_test_support.h"

namespace tavrin {
namespace {

using corvel::RuntimeOperationKindV1;
using corvel::RuntimeOperationStateV1;
using corvel::RuntimeOperationStatusV1;
using test::journalErrorOf;
using test::linkRequest;

corvel::RuntimePublicationUnlinkRequestV1 unlinkRequest(std::string key,
                                                        std::string routeBindingId = "rb-1",
                                                        std::string applicationId = "app-1") {
  corvel::RuntimePublicationUnlinkRequestV1 request{
      .idempotencyKey = std::move(key),
      .requestHash = "",
      .runtimeApplicationId = std::move(applicationId),
      .routeBindingId = std::move(routeBindingId)};
  // The hash is filled in last and reads the request's own fields, because the key, application
  // and binding parameters have been moved from by now.
  request.requestHash = corvel::RuntimePublicationUnlinkRequestV1::makeRequestHash(
      request.idempotencyKey, request.runtimeApplicationId, request.routeBindingId);
  return request;
}

class Publications : public test::RuntimeJournalFixture {
 protected:
  // Deploys `releaseId` of `applicationId` (no datastore) and makes it active.
  void deploy(const std::string& releaseId, const std::string& applicationId = "app-1") {
    // The idempotency key is derived from the release id alone, so each deployment in a test needs
    // its own release id, even across applications. That is why the second application uses
    // "rel-b".
    auto begun = begin(test::smallPlanWithOwnRecord(applicationId, releaseId), "key-" + releaseId);
    finish(begun, RuntimeOperationStateV1::succeeded);
  }

  // A link that reached the gateway: the publication is live.
  RuntimeOperationStatusV1 liveLink(const corvel::RuntimePublicationLinkRequestV1& request) {
    // Finishing with success is what turns linked/unknown into linked/linked; the begin alone
    // would leave the publication pending.
    return finish(journal().linkPublication(request), RuntimeOperationStateV1::succeeded);
  }

  std::string states(const std::string& routeBindingId) {
    return rawString(
               "SELECT desired_state || '/' || applied_state FROM publications "
               "WHERE route_binding_id = '" +
               routeBindingId + "'")
        .value_or("<none>");
  }
};

TEST_F(Publications, LinkBeginsBlockedAndReplaysWithoutWriting) {
  deploy("rel-1");
  advance(std::chrono::seconds(1));
  const auto request = linkRequest("link-1", "rel-1");
  auto begun = journal().linkPublication(request);
  EXPECT_EQ(begun.kind, RuntimeOperationKindV1::linkPublication);
  EXPECT_EQ(begun.state, RuntimeOperationStateV1::blocked);
  EXPECT_EQ(begun.checkpoint, "gateway_integration_pending");
  EXPECT_EQ(begun.releaseId, "rel-1");
  EXPECT_EQ(begun.generation, 1u);
  // The binding is stored as the operation's target, which later begins use to find it. The dash
  // stands for a NULL secondary target.
  EXPECT_EQ(rawString("SELECT target_id || '/' || IFNULL(secondary_target_id, '-') FROM "
                      "operations WHERE kind = 'link_publication'"),
            "rb-1/-");
  EXPECT_EQ(states("rb-1"), "linked/unknown");
  EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = 'link_publication'"),
            R"({"desired_state":"linked","route_binding_id":"rb-1"})");

  // A repeat returns the stored status even after the active release moved on.
  finish(begun, RuntimeOperationStateV1::failed);
  deploy("rel-2");
  const auto events = count("events");
  // A new link for "rel-1" would be refused here because "rel-2" is active. Getting the first
  // operation's id back shows that the replay is answered before that check.
  EXPECT_EQ(journal().linkPublication(request).operationId, begun.operationId);
  EXPECT_EQ(count("events"), events);

  // The same key with another release has another request hash, and the same key on an unlink has
  // another kind. Each difference alone is enough for a conflict.
  EXPECT_EQ(journalErrorOf([&] { journal().linkPublication(linkRequest("link-1", "rel-2")); }),
            RuntimeJournalError::idempotencyConflict("link-1"));
  EXPECT_EQ(journalErrorOf([&] { journal().unlinkPublication(unlinkRequest("link-1")); }),
            RuntimeJournalError::idempotencyConflict("link-1"));
  EXPECT_EQ(count("operations", "kind LIKE '%publication'"), 1);
}

TEST_F(Publications, LinkRefusesAnythingButTheExactActiveRelease) {
  const auto notActive =
      RuntimeJournalError::invalidTransition("only the exact active release can be published");
  // No application exists yet at this point, and the error is the same as for a release that is
  // not active.
  EXPECT_EQ(journalErrorOf([&] { journal().linkPublication(linkRequest("l-0", "rel-1")); }),
            notActive);
  deploy("rel-1");
  begin(test::smallPlanWithOwnRecord("app-1", "rel-2"),
        "key-rel-2");  // a candidate, not yet active
  EXPECT_EQ(journalErrorOf([&] { journal().linkPublication(linkRequest("l-1", "rel-2")); }),
            notActive);
  EXPECT_EQ(count("publications"), 0);
}

TEST_F(Publications, ActivePredecessorBlocksAndQuiescentOneIsSuperseded) {
  deploy("rel-1");
  auto first = journal().linkPublication(linkRequest("link-1", "rel-1"));
  const auto operations = count("operations");
  const auto events = count("events");
  // The first link is still blocked at "gateway_integration_pending", which is not a retry
  // checkpoint. The counts below show that the refused begin left neither an operation nor an
  // event behind.
  EXPECT_EQ(journalErrorOf([&] { journal().linkPublication(linkRequest("link-2", "rel-1")); }),
            RuntimeJournalError::invalidTransition("publication operation is still active"));
  EXPECT_EQ(count("operations"), operations);
  EXPECT_EQ(count("events"), events);

  // Parked operations are quiescent; the next begin fails them in its own transaction.
  const struct {
    RuntimeOperationStateV1 state;
    const char* checkpoint;
  } parkings[] = {
      {RuntimeOperationStateV1::blocked, "integration_blocked.gateway_offline"},
      {RuntimeOperationStateV1::blocked, "publication_cas_retryable"},
      {RuntimeOperationStateV1::interrupted, "gateway_integration_pending"},
  };
  RuntimeOperationStatusV1 predecessor = first;
  int attempt = 2;
  for (const auto& parking : parkings) {
    SCOPED_TRACE(parking.checkpoint);
    // Each round parks the latest operation and begins an unlink over it. The first round
    // supersedes the link, and the next two supersede the unlinks "attempt-2" and "attempt-3", so
    // both kinds are covered as predecessors.
    journal().checkpoint(predecessor.operationId, parking.checkpoint, parking.state, {}, false);
    auto next = journal().unlinkPublication(unlinkRequest("attempt-" + std::to_string(attempt++)));
    auto superseded = journal().operationStatus({.operationId = predecessor.operationId});
    EXPECT_EQ(superseded.state, RuntimeOperationStateV1::failed);
    EXPECT_EQ(superseded.checkpoint, "failed.publication_superseded");
    EXPECT_EQ(superseded.errorCode, "publication_superseded");
    // The clock does not move in this test, so the end time written by the superseding begin
    // equals the present time.
    EXPECT_EQ(superseded.terminalAt, now());
    EXPECT_EQ(rawString("SELECT detail FROM events WHERE kind = 'operation_finished' AND "
                        "operation_id = '" +
                        predecessor.operationId + "'"),
              R"({"checkpoint":"failed.publication_superseded","state":"failed"})");
    // There is still one publication row, and it has passed to the newest operation.
    EXPECT_EQ(rawString("SELECT operation_id FROM publications"), next.operationId);
    predecessor = next;
  }
}

TEST_F(Publications, BindingOfAnotherApplicationIsRefused) {
  deploy("rel-1");
  deploy("rel-b", "app-2");
  journal().linkPublication(linkRequest("link-1", "rel-1"));
  // "rel-b" is the active release of "app-2", so the request gets past the release check and is
  // stopped by the owner check inside the begin. The unlink below fails earlier, when the row's
  // owner is compared, and so gets a different error.
  EXPECT_EQ(
      journalErrorOf(
          [&] { journal().linkPublication(linkRequest("link-2", "rel-b", "rb-1", "app-2")); }),
      RuntimeJournalError::corruptDatabase("publication ownership is incomplete or ambiguous"));
  EXPECT_EQ(journalErrorOf(
                [&] { journal().unlinkPublication(unlinkRequest("unlink-2", "rb-1", "app-2")); }),
            RuntimeJournalError::recordNotFound("rb-1"));
  EXPECT_EQ(journalErrorOf([&] { journal().unlinkPublication(unlinkRequest("u-3", "rb-9")); }),
            RuntimeJournalError::recordNotFound("rb-9"));
  // Only the first link remains, so none of the three refusals stored an operation.
  EXPECT_EQ(count("operations", "kind LIKE '%publication'"), 1);
}

TEST_F(Publications, OnlySuccessAppliesTheDesiredState) {
  deploy("rel-1");
  auto failed = journal().linkPublication(linkRequest("link-1", "rel-1"));
  // A failed finish ends the operation with an event but leaves the applied state at unknown, so
  // the publication is not reported as active.
  finish(failed, RuntimeOperationStateV1::failed);
  EXPECT_EQ(states("rb-1"), "linked/unknown");
  EXPECT_EQ(count("events",
                  "operation_id = '" + failed.operationId + "' AND kind = 'operation_finished'"),
            1);
  EXPECT_EQ(journal().activePublication("app-1"), std::nullopt);

  // The failed link is terminal and no longer stands in the way, so a new link can begin on the
  // same binding without superseding anything.
  liveLink(linkRequest("link-2", "rel-1"));
  EXPECT_EQ(states("rb-1"), "linked/linked");
  EXPECT_EQ(journal().activePublication("app-1"),
            (RuntimeActivePublicationRecord{.releaseId = "rel-1",
                                            .routeBindingId = "rb-1",
                                            .publicURL = "https://app.example.com/"}));

  // Unlink takes release and URL from the row; the applied state waits for success.
  const auto createdAt = rawString("SELECT created_at FROM publications");
  advance(std::chrono::seconds(3));
  auto unlink = journal().unlinkPublication(unlinkRequest("unlink-1"));
  EXPECT_EQ(unlink.releaseId, "rel-1");
  EXPECT_EQ(states("rb-1"), "unlinked/linked");
  finish(unlink, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(states("rb-1"), "unlinked/unlinked");
  EXPECT_EQ(journal().activePublication("app-1"), std::nullopt);

  // Re-linking rewrites the row in place.
  auto relink = journal().linkPublication(linkRequest("link-3", "rel-1"));
  EXPECT_EQ(states("rb-1"), "linked/unlinked");
  EXPECT_EQ(rawString("SELECT created_at FROM publications"), createdAt);
  EXPECT_EQ(count("publications"), 1);
  finish(relink, RuntimeOperationStateV1::succeeded);
  EXPECT_EQ(states("rb-1"), "linked/linked");
}

TEST_F(Publications, ApplyingAnOperationThatNoRowNamesRollsTheFinishBack) {
  deploy("rel-1");
  auto first = journal().linkPublication(linkRequest("link-1", "rel-1"));
  journal().checkpoint(first.operationId, "integration_blocked.x", RuntimeOperationStateV1::blocked,
                       {}, false);
  // This begin supersedes the parked link and takes over the row's operation id.
  journal().linkPublication(linkRequest("link-2", "rel-1"));
  // Put the superseded operation back in play: the row now names its successor.
  rawExecute("UPDATE operations SET state = 'blocked', terminal_at = NULL WHERE operation_id = '" +
             first.operationId + "'");
  // The finish tries to apply the first operation's state, finds no row with its id and throws.
  // The state read afterwards is still blocked, so the operation's own change was undone together
  // with it.
  EXPECT_EQ(journalErrorOf([&] { finish(first, RuntimeOperationStateV1::succeeded); }),
            RuntimeJournalError::corruptDatabase("publication operation evidence is missing"));
  EXPECT_EQ(journal().operationStatus({.operationId = first.operationId}).state,
            RuntimeOperationStateV1::blocked);
}

TEST_F(Publications, ExecutionRequestIsRebuiltFromTheJournal) {
  deploy("rel-1");
  const auto link = linkRequest("link-1", "rel-1");
  auto linked = liveLink(link);
  // A finished link can still be rebuilt as long as no later operation has taken the row.
  // Comparing with the original request covers the hash as well as the other fields.
  EXPECT_EQ(journal().publicationExecutionRequest(linked.operationId),
            RuntimePublicationExecutionRequest(link));

  const auto unlink = unlinkRequest("unlink-1");
  auto unlinking = journal().unlinkPublication(unlink);
  EXPECT_EQ(journal().publicationExecutionRequest(unlinking.operationId),
            RuntimePublicationExecutionRequest(unlink));

  // The deployment serves as an existing operation of the wrong kind; it is the only one in this
  // test, so the query has one answer.
  auto deployment =
      journal().operationStatus({.operationId = rawString("SELECT operation_id FROM operations "
                                                          "WHERE kind = 'deployment'")
                                                    .value()});
  EXPECT_EQ(journalErrorOf([&] { journal().publicationExecutionRequest(deployment.operationId); }),
            RuntimeJournalError::invalidTransition("operation is not a publication mutation"));
  EXPECT_EQ(journalErrorOf([&] { journal().publicationExecutionRequest(""); }),
            RuntimeJournalError::boundExceeded("operation_id"));
  // The row names the unlink now, so the link's evidence is gone.
  EXPECT_EQ(journalErrorOf([&] { journal().publicationExecutionRequest(linked.operationId); }),
            RuntimeJournalError::recordNotFound(linked.operationId));

  // A row whose URL drifted from the hashed request is refused.
  finish(unlinking, RuntimeOperationStateV1::succeeded);
  auto relinked = journal().linkPublication(linkRequest("link-2", "rel-1"));
  // Only one publication row exists, so the update needs no condition. The text cannot be parsed
  // as a URL, and the error is the one raised before the request is validated.
  rawExecute("UPDATE publications SET public_url = 'not a url'");
  EXPECT_EQ(journalErrorOf([&] { journal().publicationExecutionRequest(relinked.operationId); }),
            RuntimeJournalError::corruptDatabase("publication link evidence is incomplete"));
}

TEST_F(Publications, ActivePublicationFollowsTheActiveReleaseAndParsableURL) {
  deploy("rel-1");
  liveLink(linkRequest("link-1", "rel-1"));
  // An identifier of 257 characters is over the bound and is refused before any lookup.
  EXPECT_EQ(journalErrorOf([&] { journal().activePublication(std::string(257, 'a')); }),
            RuntimeJournalError::boundExceeded("runtime_application_id"));
  EXPECT_TRUE(journal().activePublication("app-1"));
  rawExecute("UPDATE publications SET public_url = 'not a url'");
  EXPECT_EQ(journal().activePublication("app-1"), std::nullopt);
  rawExecute("UPDATE publications SET public_url = 'https://app.example.com/'");
  deploy("rel-2");  // a new deployment does not move the publication
  // The row still says linked/linked for "rel-1", but the active release is now "rel-2", so the
  // two no longer join.
  EXPECT_EQ(journal().activePublication("app-1"), std::nullopt);
}

TEST_F(Publications, HostingProfileResumeWithdrawsLivePublicationsOutsideTheSet) {
  deploy("rel-1");
  deploy("rel-b", "app-2");
  liveLink(linkRequest("link-1", "rel-1"));
  liveLink(linkRequest("link-2", "rel-b", "rb-2", "app-2"));
  // A second binding of the same application may begin while the first is live, because
  // predecessors are matched by binding. It stays linked/unknown and must survive both withdrawals
  // below.
  journal().linkPublication(linkRequest("link-3", "rel-1", "rb-3"));  // not live

  // 500 filler ids plus "app-1" make 501, one over the limit. Erasing one filler later brings the
  // same set to exactly 500, which is accepted.
  std::set<std::string> tooMany;
  for (int i = 0; i < 500; ++i) tooMany.insert("other-" + std::to_string(i));
  tooMany.insert("app-1");
  EXPECT_EQ(journalErrorOf([&] { journal().applyHostingProfileResumePublicationSubset(tooMany); }),
            RuntimeJournalError::boundExceeded("hosting_profile_resume_publications"));
  EXPECT_EQ(journalErrorOf([&] { journal().applyHostingProfileResumePublicationSubset({""}); }),
            RuntimeJournalError::boundExceeded("hosting_profile_resume_publications"));
  tooMany.erase("other-0");
  // "app-1" is in the set and keeps "rb-1"; "app-2" is not, so the one withdrawal is "rb-2".
  EXPECT_EQ(journal().applyHostingProfileResumePublicationSubset(tooMany), 1);  // app-1 is in it
  EXPECT_EQ(states("rb-1"), "linked/linked");
  EXPECT_EQ(states("rb-2"), "unlinked/unlinked");

  const auto events = count("events");
  // With an empty set "rb-1" goes too, while the pending "rb-3" is not touched. The event count
  // stays the same because a withdrawal writes none, and the last call returns 0 since nothing
  // live is left.
  EXPECT_EQ(journal().applyHostingProfileResumePublicationSubset({}), 1);
  EXPECT_EQ(states("rb-1"), "unlinked/unlinked");
  EXPECT_EQ(states("rb-3"), "linked/unknown");
  EXPECT_EQ(count("events"), events);
  EXPECT_EQ(journal().applyHostingProfileResumePublicationSubset({}), 0);
}

TEST_F(Publications, HostingProfileResumeRefusesMoreThan500Withdrawals) {
  deploy("rel-1");
  liveLink(linkRequest("link-1", "rel-1"));
  // 500 more live rows of the active release, copied from the real one.
  rawExecute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO publications (route_binding_id, runtime_application_id, release_id, "
      "public_url, desired_state, applied_state, operation_id, created_at, updated_at) "
      "SELECT 'rb-extra-' || i, runtime_application_id, release_id, public_url, desired_state, "
      "applied_state, operation_id, created_at, updated_at FROM n, publications "
      "WHERE route_binding_id = 'rb-1'");
  EXPECT_EQ(journalErrorOf([&] { journal().applyHostingProfileResumePublicationSubset({}); }),
            RuntimeJournalError::boundExceeded("hosting_profile_resume_publications"));
  // All 501 rows are still linked, so the refusal came without a partial withdrawal. With one row
  // deleted the count is exactly 500 and the same call withdraws them all.
  EXPECT_EQ(count("publications", "applied_state = 'linked'"), 501);
  rawExecute("DELETE FROM publications WHERE route_binding_id = 'rb-extra-1'");
  EXPECT_EQ(journal().applyHostingProfileResumePublicationSubset({}), 500);
}

}  // namespace
}  // namespace tavrin
