/*
 * Drives the test OpenID Connect provider from outside. A libcurl Browser keeps one cookie jar
 * across its requests and never follows redirects itself, so log_in_at_provider can walk the
 * provider's redirects and forms one step at a time until a Location points at kOidcRedirectUri.
 * The environment readers report where the provider is, or why it did not start. The
 * rotating-issuer helpers call control routes under issuer + "/rotating" and read one JSON member
 * from each answer.
 */
#include "tests/support/oidc_provider.hpp"

#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>

#include <curl/curl.h>

#include "host/http/forms.hpp"
#include "host/json.hpp"
#include "tests/support/http_client.hpp"

namespace velmo::testing {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// libcurl write callback: appends each chunk to the std::string set as CURLOPT_WRITEDATA and
// returns the full byte count, since any other count makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct Page {
  long status = 0;
  std::string location;  // absolute
  std::string body;
};

// One browser: a cookie jar shared by its requests, no redirect followed.
class Browser {
 public:
  // An empty CURLOPT_COOKIEFILE turns on the in-memory cookie engine, so cookies set by one page
  // go with this Browser's next request; NOPROXY "*" keeps local requests away from any proxy in
  // the environment.
  Browser() : curl_(curl_easy_init()) {
    if (!curl_) throw std::runtime_error("cannot start curl");
    curl_easy_setopt(curl_.get(), CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl_.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, collect);
  }

  Page get(const std::string& url) { return open(url, nullptr); }
  Page post(const std::string& url, const std::string& form) { return open(url, &form); }

 private:
  // The one handle is reused, with WRITEDATA pointed at this call's Page so bodies never mix; any
  // HTTP status, redirects included, is returned, and only transport failures throw.
  Page open(const std::string& url, const std::string* form) {
    Page page;
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page.body);
    if (form != nullptr) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      // Switches the handle back to GET after a POST, so a later get does not send the old form
      // again.
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK)
      throw std::runtime_error(std::string("browser: ") + curl_easy_strerror(code) + " at " + url);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &page.status);
    char* location = nullptr;
    // Set only when the answer redirects, resolved against url, which is why Page::location is
    // absolute.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) page.location = location;
    return page;
  }

  std::unique_ptr<CURL, CurlDeleter> curl_;
};

std::string escape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// The JSON answer of the rotating issuer's control route `path`.
Json rotating_control(const std::string& issuer, const std::string& method,
                      const std::string& path) {
  // Any status but 200 throws, quoting at most 300 bytes of the body.
  const HttpResult answer = http_request(method, rotating_oidc_issuer(issuer) + path);
  if (answer.status != 200)
    throw std::runtime_error("the provider answered " + std::to_string(answer.status) + " to " +
                             path + ": " + answer.body.substr(0, 300));
  return Json::parse(answer.body);
}

std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  const auto path_start = url.find('/', scheme_end + 3);
  return url.substr(0, path_start);
}

}  // namespace

std::optional<std::string> oidc_issuer() {
  const char* issuer = std::getenv("VELMO_TEST_OIDC_ISSUER");
  if (issuer == nullptr || *issuer == '\0') return std::nullopt;
  return std::string(issuer);
}

std::string oidc_start_failure() {
  const char* reason = std::getenv("VELMO_TEST_OIDC_ERROR");
  if (reason == nullptr || *reason == '\0') return {};
  return std::string("; the provider did not start:\n") + reason;
}

std::string oidc_discovery_url(const std::string& issuer) {
  return issuer + "/.well-known/openid-configuration";
}

// At most 12 steps, each following one redirect or posting one form. A Location starting with
// kOidcRedirectUri is returned unfetched, since nothing listens there. Any other page must be a
// 200 with a form action and a prompt field; the post sends the prompt back, adding the login and
// a fixed password when the prompt is "login". A relative action is joined to the authorization
// URL's origin.
std::string log_in_at_provider(const std::string& authorization_url, const std::string& login) {
  static const std::regex action_pattern("<form[^>]*action=\"([^\"]+)\"");
  static const std::regex prompt_pattern("name=\"prompt\" value=\"([a-z]+)\"");
  Browser browser;
  Page page = browser.get(authorization_url);
  for (int step = 0; step < 12; ++step) {
    if (!page.location.empty()) {
      if (page.location.rfind(kOidcRedirectUri, 0) == 0) return page.location;
      page = browser.get(page.location);
      continue;
    }
    std::smatch action;
    std::smatch prompt;
    if (page.status != 200 || !std::regex_search(page.body, action, action_pattern) ||
        !std::regex_search(page.body, prompt, prompt_pattern))
      throw std::runtime_error("the provider answered " + std::to_string(page.status) + ": " +
                               page.body.substr(0, 300));
    std::string target = action[1];
    if (target.rfind("http", 0) != 0) target = origin_of(authorization_url) + target;
    std::string form = "prompt=" + prompt[1].str();
    if (prompt[1] == "login") form += "&login=" + escape(login) + "&password=any";
    page = browser.post(target, form);
  }
  throw std::runtime_error("the provider's pages did not lead back to the redirect URI");
}

// Only the text after the first '?' is searched, and the first pair called name wins, decoded by
// parse_urlencoded.
std::string query_parameter(const std::string& url, const std::string& name) {
  const auto question = url.find('?');
  if (question == std::string::npos) return {};
  for (const auto& [key, value] : http::forms::parse_urlencoded(url.substr(question + 1))) {
    if (key == name) return value;
  }
  return {};
}

std::string rotating_oidc_issuer(const std::string& issuer) { return issuer + "/rotating"; }

// The hold parameter is sent only when positive, so zero or a negative count leaves it off.
std::string rotate_oidc_key(const std::string& issuer, int hold_key_set_until_tokens) {
  std::string path = "/test/rotate";
  if (hold_key_set_until_tokens > 0)
    path += "?hold_key_set_until_tokens=" + std::to_string(hold_key_set_until_tokens);
  return rotating_control(issuer, "POST", path).at("kid").get<std::string>();
}

int oidc_key_set_fetches(const std::string& issuer) {
  return rotating_control(issuer, "GET", "/test/key-set-fetches").at("fetches").get<int>();
}

}  // namespace velmo::testing
