// UTF-8 validity. Pure and thread-safe.
#pragma once

#include <string_view>

namespace tavlen_velmo::codec {

// Well-formed UTF-8 after the Unicode standard's table 3-7: no overlong forms,
// no surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_utf8(std::string_view text);

}  // namespace tavlen_velmo::codec
