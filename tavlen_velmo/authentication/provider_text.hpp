// What of an identity provider's answer may be passed on: a provider's text
// can be long, and one that quotes the request it got can hold the client's
// credentials, so it is masked and cut before it reaches the log or a user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavlen_velmo::authentication {

// The most of a provider's text that the log gets.
inline constexpr std::size_t kLoggedTextBytes = 512;

// The most of a provider's text that a user is shown.
inline constexpr std::size_t kShownTextBytes = 200;

// `text` as it may be logged: every occurrence of each non-empty text of
// `secrets` (as given and form-encoded) and every HTTP Basic credential
// ("Basic " and its token) masked, then cut to kLoggedTextBytes.
std::string for_log(std::string_view text, const std::vector<std::string>& secrets = {});

// `text` as a user may be shown it: control characters written as \xNN, cut
// to kShownTextBytes. Cuts fall between whole UTF-8 characters and are marked
// with "...".
std::string for_display(std::string_view text);

}  // namespace tavlen_velmo::authentication
