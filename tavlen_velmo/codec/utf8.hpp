// UTF-8 validity and white space. Pure and thread-safe.
#pragma once

#include <string_view>

namespace tavlen_velmo::codec {

// Well-formed UTF-8 after the Unicode standard's table 3-7: no overlong forms,
// no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_utf8(std::string_view text);

// `text` without the white space around it: the ASCII blanks and separators
// and the Unicode spaces (no-break, ideographic and the like), which pasted
// cells and settings typed on CJK keyboards carry.
std::string_view trim_white_space(std::string_view text);

}  // namespace tavlen_velmo::codec
