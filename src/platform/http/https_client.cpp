/*
 * Sends one HTTPS request at a time through libcurl and turns the outcome into a response or a
 * typed error. The request is checked first, and a refusal throws before a curl handle exists.
 * Then a handle is set up for that call alone, with the callbacks sharing one Transfer on the
 * stack of send: onHeader and onBody fill the response through it, and onProgress polls the stop
 * token. When curl_easy_perform returns, its code is mapped to a transport failure, except when
 * onBody itself ended the transfer at the body cap, which still counts as an answer.
 */
#include "platform/http/https_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "shared/foundation/build_identity.h"
#include "shared/foundation/url.h"

namespace corvel::http {
namespace {

// curl's global set-up must come before the first easy handle. call_once makes clients built on
// several threads at once wait until the one initialisation has finished.
void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTokenCharacter(char c) {
  // std::isalnum is undefined for negative values, which a plain char above 127 can be, hence the
  // cast.
  const auto byte = static_cast<unsigned char>(c);
  if (std::isalnum(byte)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty check is needed because all_of is true for an empty range. A space or a colon is not a
// token character, so "Bad Name" fails here.
bool isHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenCharacter);
}

// A CR or LF would end the header line and let the value start another one, and a zero byte would
// cut the line short when send passes it on as a C string. An empty value passes; send writes it
// in a special form.
bool isHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\r' || byte == '\n' || byte == 0;
  });
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The request as checked: what is sent, nothing more.
struct CheckedRequest {
  std::string host;
  bool hasBody = false;
};

CheckedRequest checkRequest(const HttpsRequest& request) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(std::begin(kMethods), std::end(kMethods), request.method) == std::end(kMethods)) {
    throw HttpRequestRefused("the method " + request.method + " is not sent by this client");
  }
  const std::optional<Url> url = parseUrl(request.url);
  if (!url) throw HttpRequestRefused("the URL does not parse");
  if (url->writtenScheme != "https") throw HttpRequestRefused("only https URLs are sent");
  if (url->host.empty()) throw HttpRequestRefused("the URL has no host");
  if (url->user || url->password) {
    throw HttpRequestRefused("a URL with a user or password is not sent");
  }
  for (const auto& [name, value] : request.headers) {
    if (!isHeaderName(name) || !isHeaderValue(value)) {
      throw HttpRequestRefused("a request header is malformed");
    }
  }
  return {.host = url->host, .hasBody = request.method != "GET"};
}

// What the callbacks need, passed to them as the user pointer. The request and response are
// borrowed from send, whose frame outlives the blocking curl_easy_perform.
struct Transfer {
  const HttpsRequest* request = nullptr;
  HttpsResponse* response = nullptr;
  std::stop_token stop;
  std::string additionalCertificatesPEM;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  HttpsResponse& response = *transfer->response;
  // Cannot wrap below zero, because the body never grows past the cap. With a cap of 65536 and
  // 65000 bytes held, room is 536: a chunk of 536 fits exactly, while one of 1000 adds 536 bytes,
  // sets the flag and stops.
  const std::size_t room = transfer->request->maximumBodyBytes - response.body.size();
  if (length > room) {
    response.body.append(std::string_view(data, room));
    response.bodyExceededLimit = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  response.body.append(std::string_view(data, length));
  return length;
}

// curl calls this once per header line, status line and closing blank line included, and the data
// is not zero-terminated. "Content-Type: text/html\r\n" is stored as "content-type" and
// "text/html". Each path returns the full length, since any other number makes curl abort the
// transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer->response->headers.clear();  // a new header block (after an interim answer)
    return length;
  }
  const std::size_t colon = line.find(':');
  // The blank line that ends a header block has no colon and is passed over here.
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer->response->headers.emplace_back(lowerCase(line.substr(0, colon)), std::string(value));
  return length;
}

// A non-zero result makes curl end with CURLE_ABORTED_BY_CALLBACK, which failureOf maps to
// cancelled. A stop therefore takes effect at curl's next progress call, not at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->stop.stop_requested() ? 1 : 0;
}

