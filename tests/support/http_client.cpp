/*
 * Wraps libcurl's easy interface for blocking test requests. http_request() and http_multipart()
 * each create a fresh handle, set up the body in their own way, and hand the handle to perform().
 * perform() adds the header lines, collects the body and headers through two callbacks and reads
 * the status code. Handles, header lists and MIME forms are held by unique_ptr with custom
 * deleters, so they are freed even when perform() throws.
 */
#include "tests/support/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>

namespace velmo::testing {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // Returning the full byte count tells libcurl every byte was taken; any other value makes it
  // abort the transfer.
  return size * count;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  // The status line and the blank line that ends the headers hold no colon and are dropped. Names
  // are lower-cased so header() can compare them exactly.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // Leading blanks and trailing CR, LF and blanks are cut, so "Set-Cookie:  a=b\r\n" is stored
    // as ("set-cookie", "a=b").
    value.erase(value.find_last_not_of("\r\n \t") + 1);
    static_cast<HttpResult*>(user)->headers.emplace_back(name, value);
  }
  return size * count;
}

HttpResult perform(CURL* curl, const std::string& url, const std::vector<std::string>& headers) {
  HttpResult result;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  // curl_slist_append returns the new head, so ownership passes out through release() and back
  // into the pointer on each append. The list must live until curl_easy_perform returns, which
  // this local does.
  for (const auto& h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // The "*" value bypasses any proxy set in the environment, keeping requests on the loopback
  // host.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    throw std::runtime_error(std::string("http request failed: ") + curl_easy_strerror(code));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

}  // namespace

std::string HttpResult::header(const std::string& lower_name) const {
  for (const auto& [name, value] : headers) {
    // The first header with that name wins; for repeated headers such as set-cookie, the others
    // can only be reached through headers.
    if (name == lower_name) return value;
  }
  return {};
}

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // NOBODY makes libcurl not wait for a body after the headers of a HEAD answer.
  if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  // POST and PUT always get a body, even an empty one of size 0, while other methods send one only
  // when body is non-empty. The size is set explicitly so the body may contain zero bytes.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  return perform(curl.get(), url, headers);
}

HttpResult http_multipart(const std::string& url, const std::vector<FormPart>& parts,
                          const std::vector<std::string>& headers) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(curl.get()));
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.name.c_str());
    // Passing the size keeps binary file content with zero bytes whole.
    curl_mime_data(p, part.value.data(), part.value.size());
    if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
  return perform(curl.get(), url, headers);
}

}  // namespace velmo::testing
