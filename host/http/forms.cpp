/*
 * Parses request form bodies: URL-encoded pairs and multipart/form-data, along with the
 * header-value parameters and percent decoding they share. parse_multipart() walks the boundary
 * delimiters. It reads each part's headers through parse_part_headers(), read_part() and
 * parse_header_value(), checks the field and file limits before searching for the part's content,
 * and at the end moves the largest file's bytes out of the body instead of copying them. A
 * malformed body raises ValidationError, and going over a limit raises HttpError 413.
 */
#include "host/http/forms.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/http/ascii.hpp"

namespace velmo::http::forms {
namespace {

constexpr std::string_view kBlanks = " \t";

// Gives the value 0 to 15 of one hex digit in either case, or -1 for any other character, so
// callers test for >= 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips only spaces and tabs, so "  a b\t" gives "a b". An empty or all-blank text gives an empty
// view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

[[noreturn]] void malformed(std::string_view reason) {
  // Appended in steps: GCC 12 at -O3 warns falsely on "literal" + string.
  std::string message = "Malformed multipart body: ";
  message.append(reason);
  throw ValidationError(message);
}

// Throws an HttpError with status 413: a limit of 3 and kind "files" give "The form has more than
// 3 files".
[[noreturn]] void too_many(std::string_view kind, std::size_t limit) {
  std::string message = "The form has more than ";
  message.append(std::to_string(limit)).append(" ").append(kind);
  throw HttpError(413, message);
}

// Pairs of at most `max_pairs`; the next one is refused before it is decoded.
std::vector<std::pair<std::string, std::string>> split_urlencoded(std::string_view text,
                                                                  std::size_t max_pairs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Empty pieces, from "&&" or a trailing '&', are skipped and not counted. For example
  // "a=1&&b&c=%41+x" gives ("a","1"), ("b",""), ("c","A x").
  while (!text.empty()) {
    const auto end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (piece.empty()) continue;
    // Checked before decoding, so the piece after max_pairs throws without its bytes being
    // decoded.
    if (pairs.size() == max_pairs) too_many("fields", max_pairs);
    // Only the first '=' splits the piece: "k=a=b" gives ("k","a=b").
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(percent_decode(piece, true), std::string());
    } else {
      pairs.emplace_back(percent_decode(piece.substr(0, equals), true),
                         percent_decode(piece.substr(equals + 1), true));
    }
  }
  return pairs;
}

// Unlike the lenient decoder, an extended parameter value is rejected as a
// whole when an escape is broken: a half-decoded file name is worse than none.
std::optional<std::string> strict_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Needs two characters after the '%'. For "%4" at the end, i + 2 equals the size and the whole
    // value is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // The byte is high * 16 + low, so "%E9" gives 14 * 16 + 9 = 233.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// An RFC 8187 extended value: charset'language'percent-encoded-bytes.
std::optional<std::string> decode_extended_value(std::string_view text) {
  // The language between the two quotes is not used. Only the charset and the bytes after the
  // second quote matter.
  const auto first_quote = text.find('\'');
  if (first_quote == std::string_view::npos) return std::nullopt;
  const auto second_quote = text.find('\'', first_quote + 1);
  if (second_quote == std::string_view::npos) return std::nullopt;
  const std::string charset = ascii_lower(text.substr(0, first_quote));
  auto bytes = strict_percent_decode(text.substr(second_quote + 1));
  if (!bytes) return std::nullopt;
  // UTF-8 bytes are returned as decoded, without validation. Any charset other than utf-8 or
  // iso-8859-1 refuses the value.
  if (charset == "utf-8") return bytes;
  if (charset != "iso-8859-1") return std::nullopt;
  return latin1_to_utf8(*bytes);
}

struct PartHeaders {
  std::optional<std::string> disposition;
  std::optional<std::string> content_type;
};

PartHeaders parse_part_headers(std::string_view block) {
  PartHeaders headers;
  // Points at the stored header that a following folded line may extend. It is null after a header
  // that is ignored or repeated, so the continuations of those headers are dropped.
  std::optional<std::string>* last = nullptr;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    const std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      // A folded continuation of the previous header line.
      if (last != nullptr && *last) (**last).append(" ").append(trim(line));
      continue;
    }
    const auto colon = line.find(':');
    // A line with no colon, or with only blanks before the colon, refuses the whole body.
    if (colon == std::string_view::npos || trim(line.substr(0, colon)).empty()) {
      malformed("a part header line has no name");
    }
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    std::optional<std::string>* target = nullptr;
    if (iequals(name, "content-disposition")) {
      target = &headers.disposition;
    } else if (iequals(name, "content-type")) {
      target = &headers.content_type;
    }
    // Of a repeated header the first one counts; other headers are not needed.
    last = target != nullptr && !*target ? target : nullptr;
    if (last != nullptr) last->emplace(value);
  }
  return headers;
}

