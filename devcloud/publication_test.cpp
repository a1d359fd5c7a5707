// Apps, managed addresses, capsules, runtime instances, runtime state and routes through real
// HTTPS, with the capsule signature checked as the agent checks it: rebuilt from the answer and
// verified with the release key that the signing keyset names.
#include <gtest/gtest.h>

#include "devcloud/clock.h"
#include "devcloud/crypto.h"
#include "devcloud/devcloud_test_support.h"
#include "shared/foundation/canonical_json.h"
#include "shared/foundation/encoding.h"
#include "shared/foundation/iso8601.h"

namespace corvel::devcloud {
namespace {

// Walks a release through the HTTP endpoints in the order it goes live: app, capsule, runtime
// instance, inspection, runtime state, then the default route, its activation and its pause. A
// fixture holds one signed-in user and one enrolled device, and its helpers send valid default
// bodies that a test changes through overrides or arguments. The steps are tied together by fixed
// ids (cap-1, rti-1) and by generation 1, so a test that leaves out a step meets a refusal later
// on. Much of the checking is about repeats: the same request again, the same key with other
// content, or an outdated version, revision or generation.
const std::string kPlan = "sha256:" + std::string(64, '1');
// The three digests use different digits, so an answer that swaps two fields cannot pass. It also
// makes kSource useful as a well-formed but wrong value where a plan hash or an artifact digest is
// expected.
const std::string kSource = "sha256:" + std::string(64, '2');
const std::string kArtifact = "sha256:" + std::string(64, '3');

/// The agent's capsule check: the payload rebuilt from the answer, verified with the one
/// release key of the keyset whose id the answer names.
bool capsuleSignatureVerifies(const Json& answer, const std::string& deviceId, const Json& keyset) {
  bool v2 = answer["contract_version"] == 2;
  // The signature covers canonical bytes, so the payload must have exactly the signed members. The
  // CPU share sits inside resources as whole millicores, although the answer gives it at the top
  // level and puts cpu_cores in resources. The device id comes from the caller and not from the
  // answer, which ties the signature to one device.
  Json payload = {{"schema", v2 ? "tavrin.app-capsule.v2" : "tavrin.app-capsule.v1"},
                  {"org_id", answer["org_id"]},
                  {"device_id", deviceId},
                  {"app_id", answer["app_id"]},
                  {"capsule_id", answer["id"]},
                  {"version_id", answer["version_id"]},
                  {"artifact_digest", answer["artifact_digest"]},
                  {"internal_port", answer["internal_port"]},
                  {"resources",
                   {{"memory_mb", answer["resources"]["memory_mb"]},
                    {"cpu_millicores", answer["cpu_millicores"]}}},
                  {"network", answer["network"]},
                  {"continuity", answer["continuity"]},
                  {"manifest", {{"source", "signed-runtime-agent"}, {"device_id", deviceId}}},
                  {"plan_schema_version", answer["plan_schema_version"]},
                  {"plan_hash", answer["plan_hash"]},
                  {"source_digest", answer["source_digest"]},
                  {"runtime_kind", answer["runtime_kind"]},
                  {"datastore_kind", answer["datastore_kind"]},
                  {"signature_key_id", answer["signature_key_id"]}};
  // A V1 payload must lack these keys altogether: an extra member, even a null one, would change
  // the canonical bytes and the signature would no longer match.
  if (v2) {
    payload["runtime_application_id"] = answer["runtime_application_id"];
    payload["database_bindings"] = answer["database_bindings"];
    payload["database_bindings_hash"] = answer["database_bindings_hash"];
  }
  // Matches are collected rather than taken at the first hit, so that a keyset listing the same id
  // twice is refused just like one that does not list it.
  std::vector<Json> keys;
  for (const auto& key : keyset["release_keys"]) {
    if (key["key_id"] == answer["signature_key_id"]) keys.push_back(key);
  }
  if (keys.size() != 1) return false;
  auto publicKey = base64Decode(keys[0]["public_key_base64"].get<std::string>());
  auto signature = base64Decode(answer["signature"].get<std::string>());
  // The two size checks must come before the copies below, which write into fixed-size arrays.
  // Encoding the signature again and comparing the text refuses a spelling that decodes to the
  // same bytes but is not the standard base64 form.
  if (!publicKey || publicKey->size() != 32 || !signature || signature->size() != 64 ||
      base64Encode(*signature) != answer["signature"]) {
    return false;
  }
  Ed25519PublicKey key;
  std::copy(publicKey->begin(), publicKey->end(), key.begin());
  Ed25519Signature sig;
  std::copy(signature->begin(), signature->end(), sig.begin());
  return ed25519Verify(key, asBytes(canonicalJson(payload)), sig);
}

// One database binding contract as a V2 capsule and its instance send it. Its
// runtime_application_id is the same rta-1 that the V2 bodies name at their top level. The extra
// pair of braces makes environment an array with a single object in it.
Json contract(const std::string& deviceId) {
  return {{"access_level", "owner"},
          {"attachment_id", "att-1"},
          {"attachment_revision", 1},
          {"credential_generation", 1},
          {"database_id", "db-1"},
          {"device_id", deviceId},
          {"environment",
           {{{"environment_key", "DATABASE_URL"},
             {"output_component", "connection_url"},
             {"runtime_scope", "runtime"}}}},
          {"runtime_application_id", "rta-1"}};
}

// GoogleTest builds a new fixture object for each test, so the user and device are not carried
// over. The app id is the same in all tests and nothing here deletes the app, so each test counts
// on starting with that id free. Inside this unnamed namespace the name means the fixture, not the
// devcloud class that is also called Publication.
class Publication : public DevcloudTest {
 protected:
  void SetUp() override {
    DevcloudTest::SetUp();
    // A skip in the base SetUp returns only from that function, so control comes back here.
    // Without this check a skipped test would still try to sign up a user and enrol a device.
    if (IsSkipped()) return;
    user_ = makeUser();
    device_ = enrollDevice(user_);
  }

