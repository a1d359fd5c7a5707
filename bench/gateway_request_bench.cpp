// The gateway's own work per forwarded request, without sockets: decoding the edge's message,
// verifying and validating it, and encoding the answer. Google Benchmark reports CPU time, which
// a busy machine disturbs less than the whole-path latencies of corvellink_gateway_bench.
#include <benchmark/benchmark.h>

#include "gateway/request_validation.h"
#include "gateway/testing/edge_signer.h"

namespace {

using namespace corvellink;

// Holds a signer and a gateway configuration that trusts its keys, so envelopes signed here can be
// checked by the real validation code. signer is initialised before the constructor body reads its
// keys.
struct Fixture {
  Fixture() {
    RequestVerifier request;
    request.insertKey(signer.requestKeyId, signer.requestKey.publicKey());
    RouteBindingVerifier route;
    route.insertKey(signer.routeKeyId, signer.routeKey.publicKey());
    config = GatewayConfig::create("device-1", std::chrono::seconds(30),
                                   parseBindings({"app-one@cap-one#1=http://127.0.0.1:3000"}),
                                   false, std::move(request), std::move(route));
  }
  testing::TestEdgeSigner signer;
  std::shared_ptr<const GatewayConfig> config;
};

// Built on first use and then shared, so key setup happens once; the benchmarks should not change
// it.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// The message is encoded once before the loop, so only decoding is timed. DoNotOptimize keeps the
// compiler from dropping the unused result.
void BM_DecodeEdgeRequest(benchmark::State& state) {
  auto text = encodeEdgeMessage({CorvelLinkEdgeMessage::Type::request,
                                 fixture().signer.request(testing::TestRoute{}, "GET", "/")});
  for (auto _ : state) benchmark::DoNotOptimize(decodeEdgeMessage(text));
}
BENCHMARK(BM_DecodeEdgeRequest);

// A fresh request id each time, one route binding for all: as the edge sends them.
void BM_ValidateRequest(benchmark::State& state) {
  auto& f = fixture();
  // Building and signing happen before the timed loop, so their cost stays out of the result.
  std::vector<CorvelLinkRequestEnvelope> envelopes;
  auto now = currentUnixTimestamp();
  auto route = f.signer.route(testing::TestRoute{}, now);
  auto policy = f.signer.policy(testing::TestRoute{}, now);
  for (int i = 0; i < 20000; ++i) {
    auto envelope = f.signer.request(testing::TestRoute{}, "GET", "/");
    envelope.route = route;
    envelope.policy = policy;
    // Signed again because the route and policy were replaced after request() built the envelope.
    f.signer.signRequest(envelope);
    envelopes.push_back(std::move(envelope));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    // The 10,000 iterations set below use half of the 20,000 envelopes. A larger count would stop
    // with this error rather than read past the end or reuse an id.
    if (next == envelopes.size()) {
      state.SkipWithError("out of prepared requests");
      break;
    }
    const auto& envelope = envelopes[next++];
    // The envelope's own timestamp is passed as the current time, so the time spent preparing
    // thousands of them cannot make one look old.
    benchmark::DoNotOptimize(validateRequest(*f.config, envelope, envelope.timestampUnix));
  }
}
BENCHMARK(BM_ValidateRequest)->Iterations(10000);

// Times the signature check alone, on one envelope, to show its share of the full validation
// above.
void BM_Ed25519Verify(benchmark::State& state) {
  auto& f = fixture();
  auto envelope = f.signer.request(testing::TestRoute{}, "GET", "/");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        verifyCorvelLinkRequestEd25519(f.signer.requestKey.publicKey(), envelope));
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_EncodeResponse(benchmark::State& state) {
  // The content-length of 19 matches the body: 18 characters and a newline. The body is encoded
  // here once, outside the timed loop.
  CorvelLinkResponseEnvelope response{"req_0123456789abcdef0123456789abcdef",
                                      200,
                                      {{"content-type", "text/plain"}, {"content-length", "19"}},
                                      encodeBody(std::string_view("hello from the app\n"))};
  CorvelLinkClientMessage message{response};
  for (auto _ : state) benchmark::DoNotOptimize(encodeClientMessage(message));
}
BENCHMARK(BM_EncodeResponse);

}  // namespace

BENCHMARK_MAIN();
