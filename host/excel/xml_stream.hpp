// A pull parser for the XML parts of a workbook, reading them piece by piece
// so that a large sheet never has to sit in memory as a whole document.
//
// It knows what workbook parts use: elements, attributes, text, the five
// named entities and character references, CDATA, comments and processing
// instructions. Names are given without their namespace prefix. A document
// type declaration is refused (WorkbookError): workbooks have none, and
// entity definitions are how XML bombs are built. A document in UTF-16 (with
// its byte-order mark) is read as well as one in UTF-8; one in UTF-32 is
// refused, and every other is read as UTF-8. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::excel {

class XmlStream {
 public:
  // `read` fills up to `size` bytes of the buffer it is given and returns how
  // many it wrote; 0 means the end of the document.
  using Source = std::function<std::size_t(char* buffer, std::size_t size)>;

  enum class Event { kStart, kEnd, kText, kEndOfDocument };

  explicit XmlStream(Source source);

  // The next event. A self-closing element gives kStart and then kEnd. Throws
  // WorkbookError for malformed XML.
  Event next();

  // The local name of the element of the last kStart or kEnd; valid until the
  // next call of next().
  std::string_view name() const { return name_; }
  // An attribute of the last kStart by its local name, entities decoded and
  // white space normalised as XML does for attribute values.
  std::optional<std::string> attribute(std::string_view local_name) const;
  // The decoded text of the last kText.
  const std::string& text() const { return text_; }

 private:
  enum class Encoding { kUnknown, kUtf8, kUtf16Le, kUtf16Be };

  bool fill();  // reads more input; false at the end
  void detect_encoding();
  void convert_utf16();  // appends what utf16_ holds of whole characters to buffer_
  std::size_t find_in_buffer(std::string_view token, std::size_t from);

  Source source_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool at_end_ = false;
  Encoding encoding_ = Encoding::kUnknown;
  std::string utf16_;                 // UTF-16 input not yet converted
  std::uint32_t high_surrogate_ = 0;  // the first half of a pair, converted next
  bool pending_end_ = false;          // a self-closing element still owes its kEnd
  std::string name_;
  std::string attributes_;  // the raw attribute text of the last start tag
  std::string text_;
};

// Appends `raw` with its entity and character references decoded. Throws
// WorkbookError for an unknown or malformed reference.
void append_decoded(std::string_view raw, std::string& out);

// Appends the UTF-8 form of `code`, a Unicode scalar value (no surrogate,
// at most U+10FFFF).
void append_utf8(std::uint32_t code, std::string& out);

// Cell texts carry the characters that XML cannot hold (control characters,
// a carriage return) as "_xHHHH_", the UTF-16 code unit in hexadecimal; a
// literal text of that form has its "_" written as "_x005F_".

// `text` with its escapes replaced by the characters they stand for. An
// escape of NUL or of half a surrogate pair stands for no character and is
// left as it is.
std::string decode_cell_escapes(std::string text);

// `text` with every "_" that would start an escape written as "_x005F_", so
// that it reads back as it is.
std::string protect_cell_escapes(std::string text);

}  // namespace velmo::excel
