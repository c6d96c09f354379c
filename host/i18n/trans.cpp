/*
 * Chooses the language of user-facing texts from an Accept-Language header and renders keyed texts
 * in it. for_accept_language splits the header at commas, trims and lowercases each tag, maps zh
 * and en tags to a language, and keeps the one with the highest q-value. It falls back to Chinese
 * when no range qualifies. operator() then looks the key up in the fixed table, takes that
 * language's text, and replaces each {name} placeholder with the argument of the same name. The
 * table is built once, on first use, and is only read afterwards.
 */
#include "host/i18n/trans.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmo::i18n {
namespace {

// One entry per key: the English and the Chinese text, both with the same {name} placeholders.
struct Texts {
  std::string_view english;
  std::string_view chinese;
};

// Every key that the host and the pack show to users.
const std::unordered_map<std::string_view, Texts>& texts() {
  static const std::unordered_map<std::string_view, Texts> table{
      // Logins.
      {"i18n_login.account_pwd_error", {"Incorrect account or password", "账号或密码错误"}},
      {"i18n_login.no_associated_ws",
       {"The account is not associated with any workspace, {msg}",
        "账号未关联任何工作空间，{msg}"}},
      {"i18n_login.user_disable", {"The account is disabled, {msg}", "账号已被禁用，{msg}"}},
      {"i18n_concat_admin", {"please contact the administrator!", "请联系管理员！"}},
      {"i18n_permission.admin_required",
       {"Only administrators may do this", "仅管理员可执行此操作"}},
      // The host's user store.
      {"i18n_user.account_required", {"The account must not be empty", "账号不能为空"}},
      {"i18n_user.account_exists",
       {"The account {account} already exists", "账号 {account} 已存在"}},
      // Single sign-on.
      {"i18n_sso.unknown_origin",
       {"Unknown identity provider {origin}", "未知的身份提供方 {origin}"}},
      {"i18n_sso.not_configured",
       {"The identity provider {name} is not configured", "身份提供方 {name} 尚未配置"}},
      {"i18n_sso.disabled",
       {"The identity provider {name} is disabled", "身份提供方 {name} 已停用"}},
      {"i18n_sso.invalid_config",
       {"The settings of the identity provider are not valid: {reason}",
        "身份提供方的配置无效：{reason}"}},
      {"i18n_sso.state_invalid",
       {"The login request is unknown or has expired, please log in again",
        "登录请求无效或已过期，请重新登录"}},
      {"i18n_sso.login_failed",
       {"The identity provider did not confirm the login", "身份提供方未确认此次登录"}},
      {"i18n_sso.no_account",
       {"The identity provider's record holds no account under the configured mapping",
        "按当前映射，身份提供方的用户信息中没有账号"}},
      {"i18n_sso.account_inexact",
       {"The identity provider's account is a number too long to be read exactly; map the "
        "account to a text",
        "身份提供方的账号是一个过长的数字，无法准确读取；请将账号映射到文本属性"}},
      {"i18n_sso.provider_error",
       {"The identity provider could not be reached or gave an unusable answer",
        "无法连接身份提供方，或其应答无法使用"}},
      {"i18n_sso.provider_refused",
       {"The identity provider refused the login: {error} ({description})",
        "身份提供方拒绝了此次登录：{error}（{description}）"}},
      {"i18n_sso.provider_refused_plain",
       {"The identity provider refused the login: {error}", "身份提供方拒绝了此次登录：{error}"}},
      {"i18n_sso.provider_busy",
       {"The identity provider is answering too many requests already, please try again later",
        "身份提供方的待处理请求过多，请稍后再试"}},
      {"i18n_sso.host_stopping",
       {"The server is stopping and ended the exchange with the identity provider, please log "
        "in again in a moment",
        "服务正在停止，已中断与身份提供方的交互，请稍后重新登录"}},
      // Rule groups.
      {"i18n_ds_name_exist", {"The name already exists", "名称已存在"}},
      // Prompt workbooks.
      {"i18n_hintbook.prompt_word_name", {"Prompt Name", "提示词名称"}},
      {"i18n_hintbook.prompt_word_name_template", {"Prompt Name (required)", "提示词名称（必填）"}},
      {"i18n_hintbook.prompt_word_content", {"Prompt Content", "提示词内容"}},
      {"i18n_hintbook.prompt_word_content_template",
       {"Prompt Content (required)", "提示词内容（必填）"}},
      {"i18n_hintbook.effective_data_sources", {"Effective Datasources", "生效数据源"}},
      {"i18n_hintbook.effective_data_sources_template",
       {"Effective Datasources (names separated by commas)", "生效数据源（多个名称以逗号分隔）"}},
      {"i18n_hintbook.all_data_sources", {"All Datasources", "所有数据源"}},
      {"i18n_hintbook.all_data_sources_template",
       {"All Datasources (Y: all datasources, N: only the datasources listed)",
        "所有数据源（Y：全部数据源，N：仅限所列数据源）"}},
      {"i18n_hintbook.prompt_word_name_template_example1",
       {"Sales analysis conventions", "销售分析约定"}},
      {"i18n_hintbook.prompt_word_content_template_example1",
       {"Amounts are in thousands of euros; a quarter starts in January, April, July or October.",
        "金额单位为千元；季度从一月、四月、七月或十月开始。"}},
      {"i18n_hintbook.effective_data_sources_template_example1",
       {"Sales, Finance", "销售库, 财务库"}},
      {"i18n_hintbook.prompt_word_name_template_example2", {"Answer style", "回答风格"}},
      {"i18n_hintbook.prompt_word_content_template_example2",
       {"Keep answers short and give the SQL that produced them.",
        "回答保持简洁，并给出生成结果的 SQL。"}},
      {"i18n_data_training.error_info", {"Error", "错误信息"}},
      {"i18n_excel_import.col_num_not_match",
       {"The number of columns in the workbook does not match the template",
        "Excel 列数与模板不一致"}},
      // Prompt storage and workbook transfers.
      {"i18n_hintbook.name_required", {"The prompt name must not be empty", "提示词名称不能为空"}},
      {"i18n_hintbook.prompt_required",
       {"The prompt content must not be empty", "提示词内容不能为空"}},
      {"i18n_hintbook.type_required", {"The prompt type must be given", "提示词类型不能为空"}},
      {"i18n_hintbook.name_too_long",
       {"The prompt name must not be longer than 255 characters", "提示词名称不能超过 255 个字符"}},
      {"i18n_hintbook.prompt_too_long",
       {"The prompt content must not be longer than 32767 characters, what an Excel cell holds",
        "提示词内容不能超过 32767 个字符（Excel 单元格的上限）"}},
      {"i18n_hintbook.name_exists",
       {"A prompt named {name} already exists", "提示词名称 {name} 已存在"}},
      {"i18n_hintbook.not_found", {"The prompt does not exist", "提示词不存在"}},
      {"i18n_hintbook.datasource_name_empty",
       {"A datasource name must not be empty", "数据源名称不能为空"}},
      {"i18n_hintbook.datasource_not_found",
       {"Datasource not found: {names}", "数据源不存在：{names}"}},
      {"i18n_excel_import.unreadable",
       {"The file cannot be read as a workbook: {msg}", "无法读取该 Excel 文件：{msg}"}},
      {"i18n_excel_import.busy",
       {"Too many imports are running, please try again later", "导入任务过多，请稍后再试"}},
      {"i18n_excel_export.cell_too_long",
       {"A text is longer than the 32767 characters an Excel cell can hold",
        "文本超过 Excel 单元格可容纳的 32767 个字符"}},
  };
  return table;
}

// Each byte goes through unsigned char before std::tolower, because a negative char value is
// undefined behaviour for it. Only ASCII letters change in the default locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Strips only spaces and tabs, the whitespace allowed around header list items and parameters.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "zh", "zh-CN", "zh-Hans" ... but not "zhx".
bool is_language(std::string_view tag, std::string_view primary) {
  // The primary tag must end the tag or be followed by '-' or '_'. So "zh_cn" matches "zh", while
  // "zhx" and "z" do not (substr just shortens a tag that is too short).
  return tag.substr(0, primary.size()) == primary &&
         (tag.size() == primary.size() || tag[primary.size()] == '-' || tag[primary.size()] == '_');
}

// The q-value of one range's parameters; 1 when absent, 0 when unreadable.
double quality(std::string_view params) {
  // Parameters that are not q are skipped, and the first q parameter decides the value. For
  // example, "level=1; q=0.5" gives 0.5.
  while (!params.empty()) {
    const auto semicolon = params.find(';');
    const std::string_view param = trim(params.substr(0, semicolon));
    params =
        semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
    // Both "q=" and "Q=" are accepted. A bare "q=" reaches from_chars with an empty number, which
    // fails and so yields 0.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view number = param.substr(2);
    double q = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), q);
    // The whole number must parse and lie within 0 to 1. "q=0.7x" and "q=1.5" both give 0, which
    // ranks the range below anything accepted.
    if (ec != std::errc() || end != number.data() + number.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

}  // namespace

Trans Trans::for_accept_language(std::string_view header) {
  // Chinese is the answer for an empty header, or for one that names neither zh nor en with a
  // positive q-value.
  Language best = Language::kChinese;
  // Starting at 0 means a range with q=0 can never win, because the comparison below is strict.
  // For example, "en;q=0" leaves Chinese.
  double best_q = 0;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view range = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semicolon = range.find(';');
    // The tag is everything before the first ';', so "EN-us ;q=0.9" becomes "en-us" with q 0.9.
    // Other tags such as "*" or "fr" match neither language and are passed over.
    const std::string tag = lower(trim(range.substr(0, semicolon)));
    // A range without parameters ranks 1. For "fr, en;q=0.5, zh;q=0.4", en wins with 0.5.
    const double q =
        semicolon == std::string_view::npos ? 1.0 : quality(range.substr(semicolon + 1));
    std::optional<Language> language;
    if (is_language(tag, "zh")) language = Language::kChinese;
    if (is_language(tag, "en")) language = Language::kEnglish;
    // Strictly better only: of equal ranks the first listed wins.
    if (language && q > best_q) {
      best = *language;
      best_q = q;
    }
  }
  return Trans(best);
}

