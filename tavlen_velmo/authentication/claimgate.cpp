#include "tavlen_velmo/authentication/claimgate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// A document as the process keeps it: shared by every check that reads it,
// never changed.
using KeptDocument = std::shared_ptr<const Json>;

// One fetch of a key set in flight. The checks of tokens naming a key that
// the kept set lacks wait for what it brings rather than each fetching the
// key set again or being refused while it is on its way. Thread-safe; a
// waiter resumes on its own executor, which counts the wait as work.
class KeySetFetch {
 public:
  // What the fetch brought: the key set, or the failure of the fetch.
  struct Outcome {
    KeptDocument key_set;
    std::exception_ptr failure;
  };

  // Resumes every waiter, and answers those that come later, with `outcome`.
  // Only the first call counts.
  void settle(Outcome outcome) {
    std::vector<Wake> waiting;
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = outcome;
      waiting.swap(waiting_);
    }
    for (const Wake& wake : waiting) wake(outcome);
  }

  // The key set that the fetch brings; throws what the fetch threw.
  boost::asio::awaitable<KeptDocument> key_set() {
    namespace asio = boost::asio;
    const Outcome outcome =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
            [this](auto handler) {
              auto caller = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
              auto held = std::make_shared<decltype(handler)>(std::move(handler));
              Wake wake = [held, caller](const Outcome& outcome) {
                asio::post(caller, [held, outcome] {
                  auto resume = std::move(*held);
                  std::move(resume)(outcome);
                });
              };
              std::unique_lock lock(mutex_);
              if (!outcome_) {
                waiting_.push_back(std::move(wake));
                return;
              }
              const Outcome settled = *outcome_;
              lock.unlock();
              wake(settled);
            },
            asio::use_awaitable);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    co_return outcome.key_set;
  }

 private:
  using Wake = std::function<void(const Outcome&)>;
  std::mutex mutex_;
  std::optional<Outcome> outcome_;
  std::vector<Wake> waiting_;
};

// Where the check of a token whose key the kept set lacks takes its key set
// from: a set to check against without a fetch, or a fetch in flight, to
// wait for or to make.
struct KeySetSource {
  KeptDocument key_set;
  std::shared_ptr<KeySetFetch> fetch;
  bool leads = false;  // this check makes the fetch and settles it
};

// The discovery documents and key sets fetched from providers, kept across
// logins for as long as their answers allow, so that anonymous requests for
// a login address do not each cost an exchange with the provider. One table
// for the process, keyed by address and bounded in size; so are the key-set
// fetches in flight, each of which lasts one exchange.
class KeptDocuments {
 public:
  KeptDocument find(const std::string& url) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(url);
    if (found == kept_.end()) return nullptr;
    if (found->second.until <= Clock::now()) {
      kept_.erase(found);
      return nullptr;
    }
    return found->second.document;
  }

  void keep(const std::string& url, const KeptDocument& document, std::chrono::seconds lifetime) {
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

  // For a token whose key `checked` lacks (the key set found kept at `url`,
  // or null when none was): the set that a fetch kept since `checked` was
  // found; else the fetch of `url` in flight; else a new fetch, when nothing
  // is kept or the kept set may be fetched again (claim_refetch); else
  // `checked`, to be refused against.
  KeySetSource key_set_source(const std::string& url, const KeptDocument& checked) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (const auto kept = kept_.find(url);
        kept != kept_.end() && kept->second.until > now && kept->second.document != checked)
      return {kept->second.document, nullptr, false};
    if (const auto fetching = fetching_.find(url); fetching != fetching_.end())
      return {nullptr, fetching->second, false};
    if (checked && !claim_refetch(url, now)) return {checked, nullptr, false};
    auto fetch = std::make_shared<KeySetFetch>();
    // Beyond the bound, a fetch goes on alone rather than be shared.
    if (fetching_.size() < kMaxKept) fetching_.emplace(url, fetch);
    return {nullptr, std::move(fetch), true};
  }

  // The fetch of `url` that key_set_source handed out has ended: the checks
  // that come now find what it kept, or fetch again if they may.
  void end_fetch(const std::string& url, const std::shared_ptr<KeySetFetch>& fetch) {
    std::lock_guard lock(mutex_);
    if (const auto found = fetching_.find(url); found != fetching_.end() && found->second == fetch)
      fetching_.erase(found);
  }

 private:
  static constexpr std::size_t kMaxKept = 64;
  struct Entry {
    KeptDocument document;
    Clock::time_point until;
  };

  // Whether the key set at `url` may be fetched again for a key it lacks:
  // once per kKeySetRefetchInterval, whoever asks, so that tokens naming
  // unknown keys do not each cost an exchange with the provider.
  // REQUIRES: mutex_ held.
  bool claim_refetch(const std::string& url, Clock::time_point now) {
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

  std::mutex mutex_;
  std::map<std::string, Entry> kept_;
  std::map<std::string, Clock::time_point> refetched_;            // by key-set address
  std::map<std::string, std::shared_ptr<KeySetFetch>> fetching_;  // by key-set address
};

