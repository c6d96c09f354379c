/*
 * Checks whether a stored JSON text is already exactly what a dump of its parse would print, and
 * writes the JSON of groups and records by appending text. DumpedForm is a recursive-descent scan
 * with one cursor, at_, that every method moves past what it accepts; the first byte a dump would
 * write differently makes it return false. write_object walks a model's fields() tuple, writing
 * plain members through the write_member overloads and handing the rest to a callback.
 * write_record and write_group use that callback to insert JSON texts that are already dumped.
 */
#include "tavlen_velmo/permissions/api/list_writer.hpp"

#include <charconv>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tavlen_velmo::permissions::api::list_writer {
namespace {

using models::record::DateTime;

// One pass over a JSON text that stops at the first thing a dump would
// write otherwise.
class DumpedForm {
 public:
  DumpedForm(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  // value(0) reads one value; at_ must then equal the size, so trailing bytes fail, e.g. "1 " or
  // "{}x".
  bool check() { return value(0) && at_ == text_.size(); }

 private:
  bool more() const { return at_ < text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }

  bool value(int depth) {
    if (!more()) return false;
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    // Each container needs depth + 1 below max_depth: with max_depth 3, "[[1]]" passes (1 < 3, 2 <
    // 3) but "[[[1]]]" fails on the third bracket (3 >= 3).
    if (depth + 1 >= max_depth_) return false;
    ++at_;
    // No white space is skipped anywhere, so "{}" passes but "{ }" fails at the check for a key's
    // quote.
    if (more() && peek() == '}') return ++at_, true;
    std::vector<std::string_view> keys;
    while (true) {
      const std::size_t start = at_;
      if (!more() || peek() != '"' || !string()) return false;
      // The key keeps its quotes and raw escapes; each character has only one accepted spelling,
      // so equal bytes mean equal keys.
      const std::string_view key = text_.substr(start, at_ - start);
      // Linear search per key, so an object with n keys costs about n²/2 comparisons.
      for (const auto& seen : keys) {
        if (seen == key) return false;  // a parse keeps one of them
      }
      keys.push_back(key);
      if (!more() || peek() != ':') return false;
      ++at_;
      if (!value(depth + 1)) return false;
      if (!more()) return false;
      if (peek() == '}') return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool array(int depth) {
    if (depth + 1 >= max_depth_) return false;
    ++at_;
    if (more() && peek() == ']') return ++at_, true;
    while (true) {
      if (!value(depth + 1) || !more()) return false;
      if (peek() == ']') return ++at_, true;
      if (peek() != ',') return false;
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the text's end, so a truncated "tru" compares unequal and fails.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Integers only: a fraction or an exponent is printed in a form of the
  // dump's own, and "-0" as "0".
  bool number() {
    const std::size_t start = at_;
    if (more() && peek() == '-') ++at_;
    const std::size_t digits = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    const std::size_t count = at_ - digits;
    // Every byte that starts no other value lands here and fails with zero digits. Eighteen digits
    // keep the value inside int64.
    if (count == 0 || count > 18) return false;
    // "0" passes; "01", "-0" and "-05" fail, because the first digit is '0' and either more digits
    // follow or a sign comes before it.
    if (text_[digits] == '0' && (count > 1 || digits != start)) return false;
    // Only the next byte is checked; any other stray byte is left for the caller to refuse.
    return !more() || (peek() != '.' && peek() != 'e' && peek() != 'E');
  }

  // Escapes as the dump writes them: \" \\ \b \f \n \r \t, and \u00xx in
  // lower case for the other control characters; everything else as UTF-8.
  bool string() {
    ++at_;
    while (more()) {
      const unsigned char c = peek();
      if (c == '"') return ++at_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        if (!utf8()) return false;
      } else {
        ++at_;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  bool escape() {
    if (at_ + 1 >= text_.size()) return false;
    const char kind = text_[at_ + 1];
    if (std::string_view("\"\\bfnrt").find(kind) != std::string_view::npos) {
      at_ += 2;
      return true;
    }
    if (kind != 'u' || text_.substr(at_ + 2, 2) != "00" || at_ + 6 > text_.size()) return false;
    const char high = text_[at_ + 4];
    const char low = text_[at_ + 5];
    const bool low_hex = (low >= '0' && low <= '9') || (low >= 'a' && low <= 'f');
    if ((high != '0' && high != '1') || !low_hex) return false;
    const int code = (high - '0') * 16 + (low <= '9' ? low - '0' : low - 'a' + 10);
    // These have short escapes of their own.
    if (code == 0x08 || code == 0x09 || code == 0x0a || code == 0x0c || code == 0x0d) return false;
    at_ += 6;
    return true;
  }

  // One well-formed UTF-8 sequence (no overlong form, no surrogate, at most
  // U+10FFFF), as a parse accepts it.
  bool utf8() {
    const unsigned char lead = peek();
    int length = 0;
    // These bounds apply to the second byte only. With E0 it must be at least A0 (no overlong
    // form), with ED at most 9F (no surrogate), with F0 at least 90, and with F4 at most 8F (at
    // most U+10FFFF).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (at_ + length > text_.size()) return false;
    for (int i = 1; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text_[at_ + i]);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return false;
    }
    at_ += length;
    return true;
  }

  std::string_view text_;
  int max_depth_;
  std::size_t at_ = 0;
};

void write_member(std::string& out, const std::optional<std::int64_t>& value) {
  if (!value) {
    out += "null";
    return;
  }
  // Twenty characters hold any int64 with its sign, so the 24-byte buffer is never too small.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, *value).ptr;
  out.append(digits, end);
}

void write_member(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    write_string(out, *value);
  } else {
    out += "null";
  }
}

void write_member(std::string& out, bool value) { out += value ? "true" : "false"; }

void write_member(std::string& out, const std::optional<DateTime>& value) {
  if (value) {
    write_string(out, models::record::to_iso(*value));
  } else {
    out += "null";
  }
}

// The member types that write_member() writes; JSON values, which would
// convert to any of them, and lists are not among them.
template <class T>
constexpr bool kPlainMember = std::is_same_v<T, std::optional<std::int64_t>> ||
                              std::is_same_v<T, std::optional<std::string>> ||
                              std::is_same_v<T, bool> || std::is_same_v<T, std::optional<DateTime>>;

// The members of `model` in the order of its fields(), as its to_json()
// writes them; `special(name)` writes those that are no plain value.
template <class Model, class Special>
void write_object(std::string& out, const Model& model, Special&& special) {
  out += '{';
  bool first = true;
  // `first` puts a comma before every member after the first. field.name is written without
  // escaping.
  const auto member = [&](const auto& field) {
    out += first ? "\"" : ",\"";
    first = false;
    out += field.name;
    out += "\":";
    const auto& value = model.*(field.member);
    // The check is made at compile time, once per field type.
    if constexpr (kPlainMember<std::remove_cvref_t<decltype(value)>>) {
      write_member(out, value);
    } else {
      special(field.name);
    }
  };
  // The comma fold calls member() on the fields from left to right, in tuple order.
  std::apply([&](const auto&... fields) { (member(fields), ...); }, Model::fields());
  out += '}';
}

}  // namespace

bool is_dumped_form(std::string_view text, int max_depth) {
  return DumpedForm(text, max_depth).check();
}

void write_string(std::string& out, std::string_view text) {
  bool plain = true;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Any byte that needs an escape, and any non-ASCII byte, sends the text to the library dump.
    if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (!plain) {
    // The library dump writes with no indent, keeps UTF-8 as it is and replaces broken sequences
    // with U+FFFD.
    out +=
        velmo::Json(std::string(text)).dump(-1, ' ', false, velmo::Json::error_handler_t::replace);
    return;
  }
  // Printable ASCII without a quote or backslash is written as it stands: abc becomes "abc".
  out += '"';
  out += text;
  out += '"';
}

void write_record(std::string& out, const models::rowguard::PermissionDTO& record,
                  std::string_view tree, std::string_view permission_list) {
  // Each member that is not plain and is not named "tree" receives the permission_list text.
  write_object(out, record,
               [&](std::string_view name) { out += name == "tree" ? tree : permission_list; });
}

void write_group(std::string& out, const models::guardset::RuleDTO& group, std::string_view records,
                 std::string_view users) {
  // Each member that is not plain and is not named "permissions" receives the users text.
  write_object(out, group,
               [&](std::string_view name) { out += name == "permissions" ? records : users; });
}

}  // namespace tavlen_velmo::permissions::api::list_writer
