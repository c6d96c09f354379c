// The translator: language choice from Accept-Language, placeholders, and a
// text in both languages for every key the system shows.
#include "host/i18n/trans.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmo::i18n {
namespace {

TEST(Trans, ChoosesTheLanguageFromAcceptLanguage) {
  const struct {
    const char* header;
    Language expected;
  } cases[] = {
      {"", Language::kChinese},
      {"en", Language::kEnglish},
      {"en-US,en;q=0.9", Language::kEnglish},
      {"EN-gb", Language::kEnglish},
      {"zh-CN,zh;q=0.9,en;q=0.8", Language::kChinese},
      {"zh-Hans", Language::kChinese},
      {"fr-FR, en;q=0.5", Language::kEnglish},     // the first supported one counts
      {"fr-FR, de", Language::kChinese},           // nothing supported: the default
      {"zh;q=0.3, en;q=0.7", Language::kEnglish},  // ranked by q, not by place
      {"en;q=0.5, zh;q=0.5", Language::kEnglish},  // equal ranks: the first listed
      {"en;q=0, zh;q=0.1", Language::kChinese},    // q=0 means "not this one"
      {"en;q=0", Language::kChinese},
      {"en;q=abc, zh;q=0.2", Language::kChinese},  // an unreadable q ranks last
      {"eng, en-x", Language::kEnglish},           // "eng" is not English; "en-x" is
      {"zhx", Language::kChinese},
      {"*", Language::kChinese},
      {" en ; q=0.8 , zh ; q=0.9 ", Language::kChinese},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trans::for_accept_language(c.header).language(), c.expected) << c.header;
  }
}

TEST(Trans, FillsNamedPlaceholders) {
  const Trans en(Language::kEnglish);
  const Trans zh(Language::kChinese);
  EXPECT_EQ(en("i18n_login.user_disable", {{"msg", en("i18n_concat_admin")}}),
            "The account is disabled, please contact the administrator!");
  EXPECT_EQ(zh("i18n_login.no_associated_ws", {{"msg", zh("i18n_concat_admin")}}),
            "账号未关联任何工作空间，请联系管理员！");
  // A missing argument leaves the placeholder; an extra one is ignored.
  EXPECT_EQ(en("i18n_login.user_disable"), "The account is disabled, {msg}");
  EXPECT_EQ(en("i18n_ds_name_exist", {{"msg", "x"}}), "The name already exists");
  // An argument holding braces is not filled again.
  EXPECT_EQ(en("i18n_user.account_exists", {{"account", "{account}"}}),
            "The account {account} already exists");
}

TEST(Trans, AnUnknownKeyGivesTheKey) {
  EXPECT_EQ(Trans(Language::kEnglish)("i18n_no.such_key"), "i18n_no.such_key");
  EXPECT_EQ(Trans()("i18n_no.such_key", {{"msg", "x"}}), "i18n_no.such_key");
}

TEST(Trans, EveryKeyInUseHasBothTexts) {
  const char* keys[] = {
      "i18n_login.account_pwd_error",
      "i18n_login.no_associated_ws",
      "i18n_login.user_disable",
      "i18n_concat_admin",
      "i18n_user.account_required",
      "i18n_user.account_exists",
      "i18n_ds_name_exist",
      "i18n_hintbook.prompt_word_name",
      "i18n_hintbook.prompt_word_name_template",
      "i18n_hintbook.prompt_word_content",
      "i18n_hintbook.prompt_word_content_template",
      "i18n_hintbook.effective_data_sources",
      "i18n_hintbook.effective_data_sources_template",
      "i18n_hintbook.all_data_sources",
      "i18n_hintbook.all_data_sources_template",
      "i18n_hintbook.prompt_word_name_template_example1",
      "i18n_hintbook.prompt_word_content_template_example1",
      "i18n_hintbook.effective_data_sources_template_example1",
      "i18n_hintbook.prompt_word_name_template_example2",
      "i18n_hintbook.prompt_word_content_template_example2",
      "i18n_data_training.error_info",
      "i18n_excel_import.col_num_not_match",
  };
  for (const char* key : keys) {
    const std::string en = Trans(Language::kEnglish)(key);
    const std::string zh = Trans(Language::kChinese)(key);
    EXPECT_NE(en, key);
    EXPECT_NE(zh, key);
    EXPECT_NE(en, zh) << key;
  }
}

TEST(Trans, TheDefaultIsChinese) { EXPECT_EQ(Trans().language(), Language::kChinese); }

}  // namespace
}  // namespace velmo::i18n