// What the headers of a multipart part say: its name, and its file name for a file.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
};

// An empty header block, from a part with no headers, always fails here because it has no
// Content-Disposition.
Part read_part(std::string_view header_block) {
  const PartHeaders headers = parse_part_headers(header_block);
  if (!headers.disposition) malformed("a part has no Content-Disposition header");
  HeaderValue disposition;
  try {
    disposition = parse_header_value(*headers.disposition);
  } catch (const ValidationError&) {
    malformed("a part has a malformed Content-Disposition header");
  }
  // parse_header_value() lower-cases the value, so "Form-Data" also passes.
  if (disposition.value != "form-data") malformed("a part is not form-data");
  auto name = disposition.param("name");
  if (!name) malformed("a part has no name");

  std::optional<std::string> filename;
  // filename* wins over filename when both are present. Parameter names are stored in lower case,
  // so "FILENAME*" matches. A filename* that fails to decode refuses the body instead of falling
  // back to filename.
  if (auto extended = disposition.param("filename*")) {
    filename = decode_extended_value(*extended);
    if (!filename) malformed("a part has an undecodable filename*");
  } else {
    filename = disposition.param("filename");
  }
  // The content type is empty when the part has no Content-Type header.
  return Part{std::move(*name), std::move(filename), headers.content_type.value_or("")};
}

}  // namespace

// Bytes below 0x80 stay as they are; each other byte becomes two UTF-8 bytes: 0xE9 gives 0xC0|3 =
// 0xC3 and 0x80|0x29 = 0xA9. Twice the input size is the most the output can grow to.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string utf8;
  utf8.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return utf8;
}

// An escape not followed by two hex digits is kept literally, so "%zz" stays "%zz". '+' becomes a
// space only when plus_as_space is set.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The pair count is bounded only by the largest size_t, so in effect only the text's length limits
// it.
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view text) {
  return split_urlencoded(text, std::numeric_limits<std::size_t>::max());
}

std::vector<std::pair<std::string, std::string>> parse_urlencoded_form(std::string_view body) {
  return split_urlencoded(body, kMaxFormFields);
}

// Compares exactly against names already lower-cased, so the caller must pass a lower-case name.
// Of repeated parameters, the first one wins.
std::optional<std::string> HeaderValue::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// `Form-Data; name="a\"b"; filename=c.txt` gives the value "form-data" and the parameters ("name",
// `a"b`) and ("filename", "c.txt").
HeaderValue parse_header_value(std::string_view text) {
  HeaderValue result;
  const auto semicolon = text.find(';');
  result.value = ascii_lower(trim(text.substr(0, semicolon)));
  std::size_t pos = semicolon;
  while (pos != std::string_view::npos && pos < text.size()) {
    ++pos;  // past the ';'
    const auto name_end = text.find_first_of("=;", pos);
    const std::string name = ascii_lower(trim(text.substr(pos, name_end - pos)));
    // A parameter with no '=' is kept with an empty value. Empty names, as in ";;", are dropped.
    if (name_end == std::string_view::npos || text[name_end] == ';') {
      if (!name.empty()) result.params.emplace_back(name, std::string());
      pos = name_end;
      continue;
    }
    if (name.empty()) throw ValidationError("Malformed header parameter: no name before '='");
    pos = text.find_first_not_of(kBlanks, name_end + 1);
    std::string value;
    if (pos != std::string_view::npos && text[pos] == '"') {
      // Only \" and \\ are taken as escapes: browsers and curl send file names
      // with bare backslashes (Windows paths) and mean them literally.
      bool closed = false;
      for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
          value.push_back(text[++pos]);
        } else if (c == '"') {
          closed = true;
          ++pos;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) throw ValidationError("Malformed header parameter: unterminated quoted string");
      // Anything between the closing quote and the next ';' is skipped.
      pos = text.find(';', pos);
    } else if (pos != std::string_view::npos) {
      const auto value_end = text.find(';', pos);
      value = std::string(trim(text.substr(pos, value_end - pos)));
      pos = value_end;
    }
    result.params.emplace_back(name, std::move(value));
  }
  return result;
}

