/*
 * Masks secrets and Basic credentials in provider text for the log, escapes control bytes for
 * display, then cuts both to their byte limits.
 */
#include "tavlen_velmo/authentication/provider_text.hpp"

#include <cctype>
#include <utility>

#include "tavlen_velmo/codec/utf8.hpp"
#include "tavlen_velmo/http/client.hpp"

namespace tavlen_velmo::authentication {
namespace {

constexpr std::string_view kMask = "******";

void mask_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  // The next search starts past the inserted mask, so a secret such as "*" that the mask contains
  // never loops forever.
  for (auto found = text.find(secret); found != std::string::npos;
       found = text.find(secret, found + kMask.size())) {
    text.replace(found, secret.size(), kMask);
  }
}

// The characters of a Basic credential's token (base64, and what a sloppy
// client might send in its place).
bool in_token(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=' ||
         c == '-' || c == '_' || c == '.' || c == '~' || c == '%';
}

void mask_basic_credentials(std::string& text) {
  constexpr std::string_view kScheme = "basic";
  // The strict < guarantees at least one byte after the scheme, and matching ignores case and word
  // boundaries.
  for (std::size_t at = 0; at + kScheme.size() < text.size(); ++at) {
    bool scheme = true;
    for (std::size_t i = 0; i < kScheme.size() && scheme; ++i) {
      scheme = std::tolower(static_cast<unsigned char>(text[at + i])) == kScheme[i];
    }
    if (!scheme) continue;
    std::size_t start = at + kScheme.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    // Without a blank after the scheme, as in "basically", nothing is masked.
    if (start == at + kScheme.size()) continue;
    std::size_t end = start;
    while (end < text.size() && in_token(text[end])) ++end;
    if (end == start) continue;
    text.replace(start, end - start, kMask);
    // The loop's ++at then lands just past the mask, so it is never rescanned.
    at = start + kMask.size() - 1;
  }
}

}  // namespace

std::string for_log(std::string_view text, const std::vector<std::string>& secrets) {
  std::string logged(text);
  for (const std::string& secret : secrets) {
    mask_all(logged, secret);
    mask_all(logged, http::quote_plus(secret));
  }
  mask_basic_credentials(logged);
  return codec::cut_marked(std::move(logged), kLoggedTextBytes);
}

std::string for_display(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  // One byte beyond the limit keeps input bounded yet still leaves an overlong text to be cut and
  // marked.
  for (const char c : text.substr(0, kShownTextBytes + 1)) {
    const auto byte = static_cast<unsigned char>(c);
    // Newline 0x0A becomes the four characters \x0A.
    if (byte < 0x20 || byte == 0x7F) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0x0F];
    } else {
      shown += c;
    }
  }
  return codec::cut_marked(std::move(shown), kShownTextBytes);
}

}  // namespace tavlen_velmo::authentication
