// UTF-8 validity, white space, length in characters and the texts that a
// database column keeps whole. Thread-safe.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tavlen_velmo::codec {

// Well-formed UTF-8 after the Unicode standard's table 3-7: no overlong forms,
// no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_utf8(std::string_view text);

// `text` without the white space around it: the ASCII blanks and separators
// and the Unicode spaces (no-break, ideographic and the like), which pasted
// cells and settings typed on CJK keyboards carry.
std::string_view trim_white_space(std::string_view text);

// The number of characters (code points) of UTF-8 `text`: its bytes that
// start one.
std::size_t characters(std::string_view text);

// `text` cut to at most `limit` bytes and marked with "...", never inside a
// UTF-8 character; `text` itself when it is no longer.
std::string cut_marked(std::string text, std::size_t limit);

// Refuses a text that a column would not keep as it is: more than `limit`
// characters, or a NUL character (PostgreSQL keeps a text only up to it).
// Throws velmo::ValidationError (422) whose detail begins with `path`, as in
// "name: a NUL character cannot be stored". None passes.
void check_text(const std::optional<std::string>& text, const std::string& path,
                std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace tavlen_velmo::codec
