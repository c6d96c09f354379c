/*
 * Turns a byte source into a stream of start, end and text events for workbook XML. fill() reads
 * chunks into buffer_, detects the encoding from the first bytes, and routes UTF-16 through utf16_
 * so that buffer_ always holds UTF-8. next() scans buffer_ from pos_ and sets name_, attributes_
 * or text_. attribute() parses the saved attribute text only when asked. Consumed bytes are
 * dropped at the next fill(), so views into buffer_ last only within one call. Free helpers decode
 * entity references, encode code points as UTF-8 and translate the "_xHHHH_" cell escapes.
 */
#include "host/excel/xml_stream.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "host/excel/workbook.hpp"

namespace velmo::excel {
namespace {

// The number of bytes asked of the source on each read; fill() grows the input by this step.
constexpr std::size_t kChunk = 64 * 1024;
// No single tag or text run of a workbook part comes near this; a longer one
// is a broken or hostile file.
// A cell holds at most 32 767 characters, under 1 MiB even with every one
// escaped; the bound keeps a hostile file from making the reader buffer more.
constexpr std::size_t kMaxToken = 4 * 1024 * 1024;

// Every parse failure ends here, so callers see only WorkbookError.
[[noreturn]] void malformed(std::string_view what) {
  throw WorkbookError("The workbook holds malformed XML: " + std::string(what));
}

// Strips a namespace prefix, so "x:row" gives "row"; a name without a colon comes back whole.
std::string_view local(std::string_view qualified) {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::size_t kEscapeLength = 7;  // "_x0041_"

// The code unit of the escape at `at`, if one starts there.
std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t at) {
  // Needs all seven characters, with '_' at offsets 0 and 6 and 'x' at 1; "_x000D_" gives 0x0D.
  if (at + kEscapeLength > text.size() || text[at] != '_' || text[at + 1] != 'x' ||
      text[at + 6] != '_') {
    return std::nullopt;
  }
  std::uint32_t unit = 0;
  const char* digits = text.data() + at + 2;
  const auto [end, error] = std::from_chars(digits, digits + 4, unit, 16);
  // All four characters must be hex digits, so "_x00G1_" is not an escape.
  if (error != std::errc() || end != digits + 4) return std::nullopt;
  return unit;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Picks one to four bytes by range; U+00E9 gives 0xC3 0xA9 (0xC0|3, then 0x80|0x29).
void append_utf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

std::string decode_cell_escapes(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto unit = escape_at(text, at);
    // A non-escape is copied one character at a time. NUL or a lone low surrogate is copied whole
    // as seven characters, so its digits are not scanned again.
    if (!unit || *unit == 0 || is_low_surrogate(*unit)) {
      const std::size_t kept = unit ? kEscapeLength : 1;
      out.append(text, at, kept);
      at += kept;
      continue;
    }
    if (!is_high_surrogate(*unit)) {
      append_utf8(*unit, out);
      at += kEscapeLength;
      continue;
    }
    const auto low = escape_at(text, at + kEscapeLength);
    if (low && is_low_surrogate(*low)) {
      // A pair such as "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      append_utf8(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), out);
      at += 2 * kEscapeLength;
    } else {
      // A high surrogate not followed by an escaped low one stays as literal text.
      out.append(text, at, kEscapeLength);
      at += kEscapeLength;
    }
  }
  return out;
}

std::string protect_cell_escapes(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + kEscapeLength);
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Only the '_' that opens an escape is replaced: "_x0041_" becomes "_x005F_x0041_".
    // decode_cell_escapes turns that first escape back into '_' and copies "x0041_" as plain text.
    if (escape_at(text, at)) {
      out += "_x005F_";
    } else {
      out.push_back(text[at]);
    }
  }
  return out;
}

void append_decoded(std::string_view raw, std::string& out) {
  std::size_t at = 0;
  while (at < raw.size()) {
    // Text between references is copied unchanged; each reference must close with ';' within 12
    // characters. This bounds the scan and rejects a stray '&'.
    const auto amp = raw.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(at));
      return;
    }
    out.append(raw.substr(at, amp - at));
    const auto semi = raw.find(';', amp);
    if (semi == std::string_view::npos || semi - amp > 12) malformed("unterminated reference");
    const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
    if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "quot") {
      out.push_back('"');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // Rejects NUL, surrogates and values above U+10FFFF, so append_utf8 only ever gets a scalar
      // value.
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        malformed("invalid character reference");
      }
      append_utf8(code, out);
    } else {
      malformed("unknown entity");
    }
    at = semi + 1;
  }
}

XmlStream::XmlStream(Source source) : source_(std::move(source)) {}

