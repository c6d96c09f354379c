#include "host/http_utils.hpp"

#include <memory>

#include <curl/curl.h>

namespace velmo {
namespace {

constexpr long kTimeoutMs = 5000;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// The status line and headers are all the check needs: stop at the body.
size_t stop_at_body(char*, size_t, size_t, void*) { return 0; }

}  // namespace

std::pair<bool, std::optional<std::string>> verify_url(std::string_view url) {
  if (url.empty()) return {false, "the address is empty"};
  const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {false, "cannot start an HTTP request"};
  const std::string address(url);
  char error[CURL_ERROR_SIZE] = {};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, stop_at_body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && status != 0);
  if (!answered) return {false, error[0] != '\0' ? error : curl_easy_strerror(code)};
  if (status >= 500)
    return {false, "the server answered with HTTP status " + std::to_string(status)};
  return {true, std::nullopt};
}

}  // namespace velmo