// Adds the extra certificates to the store that already holds the system's roots.
CURLcode addTrustedCertificates(CURL*, void* sslContext, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string& pem = transfer->additionalCertificatesPEM;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  // The BIO reads the PEM text in place without copying it, so the string in the Transfer must
  // stay unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio || !store) {
    BIO_free(bio);
    return CURLE_SSL_CACERT_BADFILE;
  }
  bool added = false;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already in the store is fine; any other failure leaves it untrusted.
    X509_STORE_add_cert(store, certificate);
    // The store holds its own reference to a certificate it accepted, so this releases just the
    // one from PEM_read_bio_X509.
    X509_free(certificate);
    added = true;
  }
  BIO_free(bio);
  // Text without a single readable certificate fails the transfer, and failureOf reports that as
  // serverCertificateUntrusted.
  return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Groups curl's codes into the failures callers tell apart. The connect, total and idle limits set
// in send all end as CURLE_OPERATION_TIMEDOUT, hence timedOut. notConnectedToInternet and
// cannotLoadFromNetwork are not produced here.
HttpTransportFailure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpTransportFailure::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpTransportFailure::cannotFindHost;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpTransportFailure::dnsLookupFailed;
    case CURLE_COULDNT_CONNECT:
      return HttpTransportFailure::cannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpTransportFailure::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpTransportFailure::secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpTransportFailure::serverCertificateUntrusted;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpTransportFailure::cancelled;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpTransportFailure::badServerResponse;
    default:
      return HttpTransportFailure::unknown;
  }
}

// Frees the handle and the header list on each way out of send, exceptions included. curl does not
// copy the list, so it has to live until the transfer is over.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// Rounds up, because curl takes the low-speed time in whole seconds: 1000 ms gives 1 and 1500 ms
// gives 2. Zero would switch curl's check off, so 0 ms becomes 1.
long secondsAtLeastOne(std::chrono::milliseconds duration) {
  const long seconds = static_cast<long>((duration.count() + 999) / 1000);
  return std::max(seconds, 1L);
}

}  // namespace

std::int64_t urlErrorCode(HttpTransportFailure failure) {
  switch (failure) {
    case HttpTransportFailure::timedOut:
      return -1001;
    case HttpTransportFailure::cannotFindHost:
      return -1003;
    case HttpTransportFailure::cannotConnectToHost:
      return -1004;
    case HttpTransportFailure::networkConnectionLost:
      return -1005;
    case HttpTransportFailure::dnsLookupFailed:
      return -1006;
    case HttpTransportFailure::notConnectedToInternet:
      return -1009;
    case HttpTransportFailure::secureConnectionFailed:
      return -1200;
    case HttpTransportFailure::serverCertificateUntrusted:
      return -1202;
    case HttpTransportFailure::cannotLoadFromNetwork:
      return -2000;
    case HttpTransportFailure::cancelled:
      return -999;
    case HttpTransportFailure::badServerResponse:
      return -1011;
    case HttpTransportFailure::unknown:
      return -1;
  }
  // Reached just for a value outside the enumerators; it gets the same code as unknown.
  return -1;
}

// The free function needs its http:: qualifier, as the member urlErrorCode() would otherwise hide
// it.
HttpTransportError::HttpTransportError(HttpTransportFailure failure, std::string host,
                                       std::string detail)
    : DomainError(std::string(kURLErrorDomain), http::urlErrorCode(failure),
                  {{std::string(kLocalizedDescriptionKey), "The HTTPS request to " + host + " failed."},
                   {std::string(kLocalizedFailureReasonKey), std::move(detail)}}),
      failure_(failure) {}

HttpRequestRefused::HttpRequestRefused(std::string detail)
    : CorvelError("The HTTPS request was not sent.", std::move(detail)) {}

// The comparison is exact and onHeader stores names in lower case, so "Content-Type" finds
// nothing. Of several headers with the same name, the first received is returned.
std::optional<std::string> HttpsResponse::header(std::string_view lowerCaseName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerCaseName) return value;
  }
  return std::nullopt;
}