// Moves from body_text when the form holds any file, so the caller must not use it afterwards.
// Every view into the body stays valid until that final move.
Form parse_multipart(std::string& body_text, std::string_view boundary) {
  const std::string_view body(body_text);
  // The separator is "\r\n--" plus the boundary. The first delimiter omits the line break because
  // it may open the body.
  std::string separator = "\r\n--";
  separator.append(boundary);
  const std::string_view first_delimiter = std::string_view(separator).substr(2);

  std::size_t pos;
  if (body.starts_with(first_delimiter)) {
    pos = first_delimiter.size();
  } else {
    const auto found = body.find(separator);  // after a preamble
    if (found == std::string_view::npos) malformed("no boundary line");
    pos = found + separator.size();
  }

  // Built once and reused to find the end of every part.
  const std::boyer_moore_horspool_searcher searcher(separator.begin(), separator.end());
  // The form is built as the parts come, so that the limits refuse a part
  // before anything of it is held. The largest file so far keeps its bytes in
  // the body: at the end it takes the body's storage over instead of a copy,
  // so that an upload is held once, not twice. One that a larger file passes
  // is copied then.
  Form form;
  std::optional<std::size_t> largest;  // of form.files
  std::string_view largest_content;
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) break;  // the closing delimiter; the epilogue is ignored
    // Blanks may follow a delimiter before its line break. Anything else there refuses the body.
    const auto line_end = rest.find_first_not_of(kBlanks);
    if (line_end == std::string_view::npos || !rest.substr(line_end).starts_with("\r\n")) {
      malformed("a boundary line is not followed by a line break");
    }
    pos += line_end + 2;
    rest = body.substr(pos);

    std::string_view header_block;
    std::size_t content_start;
    // A part with no headers starts its content at once, and read_part() then refuses it.
    if (rest.starts_with("\r\n")) {
      content_start = pos + 2;
    } else {
      const auto header_end = rest.find("\r\n\r\n");
      if (header_end == std::string_view::npos) malformed("part headers are not terminated");
      header_block = rest.substr(0, header_end);
      content_start = pos + header_end + 4;
    }
    Part part = read_part(header_block);
    // Limits are checked before the content is searched for, so a refused part costs no scan of
    // its bytes.
    if (!part.filename && form.fields.size() == kMaxFormFields) {
      too_many("fields", kMaxFormFields);
    }
    if (part.filename && form.files.size() == kMaxFormFiles) too_many("files", kMaxFormFiles);

    const auto content_begin = body.begin() + static_cast<std::ptrdiff_t>(content_start);
    const auto next = std::search(content_begin, body.end(), searcher);
    if (next == body.end()) malformed("the body ends before its closing boundary");
    const std::string_view content =
        body.substr(content_start, static_cast<std::size_t>(next - content_begin));
    // Leaves pos just past the separator, at either "--" for the close or the next part's line
    // break.
    pos = static_cast<std::size_t>(next - body.begin()) + separator.size();

    if (!part.filename) {
      form.fields.emplace_back(std::move(part.name), std::string(content));
      continue;
    }
    std::string copy;
    // A later file of equal size is copied, so on a tie the earlier file stays the largest.
    if (largest && content.size() <= largest_content.size()) {
      copy = content;
    } else {
      // The file that is passed is copied out of the body now, while the body still holds its
      // bytes.
      if (largest) form.files[*largest].second.content = largest_content;
      largest = form.files.size();
      largest_content = content;
    }
    form.files.emplace_back(
        std::move(part.name),
        UploadFile{std::move(*part.filename), std::move(part.content_type), std::move(copy)});
  }

  // If the largest file starts at byte 100 and is 50 bytes long, resize(150) drops what follows it
  // and erase(0, 100) leaves its 50 bytes in the body's buffer. start is computed before the move
  // because it relies on the body's data pointer.
  if (largest) {
    const auto start = static_cast<std::size_t>(largest_content.data() - body.data());
    const std::size_t size = largest_content.size();
    std::string& content = form.files[*largest].second.content;
    content = std::move(body_text);
    content.resize(start + size);
    content.erase(0, start);
  }
  return form;
}

}  // namespace velmo::http::forms
