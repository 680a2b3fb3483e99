// Origins of links, by libcurl's URL parser.
#include "base/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace quorvel {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed link; empty when it has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string origin_of(std::string_view link) {
  if (link.find('\0') != std::string_view::npos) return {};
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // Spaces as the transport allows them: a link with one in its path still
  // leads to its host.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(link).c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return {};
  }
  const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return {};
  const std::string host = lower(url_part(url.get(), CURLUPART_HOST));
  if (host.empty()) return {};
  const std::string port = url_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

}  // namespace quorvel
