// The translator (Trans): localised texts by key, English and Chinese, chosen
// from a request's Accept-Language. Texts may hold named placeholders such as
// {msg}, filled from the arguments. Thread-safe; a Trans is a cheap value.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velmo::i18n {

enum class Language { kEnglish, kChinese };

class Trans {
 public:
  explicit Trans(Language language = Language::kChinese) : language_(language) {}

  // From an Accept-Language header value: the language of the best-ranked
  // range that names Chinese ("zh", "zh-CN", ...) or English ("en", "en-US",
  // ...), by q-value and then by place; Chinese when none does.
  static Trans for_accept_language(std::string_view header);

  // The text of `key` with its placeholders filled. An unknown key gives the
  // key itself; a placeholder without an argument stays as written.
  std::string operator()(
      std::string_view key,
      std::initializer_list<std::pair<std::string_view, std::string>> args = {}) const;

  Language language() const { return language_; }

 private:
  Language language_;
};

}  // namespace velmo::i18n
