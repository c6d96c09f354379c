/*
 * Checks whether an http or https address answers, using one GET that libcurl abandons as soon as
 * the body would start. prepare configures a Check transfer with fixed limits, the outgoing
 * exchange runs it (blocking or awaited), and outcome turns the curl code and the status into a
 * UrlCheck.
 */
#include "host/http_utils.hpp"

#include <memory>

#include "host/errors.hpp"
#include "host/outgoing.hpp"

namespace velmo {
namespace {

constexpr long kTimeoutMs = 5000;

// The status line and headers are all the check needs: stop at the body.
size_t stop_at_body(char*, size_t, size_t, void*) { return 0; }

struct Check final : outgoing::Transfer {
  explicit Check(std::string_view url) : Transfer(url), address(url) {}
  std::string address;
  // Zero-filled, so an empty first byte means libcurl left no message and outcome falls back to
  // curl_easy_strerror.
  char error[CURL_ERROR_SIZE] = {};
};

// The check's exchange, or the answer when the address cannot be asked at all.
std::shared_ptr<Check> prepare(std::string_view url) {
  auto check = std::make_shared<Check>(url);
  CURL* handle = check->handle();
  curl_easy_setopt(handle, CURLOPT_URL, check->address.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer is taken as it is; since it is below 500, it counts as available.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, stop_at_body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, check->error);
  return check;
}

UrlCheck outcome(const Check& check, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(check.handle(), CURLINFO_RESPONSE_CODE, &status);
  // A write error with a status means the headers arrived and stop_at_body cut the body. For
  // example, a 404 with a body gives CURLE_WRITE_ERROR and status 404, which yields (true, none).
  const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && status != 0);
  if (!answered) return {false, check.error[0] != '\0' ? check.error : curl_easy_strerror(code)};
  if (status >= 500)
    return {false, "the server answered with HTTP status " + std::to_string(status)};
  return {true, std::nullopt};
}

}  // namespace

UrlCheck verify_url(std::string_view url) {
  if (url.empty()) return {false, "the address is empty"};
  try {
    const std::shared_ptr<Check> check = prepare(url);
    return outcome(*check, outgoing::perform_blocking(check));
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

boost::asio::awaitable<UrlCheck> verify_url_async(std::string url) {
  if (url.empty()) co_return UrlCheck{false, "the address is empty"};
  std::shared_ptr<Check> check;
  try {
    check = prepare(url);
  } catch (const std::exception& e) {
    co_return UrlCheck{false, e.what()};
  }
  CURLcode code = CURLE_OK;
  try {
    // Only OutgoingBusyError becomes a result here; other exceptions from perform propagate out of
    // the coroutine.
    code = co_await outgoing::perform(check);
  } catch (const OutgoingBusyError& e) {
    co_return UrlCheck{false, e.what()};
  }
  co_return outcome(*check, code);
}

}  // namespace velmo
