#include "tavlen_velmo/authentication/claimgate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "host/errors.hpp"
#include "host/http_utils.hpp"
#include "tavlen_velmo/authentication/id_token.hpp"
#include "tavlen_velmo/authentication/json_values.hpp"
#include "tavlen_velmo/authentication/override_path.hpp"
#include "tavlen_velmo/authentication/utils.hpp"
#include "tavlen_velmo/factory/swapforge.hpp"
#include "tavlen_velmo/http/async_client.hpp"

namespace tavlen_velmo::authentication {
namespace {

using velmo::Json;

// A setting with a default that applies only when the key is absent.
Json setting_or(const Json& config, std::string_view key, const Json& fallback) {
  return config.contains(key) ? config.at(key) : fallback;
}

// The member of the discovery document that an operation needs.
std::string endpoint_of(const Json& document, const char* name) {
  if (!document.is_object())
    throw velmo::AnswerKindError(std::string("the discovery document must be a JSON object, not ") +
                                 document.type_name());
  const auto found = document.find(name);
  if (found == document.end()) throw velmo::LookupError(name);
  return text_form(*found);
}

// The answer's JSON object, or null; an error status and a body that is not
// JSON pass as the HTTP client raises them.
Json object_or_null(const http::Response& response, std::string_view what) {
  response.raise_for_status();
  Json answer = response.json();
  if (answer.is_object() || answer.is_null()) return answer;
  throw velmo::AnswerKindError(std::string(what) + " must be a JSON object, not " +
                               answer.type_name());
}

std::string with_query(const std::string& endpoint, const Json& query) {
  return endpoint + "?" + http::urlencode(address_pairs(query, false));
}

using Clock = std::chrono::steady_clock;

// How long a provider's document is kept when its answer does not say.
constexpr std::chrono::seconds kDefaultKeptFor = std::chrono::minutes(5);
// However long the answer says, it is fetched again after this.
constexpr std::chrono::seconds kLongestKeptFor = std::chrono::hours(1);

// How long the answer may be kept: its Cache-Control max-age (nothing for
// no-store or no-cache), within kLongestKeptFor; kDefaultKeptFor when it
// says neither.
std::chrono::seconds kept_for(const http::Response& response) {
  std::string control = response.header("Cache-Control").value_or("");
  std::transform(control.begin(), control.end(), control.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (control.find("no-store") != std::string::npos ||
      control.find("no-cache") != std::string::npos)
    return std::chrono::seconds::zero();
  const auto max_age = control.find("max-age=");
  if (max_age == std::string::npos) return kDefaultKeptFor;
  const char* first = control.data() + max_age + 8;
  long long seconds = 0;
  const auto [end, error] = std::from_chars(first, control.data() + control.size(), seconds);
  if (error != std::errc() || end == first || seconds < 0) return kDefaultKeptFor;
  return std::chrono::seconds(std::min<long long>(seconds, kLongestKeptFor.count()));
}

// The discovery documents and key sets fetched from providers, kept across
// logins for as long as their answers allow, so that anonymous requests for
// a login address do not each cost an exchange with the provider. One table
// for the process, keyed by address and bounded in size.
class KeptDocuments {
 public:
  std::optional<Json> find(const std::string& url) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(url);
    if (found == kept_.end()) return std::nullopt;
    if (found->second.until <= Clock::now()) {
      kept_.erase(found);
      return std::nullopt;
    }
    return found->second.document;
  }

  void keep(const std::string& url, const Json& document, std::chrono::seconds lifetime) {
    if (lifetime <= std::chrono::seconds::zero()) return;
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxKept && !kept_.contains(url)) {
      const auto soonest = std::min_element(
          kept_.begin(), kept_.end(),
          [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
      kept_.erase(soonest);
    }
    kept_[url] = Entry{document, Clock::now() + lifetime};
  }

  // Whether the key set at `url` may be fetched again for a key it lacks:
  // once per kKeySetRefetchInterval, whoever asks, so that tokens naming
  // unknown keys do not each cost an exchange with the provider.
  bool claim_refetch(const std::string& url) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (const auto last = refetched_.find(url);
        last != refetched_.end() && now - last->second < kKeySetRefetchInterval)
      return false;
    if (refetched_.size() >= kMaxKept && !refetched_.contains(url)) {
      std::erase_if(refetched_, [&](const auto& entry) {
        return now - entry.second >= kKeySetRefetchInterval;
      });
      if (refetched_.size() >= kMaxKept) {
        refetched_.erase(
            std::min_element(refetched_.begin(), refetched_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    refetched_[url] = now;
    return true;
  }

 private:
  static constexpr std::size_t kMaxKept = 64;
  struct Entry {
    Json document;
    Clock::time_point until;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> kept_;
  std::map<std::string, Clock::time_point> refetched_;  // by key-set address
};

KeptDocuments& kept_documents() {
  static KeptDocuments instance;
  return instance;
}

// The document at `url`, fetched, and kept as its answer allows when it is a
// JSON object. An error status and a body that is not JSON pass as the HTTP
// client raises them.
boost::asio::awaitable<Json> fetch_document(std::string url) {
  http::Request request;
  request.url = url;
  const http::Response response = co_await http::send_async(std::move(request));
  response.raise_for_status();
  Json document = response.json();
  if (document.is_object()) kept_documents().keep(url, document, kept_for(response));
  co_return document;
}

}  // namespace

Claimgate::Claimgate(const Json& config)
    : config((require_dict(config, "config", true), truthy(config) ? config : Json::object())),
      metadata_url(member(this->config, "metadata_url")),
      client_id(member(this->config, "client_id")),
      client_secret(member(this->config, "client_secret")),
      scope(setting_or(this->config, "scope", "openid profile email")),
      realm(member(this->config, "realm")),
      redirect_uri(setting_or(this->config, "redirect_uri", "")),
      issuer_url(member(this->config, "issuer_url")) {}

Claimgate::Task<Json> Claimgate::discover_config() {
  if (!metadata.is_null()) co_return metadata;
  const std::string url =
      metadata_url.is_string() ? metadata_url.get<std::string>() : text_form(metadata_url);
  if (std::optional<Json> kept = kept_documents().find(url)) {
    metadata = std::move(*kept);
  } else {
    metadata = co_await fetch_document(url);
  }
  co_return metadata;
}

Claimgate::Task<std::string> Claimgate::get_authorization_url(Json params) {
  require_dict(params, "params");
  const Json document = co_await discover_config();
  const std::string endpoint = endpoint_of(document, "authorization_endpoint");
  Json query = {{"client_id", client_id},
                {"response_type", "code"},
                {"scope", scope},
                {"redirect_uri", redirect_uri}};
  const std::string state = utils::generate_state("oidc_state");
  query["state"] = state;
  // The verifier and the nonce stay with the state, on this side.
  if (const auto verifier = utils::code_verifier_for(state)) {
    query["code_challenge"] = _generate_code_challenge(*verifier);
    query["code_challenge_method"] = "S256";
  }
  if (const auto nonce = utils::nonce_for(state)) query["nonce"] = *nonce;
  co_return with_query(endpoint, query);
}

Claimgate::Task<Json> Claimgate::get_tokens(Json params) {
  require_dict(params, "params");
  const Json document = co_await discover_config();
  http::Request request;
  request.method = "POST";
  request.url = endpoint_of(document, "token_endpoint");
  Json form = {{"client_id", client_id},
               {"client_secret", client_secret},
               {"code", member(params, "code")},
               {"grant_type", "authorization_code"},
               {"redirect_uri", redirect_uri}};
  if (params.contains("code_verifier")) form["code_verifier"] = params.at("code_verifier");
  request.form = http::pairs_of(form);
  const http::Response response = co_await http::send_async(std::move(request));
  co_return object_or_null(response, "the token answer");
}

Claimgate::Task<Json> Claimgate::get_userinfo(std::string access_token) {
  const Json document = co_await discover_config();
  http::Request request;
  request.url = endpoint_of(document, "userinfo_endpoint");
  request.headers = {{"Authorization", "Bearer " + access_token}};
  const http::Response response = co_await http::send_async(std::move(request));
  co_return object_or_null(response, "the user record");
}

Claimgate::Task<Json> Claimgate::validate_id_token(std::string id_token) {
  const Json document = co_await discover_config();
  const std::string key_set_url = endpoint_of(document, "jwks_uri");
  std::optional<Json> key_set = kept_documents().find(key_set_url);
  // A token signed with a key that the kept set lacks may follow a rotation
  // of the provider's keys; without a fetch it is refused for the unknown key.
  if (!key_set ||
      (!names_a_kept_key(id_token, *key_set) && kept_documents().claim_refetch(key_set_url)))
    key_set = co_await fetch_document(key_set_url);

  const Json issuer = truthy(issuer_url) ? issuer_url : member(document, "issuer");
  if (!issuer.is_string())
    throw velmo::AttributeError(
        "no issuer to check ID tokens against: set \"issuer_url\" or publish \"issuer\"");
  const std::optional<std::string> audience =
      client_id.is_string() ? std::optional(client_id.get<std::string>()) : std::nullopt;
  co_return verify_id_token(id_token, *key_set, audience, issuer.get<std::string>());
}

std::string Claimgate::_generate_code_challenge(const std::string& code_verifier) const {
  return utils::s256_code_challenge(code_verifier);
}

Claimgate::Task<Json> Claimgate::logout(Json id_token) {
  const Json document = co_await discover_config();
  if (!document.is_object())
    throw velmo::AttributeError(std::string("the discovery document must be a JSON object, not ") +
                                document.type_name());
  const Json end_session = member(document, "end_session_endpoint");
  if (!truthy(end_session) || !truthy(id_token)) co_return nullptr;
  const Json query = {{"id_token_hint", id_token}, {"post_logout_redirect_uri", redirect_uri}};
  co_return with_query(text_form(end_session), query);
}

Claimgate::Task<bool> Claimgate::validate_oidc() {
  const std::string address = metadata_url.is_string() ? metadata_url.get<std::string>() : "";
  const auto [is_available, error_msg] = co_await velmo::verify_url_async(address);
  if (is_available) co_return true;
  throw velmo::InvalidValueError("OIDC 服务器地址验证失败: " + error_msg.value_or("None"));
}

std::unique_ptr<Claimgate> get_oidc_instance(const Json& config) {
  return factory::create_factory<Claimgate>().create_instance(
      config, override_module_path("custom_claimgate"));
}

}  // namespace tavlen_velmo::authentication