std::string Trans::operator()(
    std::string_view key,
    std::initializer_list<std::pair<std::string_view, std::string>> args) const {
  const auto& table = texts();
  const auto found = table.find(key);
  // An unknown key is returned as it stands, so a missing text shows its key rather than nothing.
  if (found == table.end()) return std::string(key);
  const std::string_view text =
      language_ == Language::kEnglish ? found->second.english : found->second.chinese;

  std::string out;
  // The finished text is at least as long as the template minus its placeholders, so this reserve
  // is only a starting size.
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find('{', at);
    // The '}' is searched for only after the '{'. Without a '{', or without a later '}', the loop
    // stops and the rest is copied verbatim after it.
    const auto close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    // The name is everything between the braces, taken as it is. With "a {x" no '}' follows, so "a
    // {x" is kept whole.
    const std::string_view name = text.substr(open + 1, close - open - 1);
    // The first argument whose name matches is used, and later duplicates are ignored. Arguments
    // that the text does not name are simply unused.
    const auto arg = std::find_if(args.begin(), args.end(),
                                  [&](const auto& pair) { return pair.first == name; });
    if (arg != args.end()) {
      out.append(arg->second);
    } else {
      // A placeholder without a matching argument stays in the output, braces included. For
      // example, "{msg}" with no msg argument is kept as "{msg}".
      out.append(text.substr(open, close - open + 1));
    }
    // Scanning resumes after the '}', so braces inside a substituted value are never read as
    // placeholders. For example, account "{x}" in "账号 {account} 已存在" gives "账号 {x} 已存在".
    at = close + 1;
  }
  // Appends the tail after the last placeholder, or the whole text when it holds none.
  out.append(text.substr(at));
  return out;
}

}  // namespace velmo::i18n
