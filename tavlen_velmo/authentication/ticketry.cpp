#include "tavlen_velmo/authentication/ticketry.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/http/forms.hpp"
#include "host/http_utils.hpp"
#include "host/log.hpp"
#include "tavlen_velmo/authentication/provider_text.hpp"
#include "tavlen_velmo/codec/utf8.hpp"
#include "tavlen_velmo/http/async_client.hpp"
#include "tavlen_velmo/linktrim.hpp"

namespace tavlen_velmo::authentication {

namespace {

constexpr const char* kLoggerName = "tavlen_velmo.authentication.ticketry";
constexpr std::string_view kCasNamespace = "http://www.yale.edu/tp/cas";

const std::string& text_argument(const velmo::Json& value, const char* name) {
  if (!value.is_string()) throw velmo::TypeError(std::string(name) + " must be a text");
  return value.get_ref<const std::string&>();
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The callback address with "state=cas" added when its query has no
// non-empty "state" (a "state" inside the fragment does not count).
std::string with_cas_state(const std::string& service_url) {
  const auto hash = service_url.find('#');
  const std::string base = service_url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? "" : service_url.substr(hash);
  const auto question = base.find('?');
  const std::string query = question == std::string::npos ? "" : base.substr(question + 1);
  for (const auto& [name, value] : velmo::http::forms::parse_urlencoded(query)) {
    if (name == "state" && !value.empty()) return without_trailing_slashes(service_url);
  }
  const char* separator = question == std::string::npos ? "?" : "&";
  return without_trailing_slashes(base + separator + "state=cas" + fragment);
}

std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view prefix_of(std::string_view qualified) {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? std::string_view{} : qualified.substr(0, colon);
}

// The namespace name that `prefix` ("" for the default namespace) stands for
// at `element`, from the xmlns declarations in scope; none when undeclared.
std::optional<std::string_view> declared_namespace(const pugi::xml_node& element,
                                                   std::string_view prefix) {
  const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (pugi::xml_node scope = element; scope; scope = scope.parent()) {
    if (const auto attribute = scope.attribute(declaration.c_str())) return attribute.value();
  }
  return std::nullopt;
}

// The namespace name of an element.
std::string_view namespace_of(const pugi::xml_node& element) {
  return declared_namespace(element, prefix_of(element.name())).value_or(std::string_view{});
}

bool is_cas(const pugi::xml_node& element, std::string_view name) {
  return element.type() == pugi::node_element && local_name(element.name()) == name &&
         namespace_of(element) == kCasNamespace;
}

// The character data before the first child element, or null when there is none.
velmo::Json text_of(const pugi::xml_node& element) {
  std::string text;
  bool found = false;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) break;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
      found = true;
    }
  }
  return found ? velmo::Json(std::move(text)) : velmo::Json();
}

// The first element below `root` (document order, `root` excluded) that is
// the CAS element `name`.
pugi::xml_node find_below(const pugi::xml_node& root, std::string_view name) {
  struct Finder : pugi::xml_tree_walker {
    std::string_view wanted;
    pugi::xml_node found;
    bool for_each(pugi::xml_node& node) override {
      if (!is_cas(node, wanted)) return true;
      found = node;
      return false;
    }
  } finder;
  finder.wanted = name;
  const_cast<pugi::xml_node&>(root).traverse(finder);
  return finder.found;
}

pugi::xml_node child_of(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (is_cas(child, name)) return child;
  }
  return {};
}

velmo::InvalidValueError malformed(const std::string& reason) {
  return velmo::InvalidValueError("malformed XML: " + reason);
}

void parse(pugi::xml_document& document, const std::string& xml, unsigned options) {
  const pugi::xml_parse_result parsed =
      document.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    throw malformed(std::string(parsed.description()) + " at offset " +
                    std::to_string(parsed.offset));
  }
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The characters a document may hold (XML 1.0, production Char).
bool is_xml_char(std::uint32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// The character a reference ("#65", "#x41") names, or none when the digits
// are not a number or name no character.
std::optional<std::uint32_t> referenced_char(std::string_view name) {
  const bool hex = name.size() > 1 && name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  std::uint32_t code = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      !std::isxdigit(static_cast<unsigned char>(digits.front()))) {
    return std::nullopt;
  }
  return code;
}