  // Passing `as` changes the org and the authorization together, but the placement device stays
  // that of user_ unless it is overridden. Overrides are applied as a JSON merge patch: a given
  // member replaces the default, nested objects are merged, and a null removes the member.
  testing::HttpResponse registerApp(const Json& overrides = Json::object(),
                                    const SignedInUser* as = nullptr) {
    const SignedInUser& user = as ? *as : user_;
    Json body = {{"app_id", "app-2b1f6b0e-0000-4000-8000-000000000001"},
                 {"org_id", user.orgId},
                 {"placement_device_id", device_.deviceId},
                 {"name", "My Shop"},
                 {"sharing_contract_version", 2},
                 {"access_mode", "private"}};
    body.merge_patch(overrides);
    return post("personal-cloud/apps", body, {user.authorization()});
  }
  // Must stay equal to the default app_id in registerApp, since the paths of the later steps are
  // built from this value.
  std::string appId() { return "app-2b1f6b0e-0000-4000-8000-000000000001"; }

  // The overrides are merged after the session members are in place, so a test can replace
  // session_token too. The merge goes into nested objects: {"resources": {"memory_mb": 0}} changes
  // the memory and keeps cpu_millicores at 500.
  Json capsuleBody(const Json& overrides = Json::object()) {
    Json body = device_.session({{"capsule_id", "cap-1"},
                                 {"version_id", "rel-1"},
                                 {"artifact_digest", kArtifact},
                                 {"internal_port", 3000},
                                 {"resources", {{"memory_mb", 512}, {"cpu_millicores", 500}}},
                                 {"plan_hash", kPlan},
                                 {"source_digest", kSource},
                                 {"runtime_kind", "docker"},
                                 {"datastore_kind", "none"}});
    body.merge_patch(overrides);
    return body;
  }
  testing::HttpResponse capsule(const Json& body) {
    return post("personal-cloud/devices/apps/" + appId() + "/capsules", body);
  }
  Json keyset() { return post("personal-cloud/devices/signing-keyset", device_.session()).json(); }
  // The plan hash is the one that capsuleBody sends for cap-1, and the registration is refused
  // when they differ. A second instance needs a new idempotency_key as well as a new id, or it
  // runs into the key of the first.
  testing::HttpResponse instance(const Json& overrides = Json::object()) {
    Json body = device_.session({{"runtime_instance_id", "rti-1"},
                                 {"app_id", appId()},
                                 {"capsule_id", "cap-1"},
                                 {"plan_hash", kPlan},
                                 {"idempotency_key", "runtime-instance-" + std::string(64, 'a')}});
    body.merge_patch(overrides);
    return post("personal-cloud/devices/runtime-instances", body);
  }
  // The digest is fixed to that of the default capsule, so the test for a wrong digest builds its
  // own request. The default empty code list fits "passed"; a "failed" report needs at least one
  // code.
  testing::HttpResponse inspect(const std::string& id, const std::string& status,
                                const Json& codes = Json::array()) {
    return put(
        "personal-cloud/devices/runtime-instances/" + id + "/inspection",
        device_.session(
            {{"artifact_digest", kArtifact}, {"status", status}, {"violation_codes", codes}}));
  }
  // `previous` is Json and not a string so that a first activation, which has no earlier instance,
  // can send null.
  testing::HttpResponse runtimeState(std::uint64_t generation, const std::string& active,
                                     const Json& previous, const std::string& key) {
    return put("personal-cloud/devices/apps/" + appId() + "/runtime-state",
               device_.session({{"activation_generation", generation},
                                {"active_runtime_instance_id", active},
                                {"previous_runtime_instance_id", previous},
                                {"status", "active"},
                                {"idempotency_key", key}}));
  }
  /// App, capsule, inspected instance and runtime state at generation 1.
  void activateRelease() {
    // The order is fixed: the state switch is refused as long as the instance has no passed
    // inspection. An ASSERT that fails here leaves only this helper, and the calling test carries
    // on, so read the first failure in the output and not the ones that follow it.
    ASSERT_EQ(registerApp().status, 201);
    ASSERT_EQ(capsule(capsuleBody()).status, 201);
    ASSERT_EQ(instance().status, 201);
    ASSERT_EQ(inspect("rti-1", "passed").status, 200);
    ASSERT_EQ(runtimeState(1, "rti-1", nullptr, "op-1").status, 200);
  }
  std::string devicePath(const std::string& tail) {
    return "personal-cloud/devices/apps/" + appId() + "/route-bindings/" + tail;
  }
  // Takes the time from devcloud and not from the test machine, so an expiry is counted from the
  // clock of the server that judges it.
  std::string serverNowPlus(Seconds seconds) {
    auto now = CorvelISO8601::parse(devcloud().hook("GET", "clock")["now"].get<std::string>());
    return CorvelISO8601::format(*now + std::chrono::seconds(seconds));
  }