HttpsTrust HttpsTrust::forThisBuild() {
  HttpsTrust trust;
  // Without a test authority the PEM text stays empty, and send then leaves curl's default roots
  // as they are.
  if (auto pem = TavrinBuildEndpoints::localTestCertificateAuthorityPEM()) {
    trust.additionalCertificatesPEM = std::move(*pem);
  }
  return trust;
}

HttpsClient::HttpsClient(HttpsTrust trust) : trust_(std::move(trust)) { ensureCurlInitialised(); }

HttpsResponse HttpsClient::send(const HttpsRequest& request, std::stop_token stop) const {
  const CheckedRequest checked = checkRequest(request);
  // Ends a request that was already stopped without opening a connection; later stops are seen by
  // onProgress.
  if (stop.stop_requested()) {
    throw HttpTransportError(HttpTransportFailure::cancelled, checked.host, "cancelled");
  }

  HttpsResponse response;
  Transfer transfer{.request = &request,
                    .response = &response,
                    .stop = std::move(stop),
                    .additionalCertificatesPEM = trust_.additionalCertificatesPEM};
  CurlHandle handle;
  CURL* curl = handle.curl;
  if (!curl) throw HttpTransportError(HttpTransportFailure::unknown, checked.host, "no handle");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
  // Keeps curl from using signals for its time-outs, which would not work with requests running on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // This is the lowest version accepted; newer ones can still be negotiated.
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host, on top of the chain check above.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Every request reads the trust afresh: no store shared between requests to change.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // The blob takes the place of the default CA file, and clearing CAPATH drops the default
  // directory; with either left in place, system roots could still be trusted. CURL_BLOB_COPY lets
  // the local blob go out of scope before the transfer.
  if (trust_.excludeSystemRootsForTest) {
    curl_blob blob{const_cast<char*>(trust_.additionalCertificatesPEM.data()),
                   trust_.additionalCertificatesPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  } else if (!trust_.additionalCertificatesPEM.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, addTrustedCertificates);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.idleTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
  // Under 1 byte per second for the given time counts as idle and times out. An idleTimeout of
  // 2500 ms becomes 3 seconds here, while the connect limit above keeps the exact 2500 ms.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, secondsAtLeastOne(request.idleTimeout));

  // Only the caller's headers: curl's own Accept, Content-Type and Expect are removed.
  bool hasAccept = false;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    const std::string lower = lowerCase(name);
    hasAccept = hasAccept || lower == "accept";
    hasContentType = hasContentType || lower == "content-type";
    // In curl's list "Name;" sends a header with an empty value, whereas "Name:" with nothing
    // after it removes the header, as the lines below do on purpose.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    handle.headers = curl_slist_append(handle.headers, line.c_str());
  }
  if (!hasAccept) handle.headers = curl_slist_append(handle.headers, "Accept:");
  if (!hasContentType) handle.headers = curl_slist_append(handle.headers, "Content-Type:");
  handle.headers = curl_slist_append(handle.headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);

  if (checked.hasBody) {
    // POSTFIELDS makes curl run a POST, and CUSTOMREQUEST changes just the method word, so a PUT
    // is sent like a POST under its own name.
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // curl keeps this pointer without copying, so request.body must stay alive and unchanged until
    // the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit size lets a body hold zero bytes; without it curl would measure the body with
    // strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // Progress calls are off by default, and without this line onProgress would not run and a stop
  // request would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // onBody returning 0 surfaces as CURLE_WRITE_ERROR. With the flag set that is the cap at work,
  // so the status and the shortened body are returned; without it the code is thrown as unknown.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && response.bodyExceededLimit)) {
    throw HttpTransportError(failureOf(code), checked.host, curl_easy_strerror(code));
  }
  // The status stays 0 when curl received no response code, even if the transfer itself ended
  // well.
  if (status < 100 || status > 999) {
    throw HttpTransportError(HttpTransportFailure::badServerResponse, checked.host,
                             "no HTTP status");
  }
  response.status = static_cast<int>(status);
  return response;
}

std::shared_ptr<HttpsClient> sharedHttpsClient() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers get the
  // same client.
  static const std::shared_ptr<HttpsClient> client = std::make_shared<HttpsClient>();
  return client;
}

}  // namespace corvel::http