// Drops the consumed prefix, then reads until buffer_ grows or the source ends. It returns true
// only if new UTF-8 text arrived. Offsets relative to pos_ stay valid across the call.
bool XmlStream::fill() {
  if (at_end_) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  // What is left after the erase is one unfinished token, so this caps how long a single tag or
  // text run may grow.
  if (buffer_.size() > kMaxToken) malformed("a tag or text run is too long");
  const std::size_t old_size = buffer_.size();
  for (;;) {
    // UTF-16 is read into utf16_ and converted from there.
    const bool utf16 = encoding_ == Encoding::kUtf16Le || encoding_ == Encoding::kUtf16Be;
    std::string& input = utf16 ? utf16_ : buffer_;
    const std::size_t before = input.size();
    input.resize(before + kChunk);
    const std::size_t got = source_(input.data() + before, kChunk);
    input.resize(before + got);
    if (got == 0) at_end_ = true;
    if (encoding_ == Encoding::kUnknown) detect_encoding();
    // Keeps reading until four bytes are in or the input has ended.
    if (encoding_ == Encoding::kUnknown) continue;  // too few bytes yet to tell
    if (encoding_ != Encoding::kUtf8) convert_utf16();
    // A UTF-16 read may add nothing to buffer_ (an odd byte, or a held high surrogate), so the
    // loop reads again rather than reporting the end.
    if (buffer_.size() > old_size || at_end_) return buffer_.size() > old_size;
  }
}

// Told by the first bytes, as XML tells it: UTF-16 starts with its byte-order
// mark; UTF-32 and UTF-16 without a mark put a NUL beside the first '<'.
// Anything else is read as UTF-8.
void XmlStream::detect_encoding() {
  // Runs only while nothing has been consumed, so buffer_ still starts at the first byte of the
  // part.
  if (buffer_.size() < 4 && !at_end_) return;
  const std::string_view head = std::string_view(buffer_).substr(0, 4);
  const bool utf32 = head.starts_with(std::string_view("\xFF\xFE\0\0", 4));
  if (!utf32 && (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF"))) {
    encoding_ = head[0] == '\xFF' ? Encoding::kUtf16Le : Encoding::kUtf16Be;
    // The byte-order mark is dropped; the remaining bytes become UTF-16 input for convert_utf16.
    utf16_ = buffer_.substr(2);
    buffer_.clear();
    return;
  }
  // A NUL among the first four bytes, as in "<\0?\0" from UTF-16 without a mark, is refused.
  if (utf32 || head.find('\0') != std::string_view::npos) {
    malformed("the part is encoded neither in UTF-8 nor in UTF-16");
  }
  encoding_ = Encoding::kUtf8;
}

// Converts whole code units only. A trailing odd byte stays in utf16_, and a high surrogate waits
// in high_surrogate_ for the next call.
void XmlStream::convert_utf16() {
  const bool little = encoding_ == Encoding::kUtf16Le;
  std::size_t at = 0;
  for (; at + 1 < utf16_.size(); at += 2) {
    const auto first = static_cast<unsigned char>(utf16_[at]);
    const auto second = static_cast<unsigned char>(utf16_[at + 1]);
    // Little-endian bytes 0x41 0x00 give 0x0041, big-endian 0x00 0x41 the same.
    const std::uint32_t unit = little ? first | (second << 8) : (first << 8) | second;
    if (high_surrogate_ != 0) {
      if (!is_low_surrogate(unit)) malformed("a UTF-16 surrogate without its pair");
      append_utf8(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00), buffer_);
      high_surrogate_ = 0;
    } else if (is_high_surrogate(unit)) {
      high_surrogate_ = unit;
    } else if (is_low_surrogate(unit)) {
      malformed("a UTF-16 surrogate without its pair");
    } else {
      append_utf8(unit, buffer_);
    }
  }
  utf16_.erase(0, at);
  // Only at the end of input is a leftover byte or half pair an error.
  if (at_end_ && (!utf16_.empty() || high_surrogate_ != 0)) {
    malformed("the part ends inside a UTF-16 character");
  }
}

// Finds `token` at or after `from` (relative to pos_), reading more input as
// needed; npos at the end of the input.
std::size_t XmlStream::find_in_buffer(std::string_view token, std::size_t from) {
  for (;;) {
    // The result is relative to pos_. After a fill the search restarts token.size() - 1 bytes
    // before the old end, so a token split across two reads is still found; with 10 bytes scanned
    // and "-->" it restarts at 8.
    const auto found = std::string_view(buffer_).substr(pos_).find(token, from);
    if (found != std::string_view::npos) return found;
    const std::size_t scanned = buffer_.size() - pos_;
    from = scanned >= token.size() ? scanned - token.size() + 1 : 0;
    if (!fill()) return std::string_view::npos;
  }
}