// Character data as written: every "&" opens a predefined entity or a
// reference to a character that XML allows. A document type is never
// accepted, so no other entity exists.
void check_references(std::string_view raw) {
  for (auto amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', amp + 1)) {
    const auto semicolon = raw.find(';', amp);
    if (semicolon == std::string_view::npos) throw malformed("undefined entity or bare \"&\"");
    const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") continue;
    if (!name.starts_with('#')) throw malformed("undefined entity or bare \"&\"");
    const auto code = referenced_char(name);
    if (!code || !is_xml_char(*code)) {
      throw malformed("character reference &" + std::string(name) + "; names no XML character");
    }
  }
}

void check_prefix_bound(const pugi::xml_node& element, std::string_view name) {
  const std::string_view prefix = prefix_of(name);
  if (prefix.empty() || prefix == "xml") return;
  const auto declared = declared_namespace(element, prefix);
  if (!declared || declared->empty())
    throw malformed("unbound prefix in <" + std::string(name) + ">");
}

// pugixml reads some texts that are not well-formed, namespace-aware XML;
// such an answer is refused like any other malformed one rather than read.
// `raw` is the answer parsed as a fragment, references left as written.
void check_well_formed(const pugi::xml_document& raw) {
  int elements = 0;
  for (const pugi::xml_node node : raw.children()) {
    if (node.type() == pugi::node_doctype) {
      throw velmo::InvalidValueError("XML with a document type declaration is refused");
    }
    if (node.type() == pugi::node_element) ++elements;
    if ((node.type() == pugi::node_pcdata && !is_blank(node.value())) ||
        node.type() == pugi::node_cdata) {
      throw malformed("text outside the document element");
    }
  }
  if (elements == 0) throw malformed("no element found");
  if (elements > 1) throw malformed("junk after the document element");

  struct Checker : pugi::xml_tree_walker {
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_pcdata) check_references(node.value());
      if (node.type() != pugi::node_element) return true;
      check_prefix_bound(node, node.name());
      for (const pugi::xml_attribute attribute : node.attributes()) {
        const std::string_view name = attribute.name();
        const std::string_view value = attribute.value();
        if (name != "xmlns" && prefix_of(name) != "xmlns") check_prefix_bound(node, name);
        if (value.find('<') != std::string_view::npos) {
          throw malformed("bad value of attribute " + std::string(name));
        }
        check_references(value);
        for (pugi::xml_attribute other = attribute.next_attribute(); other;
             other = other.next_attribute()) {
          if (name == other.name()) throw malformed("duplicate attribute " + std::string(name));
        }
      }
      return true;
    }
  } checker;
  pugi::xml_node root = raw.document_element();
  checker.for_each(root);
  root.traverse(checker);
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The encoding that the XML declaration names, or none without one.
std::optional<std::string_view> declared_encoding(std::string_view xml) {
  if (!xml.starts_with("<?xml")) return std::nullopt;
  const std::string_view declaration = xml.substr(0, xml.find("?>"));
  const auto at = declaration.find("encoding");
  if (at == std::string_view::npos) return std::nullopt;
  const auto quote = declaration.find_first_of("'\"", at);
  if (quote == std::string_view::npos) return std::nullopt;
  const auto end = declaration.find(declaration[quote], quote + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return declaration.substr(quote + 1, end - quote - 1);
}

// The answer as UTF-8 text, decoded by the encoding its declaration names.
// Only UTF-8 (and its subset US-ASCII) and ISO-8859-1 are read; an answer in
// any other encoding, or whose bytes do not fit the one it names, is refused
// as malformed rather than read as something it is not.
std::string utf8_answer(std::string_view xml) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const bool marked = xml.starts_with(kByteOrderMark);
  if (marked) xml.remove_prefix(kByteOrderMark.size());
  const auto encoding = declared_encoding(xml);
  const bool latin1 =
      encoding && (equals_nocase(*encoding, "ISO-8859-1") || equals_nocase(*encoding, "latin1"));
  if (latin1 && !marked) return velmo::http::forms::latin1_to_utf8(xml);
  if (encoding && !equals_nocase(*encoding, "UTF-8") && !equals_nocase(*encoding, "US-ASCII")) {
    throw malformed("unsupported encoding " + std::string(*encoding));
  }
  if (!codec::is_utf8(xml)) throw malformed("the answer is not UTF-8 text");
  return std::string(xml);
}

