/*
 * Parses a URL with libcurl, copies its parts into owned strings and then corrects the few that
 * libcurl reads differently from the text. The handle is released on each return path by its
 * unique_ptr.
 */
#include "shared/foundation/url.h"

#include <curl/curl.h>

#include <memory>

namespace corvel {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  // Asking for a part the URL lacks gives an error code, which becomes an absent value here.
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  std::string input(text);
  // c_str() ends at the first NUL, so without this check only the front of such a text would be
  // parsed.
  if (input.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  Url url;
  url.text = part(handle.get(), CURLUPART_URL).value_or(input);
  url.scheme = part(handle.get(), CURLUPART_SCHEME).value_or("");
  url.writtenScheme = input.substr(0, input.find(':'));
  url.user = part(handle.get(), CURLUPART_USER);
  url.password = part(handle.get(), CURLUPART_PASSWORD);
  url.host = part(handle.get(), CURLUPART_HOST).value_or("");
  // libcurl has already limited the port to a number up to 65535, so stoi has nothing to reject.
  if (auto port = part(handle.get(), CURLUPART_PORT)) url.port = std::stoi(*port);
  url.path = part(handle.get(), CURLUPART_PATH).value_or("");
  url.query = part(handle.get(), CURLUPART_QUERY);
  url.fragment = part(handle.get(), CURLUPART_FRAGMENT);

  // libcurl guesses a host where the text has no authority ("wss:/h/p", "wss:///h/p") and
  // drops an empty query or fragment; read those as written.
  std::string_view afterScheme = std::string_view(input).substr(url.writtenScheme.size() + 1);
  if (!afterScheme.starts_with("//") || afterScheme.substr(2).starts_with("/")) url.host.clear();
  auto hash = input.find('#');
  if (hash != std::string::npos && !url.fragment) url.fragment = "";
  auto question = input.find('?');
  // Without a '#', hash is npos, which is larger than any position, so the comparison holds for
  // each '?' found.
  if (question != std::string::npos && question < hash && !url.query) url.query = "";
  return url;
}

}  // namespace corvel