KeptDocuments& kept_documents() {
  static KeptDocuments instance;
  return instance;
}

// The document at `url`, fetched, and kept as its answer allows when it is a
// JSON object. An error status and a body that is not JSON pass as the HTTP
// client raises them.
boost::asio::awaitable<KeptDocument> fetch_document(std::string url) {
  http::Request request;
  request.url = url;
  const http::Response response = co_await http::send_async(std::move(request));
  response.raise_for_status();
  auto document = std::make_shared<const Json>(response.json());
  if (document->is_object()) kept_documents().keep(url, document, kept_for(response));
  co_return document;
}

// The fetch of a key set that one check makes for the others that wait on
// it. However the check ends, the waiters are answered: with what the fetch
// brought, with its failure, or, when the check is destroyed before the
// fetch ends, with a transport failure.
class KeySetFetchLead {
 public:
  KeySetFetchLead(std::string url, std::shared_ptr<KeySetFetch> fetch)
      : url_(std::move(url)), fetch_(std::move(fetch)) {}
  ~KeySetFetchLead() {
    if (settled_) return;
    settle({nullptr, std::make_exception_ptr(velmo::HttpTransportError(
                         "the fetch of the key set ended without an answer"))});
  }
  KeySetFetchLead(const KeySetFetchLead&) = delete;
  KeySetFetchLead& operator=(const KeySetFetchLead&) = delete;

  void settle(KeySetFetch::Outcome outcome) {
    if (settled_) return;
    settled_ = true;
    kept_documents().end_fetch(url_, fetch_);
    fetch_->settle(std::move(outcome));
  }

 private:
  std::string url_;
  std::shared_ptr<KeySetFetch> fetch_;
  bool settled_ = false;
};

// The key set at `url` for a token whose key `checked` lacks (see
// KeptDocuments::key_set_source).
boost::asio::awaitable<KeptDocument> key_set_for(std::string url, KeptDocument checked) {
  KeySetSource source = kept_documents().key_set_source(url, checked);
  if (source.key_set) co_return source.key_set;
  if (!source.leads) co_return co_await source.fetch->key_set();
  KeySetFetchLead lead(url, source.fetch);
  try {
    KeptDocument fetched = co_await fetch_document(url);
    lead.settle({fetched, nullptr});
    co_return fetched;
  } catch (...) {
    lead.settle({nullptr, std::current_exception()});
    throw;
  }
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
  KeptDocument document = kept_documents().find(url);
  if (!document) document = co_await fetch_document(url);
  metadata = *document;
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
  KeptDocument key_set = kept_documents().find(key_set_url);
  // A token signed with a key that the kept set lacks may follow a rotation
  // of the provider's keys: at a rotation, many logins meet the new key at
  // once, and they share one fetch of the key set.
  if (!key_set || !names_a_kept_key(id_token, *key_set))
    key_set = co_await key_set_for(key_set_url, std::move(key_set));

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