  SignedInUser user_;
  EnrolledDevice device_;
};

TEST_F(Publication, AppRegistrationIsAnUpsertByTheClientsId) {
  auto created = registerApp({{"public_slug", "my-shop"}});
  ASSERT_EQ(created.status, 201) << created.body;
  Json app = created.json();
  EXPECT_EQ(app["id"], appId());
  EXPECT_EQ(app["org_id"], user_.orgId);
  EXPECT_EQ(app["name"], "My Shop");
  EXPECT_EQ(app["slug"], "my-shop");
  EXPECT_EQ(app["access_mode"], "private");
  EXPECT_EQ(app["managed_hostname"], "my-shop.devcloud.test");

  // The second call reuses the app id and so answers 200 instead of 201. The name is taken over,
  // while the slug and the access mode keep their stored values although another mode was sent.
  auto again = registerApp({{"name", "My Renamed Shop"}, {"access_mode", "anyone_with_link"}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["name"], "My Renamed Shop") << "the identity check compares the name";
  EXPECT_EQ(again.json()["slug"], "my-shop");
  EXPECT_EQ(again.json()["access_mode"], "private") << "access changes go through its own endpoint";

  // The same name with no public_slug would lead naturally to my-shop, which the first app holds.
  auto generated = registerApp({{"app_id", "app-cli-2"}, {"name", "My Shop"}});
  ASSERT_EQ(generated.status, 201);
  EXPECT_NE(generated.json()["slug"], "my-shop") << "a generated slug never takes another's";

  SignedInUser stranger = makeUser();
  EnrolledDevice strangerDevice = enrollDevice(stranger);
  const struct {
    Json overrides;
    const SignedInUser* as;
    long status;
    const char* why;
  } refused[] = {
      {{{"app_id", "app-cli-3"}, {"public_slug", "my-shop"}}, nullptr, 409, "a taken slug"},
      {{{"placement_device_id", strangerDevice.deviceId}}, &stranger, 409, "an id of another org"},
      {{{"app_id", "app/1"}}, nullptr, 422, "an id outside the grammar"},
      {{{"app_id", "app-cli-4"}, {"placement_device_id", strangerDevice.deviceId}},
       nullptr,
       422,
       "a device of another org"},
      {{{"app_id", "app-cli-5"}, {"access_mode", "password"}}, nullptr, 422, "an unknown mode"},
      {{{"app_id", "app-cli-6"}, {"public_slug", "My--Shop"}}, nullptr, 422, "an invalid slug"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(registerApp(c.overrides, c.as).status, c.status);
  }
  // The stranger is signed in properly but names the org of user_, which is a matter of permission
  // and gives 403, not the 409 of a taken id.
  EXPECT_EQ(registerApp({{"org_id", user_.orgId}}, &stranger).status, 403);
}

TEST_F(Publication, ManagedAddressIsReadCheckedAndChangedByRevision) {
  ASSERT_EQ(registerApp({{"public_slug", "shop"}}).status, 201);
  ASSERT_EQ(registerApp({{"app_id", "app-other"}, {"public_slug", "taken"}}).status, 201);
  std::string path = "personal-cloud/apps/" + appId() + "/address";
  auto address = get(path, {user_.authorization()});
  ASSERT_EQ(address.status, 200);
  // Comparing the whole object also shows that there is no route_binding_id while the app has no
  // route. The default route test finds that member in the same answer once a route exists.
  EXPECT_EQ(address.json(), (Json{{"app_id", appId()},
                                  {"base_domain", "devcloud.test"},
                                  {"hostname", "shop.devcloud.test"},
                                  {"revision", 1}}));

  auto own = get(path + "/availability?slug=shop", {user_.authorization()}).json();
  EXPECT_EQ(own, (Json{{"hostname", "shop.devcloud.test"},
                       {"available", true},
                       {"suggestions", Json::array()}}));
  auto taken = get(path + "/availability?slug=taken", {user_.authorization()}).json();
  EXPECT_EQ(taken["available"], false);
  // Without this check an empty list would let the loop below pass without testing a single
  // suggestion.
  ASSERT_FALSE(taken["suggestions"].empty());
  for (const auto& suggestion : taken["suggestions"]) {
    EXPECT_EQ(
        get(path + "/availability?slug=" + suggestion.get<std::string>(), {user_.authorization()})
            .json()["available"],
        true);
  }
  EXPECT_EQ(get(path + "/availability?slug=-bad", {user_.authorization()}).status, 422);

  auto change = [&](const std::string& slug, std::int64_t revision) {
    return put(path, {{"slug", slug}, {"expected_revision", revision}}, {user_.authorization()});
  };
  // Neither refusal moves the revision. Revision 0 is behind the current 1, "taken" is sent with
  // the right revision and fails on the slug alone, and the change after them still succeeds with
  // expected revision 1.
  EXPECT_EQ(errorCode(change("new-shop", 0)), "stale_revision");
  EXPECT_EQ(errorCode(change("taken", 1)), "slug_taken");
  // Upper case is accepted and stored in lower case, and the revision goes from 1 to 2.
  auto changed = change("New-Shop", 1);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["hostname"], "new-shop.devcloud.test");
  EXPECT_EQ(changed.json()["revision"], 2);
  EXPECT_EQ(change("new-shop", 2).json()["revision"], 2) << "the same slug changes nothing";
  EXPECT_EQ(get(path + "/availability?slug=shop", {user_.authorization()}).json()["available"],
            true)
      << "the old slug is free again";

  auto query = [&](const Json& ids) {
    return post("personal-cloud/managed-addresses/query",
                {{"org_id", user_.orgId}, {"app_ids", ids}}, {user_.authorization()});
  };
  EXPECT_EQ(query(Json::array()).json(), Json::array()) << "the capability probe";
  // An unknown app is left out rather than failing the query, and the rest keep the order of the
  // request: index 0 is app-other and index 1 is the fixture's app, whose revision is 2 after the
  // change above.
  auto both = query({"app-other", "app-unknown", appId()}).json();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["hostname"], "taken.devcloud.test");
  EXPECT_EQ(both[1]["revision"], 2);

  // Unlike the address path, this check takes the app id in the body and works for an app that is
  // not registered yet, such as app-new.
  auto preflight = [&](const std::string& app, const std::string& slug) {
    return post("personal-cloud/managed-addresses/availability",
                {{"org_id", user_.orgId}, {"app_id", app}, {"slug", slug}},
                {user_.authorization()});
  };
  EXPECT_EQ(preflight("app-new", " Taken ").json()["available"], false)
      << "unnormalised, and held by another app";
  EXPECT_EQ(preflight(appId(), "new-shop").json()["available"], true) << "the app's own slug";
  EXPECT_EQ(preflight("app-new", "-bad").status, 422);

  SignedInUser stranger = makeUser();
  // The stranger gets the same 404 as for an app that does not exist, so the answer does not tell
  // the two apart.
  EXPECT_EQ(get(path, {stranger.authorization()}).status, 404);
  EXPECT_EQ(get("personal-cloud/apps/app-unknown/address", {user_.authorization()}).status, 404);
}

TEST_F(Publication, CapsuleIsEchoedAndSignedWithAReleaseKeyOfTheKeyset) {
  ASSERT_EQ(registerApp().status, 201);
  auto created = capsule(capsuleBody({{"datastore_kind", "sqlite"}}));
  ASSERT_EQ(created.status, 201) << created.body;
  Json answer = created.json();
  EXPECT_EQ(answer["id"], "cap-1");
  EXPECT_EQ(answer["org_id"], user_.orgId);
  EXPECT_EQ(answer["app_id"], appId());
  EXPECT_EQ(answer["version_id"], "rel-1");
  EXPECT_EQ(answer["artifact_digest"], kArtifact);
  EXPECT_EQ(answer["internal_port"], 3000);
  // The answer shows the CPU share in cores, 500 / 1000 = 0.5, and repeats the whole millicores
  // beside it, which is the form that the signature covers.
  EXPECT_EQ(answer["resources"], (Json{{"memory_mb", 512}, {"cpu_cores", 0.5}}));
  EXPECT_EQ(answer["cpu_millicores"], 500);
  EXPECT_EQ(answer["network"],
            (Json{{"lan_access", false}, {"inbound", "edge_only"}, {"egress", "shielded"}}));
  EXPECT_EQ(answer["continuity"],
            (Json{{"activation_model", "generation_cas"}, {"sqlite_writer_fencing", true}}));
  EXPECT_EQ(answer["status"], "active");
  EXPECT_EQ(answer["contract_version"], 1);
  EXPECT_EQ(answer["plan_schema_version"], "tavrin.runtime-plan.v1");
  // A signature of 64 bytes takes 22 groups of four base64 characters, the last one padded, which
  // makes 88.
  EXPECT_EQ(answer["signature"].get<std::string>().size(), 88u);
  EXPECT_TRUE(capsuleSignatureVerifies(answer, device_.deviceId, keyset()));
  EXPECT_FALSE(capsuleSignatureVerifies(answer, "dev-other", keyset()))
      << "the signature covers the requesting device";

  auto repeat = capsule(capsuleBody({{"datastore_kind", "sqlite"}}));
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.json(), answer) << "a repeat answers the stored capsule unchanged";
  // The same capsule id with other content is a conflict, not an update. This body differs from
  // the stored one in the port and also in datastore_kind, which falls back to "none".
  EXPECT_EQ(errorCode(capsule(capsuleBody({{"internal_port", 3001}}))), "capsule_conflict");