XmlStream::Event XmlStream::next() {
  if (pending_end_) {
    pending_end_ = false;
    return Event::kEnd;
  }
  for (;;) {
    if (pos_ >= buffer_.size() && !fill()) return Event::kEndOfDocument;
    if (buffer_[pos_] != '<') {
      // Text runs to the next '<', or to the end of input if none follows. Whitespace between tags
      // is reported as text too.
      const auto lt = find_in_buffer("<", 0);
      const std::size_t length = lt == std::string_view::npos ? buffer_.size() - pos_ : lt;
      text_.clear();
      append_decoded(std::string_view(buffer_).substr(pos_, length), text_);
      pos_ += length;
      return Event::kText;
    }
    // Enough bytes to tell the kind of markup apart.
    while (buffer_.size() - pos_ < 9 && fill()) {
    }
    // head is used only for the prefix tests, before find_in_buffer can refill and invalidate it.
    const std::string_view head = std::string_view(buffer_).substr(pos_);
    if (head.starts_with("<!--")) {
      // Searching from 4 keeps "<!-->" from closing on its own opening dashes.
      const auto end = find_in_buffer("-->", 4);
      if (end == std::string_view::npos) malformed("unterminated comment");
      pos_ += end + 3;
      continue;
    }
    if (head.starts_with("<![CDATA[")) {
      const auto end = find_in_buffer("]]>", 9);
      if (end == std::string_view::npos) malformed("unterminated CDATA section");
      // CDATA content is taken as it stands, with no entity decoding.
      text_.assign(buffer_, pos_ + 9, end - 9);
      pos_ += end + 3;
      return Event::kText;
    }
    if (head.starts_with("<?")) {
      const auto end = find_in_buffer("?>", 2);
      if (end == std::string_view::npos) malformed("unterminated processing instruction");
      pos_ += end + 2;
      continue;
    }
    // Any other "<!" markup is a document type declaration.
    if (head.starts_with("<!")) malformed("document type declarations are not accepted");

    // A tag: its end is the first '>' outside a quoted attribute value.
    std::size_t at = 1;
    // Holds the open quote character, so a '>' inside an attribute value does not end the tag.
    char quote = 0;
    for (;;) {
      // Indexes from pos_ rather than a pointer, because fill() can move buffer_.
      if (pos_ + at >= buffer_.size() && !fill()) malformed("unterminated tag");
      const char c = buffer_[pos_ + at];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
      ++at;
    }
    std::string_view tag = std::string_view(buffer_).substr(pos_ + 1, at - 1);
    pos_ += at + 1;
    if (tag.starts_with('/')) {
      tag.remove_prefix(1);
      while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
      name_.assign(local(tag));
      return Event::kEnd;
    }
    // "<c/>" gives kStart for "c"; pending_end_ makes the next call give kEnd, with name_ still
    // "c".
    const bool self_closing = tag.ends_with('/');
    if (self_closing) tag.remove_suffix(1);
    std::size_t name_end = 0;
    while (name_end < tag.size() && !is_space(tag[name_end])) ++name_end;
    if (name_end == 0) malformed("element without a name");
    name_.assign(local(tag.substr(0, name_end)));
    // Copied because buffer_ is erased on the next fill; the text is parsed only in attribute().
    attributes_.assign(tag.substr(name_end));
    pending_end_ = self_closing;
    return Event::kStart;
  }
}

// Walks key="value" pairs in order and returns the first whose local name matches, so "r:id" and
// "id" both answer "id".
std::optional<std::string> XmlStream::attribute(std::string_view local_name) const {
  const std::string_view text = attributes_;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    const auto eq = text.find('=', at);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = text.substr(at, eq - at);
    while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
    std::size_t open = eq + 1;
    while (open < text.size() && is_space(text[open])) ++open;
    if (open >= text.size() || (text[open] != '"' && text[open] != '\'')) {
      malformed("attribute value without quotes");
    }
    const auto close = text.find(text[open], open + 1);
    if (close == std::string_view::npos) malformed("unterminated attribute value");
    if (local(key) == local_name) {
      // A line break, tab or carriage return written as itself is a space in
      // an attribute's value, a line break of two characters one space;
      // written as a character reference it stays what it is.
      std::string raw(text.substr(open + 1, close - open - 1));
      std::size_t kept = 0;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // The carriage return of a CRLF pair is skipped, so "a\r\nb" gives "a b".
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        raw[kept++] = is_space(raw[i]) ? ' ' : raw[i];
      }
      raw.resize(kept);
      std::string value;
      // Normalising before decoding lets "&#10;" survive as a line break.
      append_decoded(raw, value);
      return value;
    }
    // Continues after the closing quote with the next pair.
    at = close + 1;
  }
  return std::nullopt;
}

}  // namespace velmo::excel