std::optional<velmo::Json> read_cas_answer(const std::string& answer) {
  const std::string xml_response = utf8_answer(answer);
  // Blank character data is kept (a user name may be blanks), and document
  // type declarations are read only to be refused: no entity of the answer's
  // own is ever defined, fetched or expanded.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
  {
    pugi::xml_document raw;
    parse(raw, xml_response, (options & ~pugi::parse_escapes) | pugi::parse_fragment);
    check_well_formed(raw);
  }
  pugi::xml_document document;
  parse(document, xml_response, options);
  const pugi::xml_node success = find_below(document.document_element(), "authenticationSuccess");
  if (!success) return std::nullopt;
  const pugi::xml_node user = child_of(success, "user");
  if (!user) return std::nullopt;

  velmo::Json record = {{"username", text_of(user)}};
  if (const pugi::xml_node attributes = child_of(success, "attributes")) {
    velmo::Json values = velmo::Json::object();
    for (const pugi::xml_node attribute : attributes.children()) {
      if (attribute.type() != pugi::node_element) continue;
      values[std::string(local_name(attribute.name()))] = text_of(attribute);
    }
    record["attributes"] = std::move(values);
  }
  return record;
}

// The answer as it is logged: the proxy-granting ticket IOU is a credential,
// so the text of every proxyGrantingTicket element (any prefix, wherever it
// stands) is masked. Works on the text as received, well-formed or not.
std::string masked_for_log(std::string_view answer) {
  constexpr std::string_view kElement = "proxyGrantingTicket";
  std::string logged;
  logged.reserve(answer.size());
  std::size_t copied = 0;
  for (auto open = answer.find('<'); open != std::string_view::npos;
       open = answer.find('<', open + 1)) {
    const auto name_end = answer.find_first_of(" \t\r\n/>", open + 1);
    if (name_end == std::string_view::npos) break;
    const std::string_view name = answer.substr(open + 1, name_end - open - 1);
    if (local_name(name) != kElement) continue;
    const auto tag_end = answer.find('>', name_end);
    if (tag_end == std::string_view::npos) break;
    if (answer[tag_end - 1] == '/') continue;
    const auto text_end = std::min(answer.find('<', tag_end), answer.size());
    if (text_end == tag_end + 1) continue;
    logged.append(answer.substr(copied, tag_end + 1 - copied));
    logged.append("******");
    copied = text_end;
    open = tag_end;
  }
  logged.append(answer.substr(copied));
  return logged;
}

}  // namespace

Ticketry::Ticketry(const velmo::Json& cas_server, const velmo::Json& service_url)
    : cas_server(without_trailing_slashes(text_argument(cas_server, "cas_server"))),
      service_url(with_cas_state(text_argument(service_url, "service_url"))) {
  // An address the URL parser cannot split would only fail later, at the
  // logout: refuse it now.
  linktrim::remove_url_params(text_argument(service_url, "service_url"));
}

boost::asio::awaitable<bool> Ticketry::validate_cas(const velmo::http::Request*) const {
  const auto [is_available, error_msg] = co_await velmo::verify_url_async(cas_server);
  if (!is_available) {
    throw velmo::InvalidValueError("CAS 服务器地址验证失败: " + error_msg.value_or("None"));
  }
  co_return true;
}

std::string Ticketry::get_login_url(const velmo::http::Request*) const {
  return cas_server + "/login?" + http::urlencode({{"service", service_url}});
}

std::string Ticketry::get_logout_url(const velmo::http::Request*,
                                     const std::optional<std::string>& redirect_url) const {
  const std::string& address = redirect_url && !redirect_url->empty() ? *redirect_url : service_url;
  return cas_server + "/logout?" +
         http::urlencode({{"service", linktrim::remove_url_params(address)}});
}

boost::asio::awaitable<std::optional<velmo::Json>> Ticketry::validate_ticket(
    const std::string& ticket, const velmo::http::Request*) const {
  // The query is written here, not by the HTTP client, so that it always
  // follows "/serviceValidate?" whatever `cas_server` holds.
  http::Request request;
  request.url = cas_server + "/serviceValidate?" +
                http::urlencode({{"ticket", ticket}, {"service", service_url}});
  try {
    const http::Response response = co_await http::send_async(std::move(request));
    velmo::get_logger(kLoggerName)->info("CAS验证响应: " + for_log(masked_for_log(response.body)));
    if (response.status != 200) co_return std::nullopt;
    co_return _parse_cas_response(response.body);
  } catch (const std::exception& e) {
    velmo::get_logger(kLoggerName)->error(std::string("CAS验证失败: ") + e.what());
    throw;
  }
}

std::optional<velmo::Json> Ticketry::_parse_cas_response(const std::string& xml_response) const {
  try {
    return read_cas_answer(xml_response);
  } catch (const std::exception& e) {
    velmo::get_logger(kLoggerName)->error(std::string("解析CAS响应错误: ") + e.what());
    throw;
  }
}

}  // namespace tavlen_velmo::authentication