  // After the signing key is rotated out, a repeat is signed again by a listed key.
  devcloud().hook("POST", "keyset/rotate", {{"purpose", "release"}});
  devcloud().hook("POST", "keyset/rotate", {{"purpose", "release"}, {"drop_retiring", true}});
  Json resigned = capsule(capsuleBody({{"datastore_kind", "sqlite"}})).json();
  EXPECT_NE(resigned["signature_key_id"], answer["signature_key_id"]);
  EXPECT_TRUE(capsuleSignatureVerifies(resigned, device_.deviceId, keyset()));

  const struct {
    Json overrides;
    const char* why;
  } refused[] = {
      {{{"capsule_id", "cap-2"}, {"artifact_digest", "sha256:ABC"}}, "a malformed digest"},
      {{{"capsule_id", "cap-3"}, {"internal_port", 0}}, "port 0"},
      {{{"capsule_id", "cap-4"}, {"internal_port", 65536}}, "port above u16"},
      {{{"capsule_id", "cap-5"}, {"runtime_kind", "vm"}}, "an unknown runtime"},
      {{{"capsule_id", "cap-6"}, {"resources", {{"memory_mb", 0}}}}, "no memory"},
      {{{"capsule_id", "cap-7"}, {"internal_port", 80.5}}, "a fractional port"},
      {{{"capsule_id", "cap-8"}, {"plan_schema_version", "tavrin.runtime-plan.v3"}},
       "an unknown plan schema"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(capsule(capsuleBody(c.overrides)).status, 422);
  }
  EXPECT_EQ(post("personal-cloud/devices/apps/app-unknown/capsules", capsuleBody()).status, 404);
  EXPECT_EQ(capsule(capsuleBody({{"session_token", "dcd_not-a-session-0000"}})).status, 401);
}

TEST_F(Publication, CapsuleV2CarriesTheBindingContractsAndTheirHash) {
  ASSERT_EQ(registerApp().status, 201);
  Json contracts = Json::array({contract(device_.deviceId)});
  Json second = contract(device_.deviceId);
  // att-0 sorts before att-1 but is sent after it, so a server that sorted the contracts would
  // fail both the comparison of the list and that of the hash.
  second["attachment_id"] = "att-0";
  contracts.push_back(second);  // echoed in the order sent, not re-sorted
  Json v2 = {{"plan_schema_version", "tavrin.runtime-plan.v2"},
             {"runtime_application_id", "rta-1"},
             {"database_bindings", contracts}};
  auto created = capsule(capsuleBody(v2));
  ASSERT_EQ(created.status, 201) << created.body;
  Json answer = created.json();
  EXPECT_EQ(answer["contract_version"], 2);
  EXPECT_EQ(answer["plan_schema_version"], "tavrin.runtime-plan.v2");
  EXPECT_EQ(answer["continuity"]["sqlite_writer_fencing"], false);
  EXPECT_EQ(answer["database_bindings"], contracts);
  // The hash is worked out from the contracts that were sent, not from those in the answer, so an
  // answer that is merely consistent with itself does not pass.
  EXPECT_EQ(answer["database_bindings_hash"], sha256Digest(canonicalJson(contracts)));
  EXPECT_TRUE(capsuleSignatureVerifies(answer, device_.deviceId, keyset()));

  auto runtime = instance({{"runtime_application_id", "rta-1"}, {"database_bindings", contracts}});
  ASSERT_EQ(runtime.status, 201) << runtime.body;
  EXPECT_EQ(runtime.json()["database_bindings"], contracts);
  EXPECT_EQ(runtime.json()["database_bindings_hash"], answer["database_bindings_hash"]);
  EXPECT_FALSE(runtime.json().contains("datastore_id"));
  // A failed report with one code is accepted for a V1 instance, so the refusal here comes from
  // the V2 contract and not from the shape of the list.
  EXPECT_EQ(inspect("rti-1", "failed", {"x"}).status, 422) << "V2 reports passed only";
  auto inspected = inspect("rti-1", "passed");
  EXPECT_EQ(inspected.json()["database_bindings_hash"], answer["database_bindings_hash"]);

  // This body differs from the accepted V2 one in two ways, empty bindings and a sqlite datastore.
  // The test settles only that the combination is refused.
  EXPECT_EQ(capsule(capsuleBody({{"capsule_id", "cap-2"},
                                 {"plan_schema_version", "tavrin.runtime-plan.v2"},
                                 {"runtime_application_id", "rta-1"},
                                 {"database_bindings", Json::array()},
                                 {"datastore_kind", "sqlite"}}))
                .status,
            422);
  EXPECT_EQ(instance({{"runtime_instance_id", "rti-2"},
                      {"idempotency_key", "runtime-instance-" + std::string(64, 'b')},
                      {"runtime_application_id", "rta-1"},
                      {"database_bindings", Json::array()}})
                .status,
            422)
      << "the instance's contracts are the capsule's";
}

TEST_F(Publication, RuntimeInstanceInspectionAndStateEchoWhatWasSent) {
  ASSERT_EQ(registerApp().status, 201);
  ASSERT_EQ(capsule(capsuleBody()).status, 201);
  auto created = instance();
  ASSERT_EQ(created.status, 201) << created.body;
  Json record = created.json();
  EXPECT_EQ(record["id"], "rti-1");
  EXPECT_EQ(record["device_id"], device_.deviceId);
  EXPECT_EQ(record["capsule_id"], "cap-1");
  EXPECT_EQ(record["plan_hash"], kPlan);
  EXPECT_EQ(record["idempotency_key"], "runtime-instance-" + std::string(64, 'a'));
  EXPECT_EQ(record["violation_codes"], Json::array());
  EXPECT_FALSE(record.contains("datastore_id")) << "absent when none was sent";
  EXPECT_EQ(instance().status, 200) << "a repeat of the same registration";
  // Three ways to repeat a registration wrongly, each with its own code: a plan hash that is not
  // the capsule's, the same id and key with other content (a datastore added), and a new id under
  // a key already used by rti-1.
  EXPECT_EQ(errorCode(instance({{"plan_hash", kSource}})), "invalid_request");
  EXPECT_EQ(errorCode(instance({{"datastore_id", "ds-1"}})), "runtime_instance_conflict");
  EXPECT_EQ(errorCode(instance({{"runtime_instance_id", "rti-9"}})), "idempotency_conflict");
  auto withDatastore = instance({{"runtime_instance_id", "rti-2"},
                                 {"datastore_id", "ds-1"},
                                 {"idempotency_key", "runtime-instance-" + std::string(64, 'c')}});
  EXPECT_EQ(withDatastore.json()["datastore_id"], "ds-1");

  // The refused switch uses up neither the generation nor the key: the same call with generation 1
  // and op-1 succeeds further down, once the instance has passed.
  EXPECT_EQ(errorCode(runtimeState(1, "rti-1", nullptr, "op-1")), "inspection_pending");
  // The codes must be sorted, a failed report needs at least one, and a passed report must have
  // none.
  EXPECT_EQ(inspect("rti-1", "failed", {"b", "a"}).status, 422) << "codes out of order";
  EXPECT_EQ(inspect("rti-1", "failed", Json::array()).status, 422);
  EXPECT_EQ(inspect("rti-1", "passed", {"a"}).status, 422);
  auto failed = inspect("rti-1", "failed", {"a.b", "c"});
  ASSERT_EQ(failed.status, 200);
  EXPECT_EQ(failed.json()["inspection_status"], "failed");
  EXPECT_EQ(failed.json()["violation_codes"], (Json{"a.b", "c"}));
  // A later report replaces an earlier one, so an instance that failed can still pass and become
  // active.
  auto passed = inspect("rti-1", "passed");
  EXPECT_EQ(passed.json()["inspected_artifact_digest"], kArtifact);
  EXPECT_EQ(put("personal-cloud/devices/runtime-instances/rti-1/inspection",
                device_.session({{"artifact_digest", kSource},
                                 {"status", "passed"},
                                 {"violation_codes", Json::array()}}))
                .status,
            422);

  auto first = runtimeState(1, "rti-1", nullptr, "op-1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["active_runtime_instance_id"], "rti-1");
  EXPECT_FALSE(first.json().contains("previous_runtime_instance_id")) << "null was sent";
  EXPECT_EQ(first.json()["activation_generation"], 1);
  EXPECT_EQ(first.json()["idempotency_key"], "op-1");
  EXPECT_EQ(first.json()["status"], "active");
  EXPECT_EQ(runtimeState(1, "rti-1", nullptr, "op-1").json(), first.json()) << "a replay";
  // A used key with another generation is a conflict. A new key with generation 1 is stale,
  // because that generation is already current. The refused op-2 stays free and is accepted below
  // with generation 2.
  EXPECT_EQ(errorCode(runtimeState(2, "rti-1", nullptr, "op-1")), "idempotency_conflict");
  EXPECT_EQ(errorCode(runtimeState(1, "rti-1", nullptr, "op-2")), "stale_generation");
  ASSERT_EQ(inspect("rti-2", "passed").status, 200);
  auto next = runtimeState(2, "rti-2", "rti-1", "op-2");
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(next.json()["previous_runtime_instance_id"], "rti-1");
}

// The route version counts each change and is followed through the whole test: 1 when created, 2
// when activated, 3 when paused and 4 when the host name changes. Replays and refused calls leave
// it alone.
TEST_F(Publication, DefaultRouteIsActivatedAndPausedByCompareAndSet) {
  activateRelease();
  auto made =
      post("personal-cloud/apps/" + appId() + "/route-bindings/default",
           {{"device_id", device_.deviceId}, {"capsule_id", "cap-1"}}, {user_.authorization()});
  ASSERT_EQ(made.status, 201) << made.body;
  Json route = made.json();
  // The slug was generated, so the host name is not known in advance. Registering the same app
  // again changes nothing and returns it.
  std::string hostname = registerApp().json()["managed_hostname"];
  EXPECT_EQ(route["hostname"], hostname);
  EXPECT_EQ(route["status"], "paused");
  EXPECT_EQ(route["route_version"], 1);
  for (const char* key : {"production", "cloudflare_managed", "domain_ownership_verified"}) {
    EXPECT_TRUE(route[key].is_boolean()) << key;
  }
  for (const char* key : {"domain_status", "readiness_status"}) {
    EXPECT_TRUE(route[key].is_string()) << key;
  }
  std::string id = route["id"];
  EXPECT_EQ(
      post("personal-cloud/apps/" + appId() + "/route-bindings/default",
           {{"device_id", device_.deviceId}, {"capsule_id", "cap-1"}}, {user_.authorization()})
          .json()["id"],
      id)
      << "one default route per app";
  auto listed = get("personal-cloud/apps/" + appId() + "/route-bindings", {user_.authorization()});
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(get("personal-cloud/apps/app-unknown/route-bindings", {user_.authorization()}).status,
            404);
  EXPECT_EQ(get("personal-cloud/apps/" + appId() + "/address", {user_.authorization()})
                .json()["route_binding_id"],
            id);

  // This is where a device learns the route_version that it must send back as
  // expected_route_version when it activates or pauses the route.
  auto targets =
      post(devicePath("activation-targets"), device_.session({{"route_binding_ids", {id}}}));
  ASSERT_EQ(targets.status, 200) << targets.body;
  EXPECT_EQ(targets.json(), (Json{{"app_id", appId()},
                                  {"device_id", device_.deviceId},
                                  {"routes",
                                   {{{"route_binding_id", id},
                                     {"hostname", hostname},
                                     {"status", "paused"},
                                     {"route_version", 1}}}}}));

  // 1209600 seconds are 14 days, the same as kDefaultRouteActivationLifetime and well within the
  // 31 days of kMaxRouteActivationLifetime. The policy must give back this exact text.
  std::string renewal = serverNowPlus(1209600);
  Json activate = device_.session(
      {{"activation_generation", 1},
       {"idempotency_key", "link-1"},
       {"runtime_instance_id", "rti-1"},
       {"routes",
        {{{"route_binding_id", id}, {"expected_route_version", 1}, {"expires_at", renewal}}}}});
  auto active = post(devicePath("activate"), activate);
  ASSERT_EQ(active.status, 200) << active.body;
  Json summary = active.json()["routes"][0];
  EXPECT_EQ(active.json()["runtime_instance_id"], "rti-1");
  EXPECT_EQ(active.json()["activation_generation"], 1);
  EXPECT_EQ(summary["id"], id);
  EXPECT_EQ(summary["hostname"], hostname);
  EXPECT_EQ(summary["capsule_id"], "cap-1");
  EXPECT_EQ(summary["status"], "active");
  EXPECT_EQ(summary["route_version"], 2);
  EXPECT_NE(summary["route_contract_version"], 0);
  EXPECT_EQ(summary["runtime_instance_id"], "rti-1");
  EXPECT_EQ(summary["policy"]["expires_at"], renewal);
  EXPECT_TRUE(summary["policy"]["policy_hash"].get<std::string>().starts_with("sha256:"));
  EXPECT_EQ(post(devicePath("activate"), activate).json(), active.json()) << "an exact replay";

  // The agent's retry reads the target again and sends the same key: nothing changes.
  Json reread = activate;
  // A changed expected version and a missing expiry do not make this a different request under
  // link-1. The runtime state is stricter: there, the same key with another generation is a
  // conflict.
  reread["routes"][0]["expected_route_version"] = 2;
  reread["routes"][0].erase("expires_at");
  EXPECT_EQ(post(devicePath("activate"), reread).json()["routes"][0]["route_version"], 2);
  Json stale = activate;
  // The new key is needed to reach the version check. With link-1 the call would be answered as a
  // replay, although its expected version 1 is behind the current 2.
  stale["idempotency_key"] = "link-2";
  EXPECT_EQ(errorCode(post(devicePath("activate"), stale)), "route_version_conflict");
  EXPECT_EQ(post("personal-cloud/devices/hosting/activate",
                 device_.session({{"active_app_ids", {appId()}}}))
                .json()["route_count"],
            1);

  auto paused = post(
      devicePath("deactivate"),
      device_.session({{"idempotency_key", "unlink-1"},
                       {"routes", {{{"route_binding_id", id}, {"expected_route_version", 2}}}}}));
  ASSERT_EQ(paused.status, 200) << paused.body;
  // Pausing clears what belongs to the activation: instance, generation, policy and contract
  // version. The capsule stays on the route.
  Json off = paused.json()["routes"][0];
  EXPECT_EQ(off["status"], "paused");
  EXPECT_EQ(off["route_version"], 3);
  EXPECT_EQ(off["route_contract_version"], 0);
  EXPECT_EQ(off["activation_generation"], 0);
  EXPECT_FALSE(off.contains("runtime_instance_id"));
  EXPECT_EQ(off["policy"], Json::object());
  EXPECT_EQ(off["capsule_id"], "cap-1");

  // A managed address change keeps the route's id and gives it the new host name.
  ASSERT_EQ(put("personal-cloud/apps/" + appId() + "/address",
                {{"slug", "renamed"}, {"expected_revision", 1}}, {user_.authorization()})
                .status,
            200);
  // The address revision and the route version are separate counters. The address was still at
  // revision 1, while the rename takes the route from 3 to 4, so an agent that holds version 3 has
  // to read the target again before its next change.
  Json moved =
      post(devicePath("activation-targets"), device_.session({{"route_binding_ids", {id}}}))
          .json()["routes"][0];
  EXPECT_EQ(moved["hostname"], "renamed.devcloud.test");
  EXPECT_EQ(moved["route_version"], 4);
}

TEST_F(Publication, ActivationNeedsThePassedActiveInstanceOfThisDevice) {
  activateRelease();
  std::string id =
      post("personal-cloud/apps/" + appId() + "/route-bindings/default",
           {{"device_id", device_.deviceId}, {"capsule_id", "cap-1"}}, {user_.authorization()})
          .json()["id"];
  // The key depends only on the generation, so the three calls with generation 1 all send link-1.
  // The last one can succeed only because a refused activation does not claim its key.
  auto activate = [&](const EnrolledDevice& device, std::uint64_t generation,
                      const std::string& instanceId) {
    return post(
        devicePath("activate"),
        device.session({{"activation_generation", generation},
                        {"idempotency_key", "link-" + std::to_string(generation)},
                        {"runtime_instance_id", instanceId},
                        {"routes", {{{"route_binding_id", id}, {"expected_route_version", 1}}}}}));
  };
  EXPECT_EQ(errorCode(activate(device_, 2, "rti-1")), "activation_mismatch");
  ASSERT_EQ(instance({{"runtime_instance_id", "rti-2"},
                      {"idempotency_key", "runtime-instance-" + std::string(64, 'd')}})
                .status,
            201);
  // rti-2 is registered but has no inspection yet. It is not the active instance either, and the
  // answer names the inspection.
  EXPECT_EQ(errorCode(activate(device_, 1, "rti-2")), "inspection_not_passed");
  // The second device belongs to the same user, so the refusal is about the device that runs the
  // instance and not about the account.
  EnrolledDevice other = enrollDevice(user_);
  EXPECT_EQ(activate(other, 1, "rti-1").status, 422) << "the instance runs on another device";
  EXPECT_EQ(post(devicePath("activation-targets"),
                 device_.session({{"route_binding_ids", {"rb-unknown"}}}))
                .status,
            404);
  EXPECT_EQ(post("personal-cloud/apps/" + appId() + "/route-bindings/default",
                 {{"device_id", device_.deviceId}, {"capsule_id", "cap-unknown"}},
                 {user_.authorization()})
                .status,
            422);
  // The lambda still expects route version 1, so this success also shows that none of the refused
  // calls above changed the route.
  EXPECT_EQ(activate(device_, 1, "rti-1").status, 200);
}

}  // namespace
}  // namespace corvel::devcloud
