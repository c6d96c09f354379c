/*
 * Exercises Request's parsing of what a client sent: the decoded path and query, header lookup,
 * typed path parameters, the JSON body with its range and depth limits, and url-encoded and
 * multipart forms with their part limits. make_request builds each request directly, and
 * http_error_of turns an expected HttpError into a status and detail pair for comparison.
 * Multipart bodies are assembled byte by byte from part and closing around kBoundary. Several
 * tests also check the body's storage: a parsed multipart form moves it into the largest file, and
 * take_body_storage pulls it back out. One test sends a form to the login route of a running host.
 */
#include "host/http/request.hpp"

#include <array>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "tests/support/host_process.hpp"
#include "tests/support/http_client.hpp"

namespace velmo::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Always builds a POST request. Headers and body default to empty, so a bare call gives a request
// with no Content-Type and no body, which FormOfOtherBodies relies on.
Request make_request(std::string target, Headers headers = {}, std::string body = {}) {
  return Request("POST", std::move(target), std::move(headers), std::move(body));
}

// The status and detail of the HttpError that `action` throws.
template <class Action>
std::pair<int, std::string> http_error_of(Action&& action) {
  // Only HttpError is caught here; any other exception leaves the function and fails the test on
  // its own.
  try {
    action();
  } catch (const HttpError& error) {
    return {error.status(), error.what()};
  }
  // When nothing is thrown, the test is marked failed and {0, ""} is returned, so the caller's
  // status check fails as well instead of passing by chance.
  ADD_FAILURE() << "no HttpError was thrown";
  return {0, {}};
}

TEST(RequestTest, PathIsPercentDecodedButKeepsPlus) {
  const Request request = make_request("/files/a%20b+c%2Fd?x=1");
  // %20 and %2F are decoded but '+' stays a plus, unlike in the query below; path() drops the
  // query while target() keeps the raw text.
  EXPECT_EQ(request.path(), "/files/a b+c/d");
  EXPECT_EQ(request.target(), "/files/a%20b+c%2Fd?x=1");
}

TEST(RequestTest, PathWithAnEscapedControlCharacterIs400) {
  // Covers NUL, tab, LF and CR, both hex cases, the top of the C0 range and DEL. Each one decoded
  // into the path is refused with 400.
  for (const char* escape : {"%00", "%01", "%09", "%0A", "%0d", "%1F", "%1f", "%7F"}) {
    const std::string target = std::string("/files/id") + escape + "x?q=1";
    const auto [status, detail] = http_error_of([&] { make_request(target); });
    EXPECT_EQ(status, 400) << target;
    EXPECT_EQ(detail, "Request path holds a control character") << target;
  }
  // Blanks, the edge of ASCII and UTF-8 bytes are ordinary path text, and the
  // query may carry what it likes.
  EXPECT_EQ(make_request("/a%20b%7E%C3%A9%80?q=%00").path(), "/a b~\xC3\xA9\x80");
}

TEST(RequestTest, QueryIsFormDecoded) {
  // One target covers each case: '+' as a blank, %26 as a literal '&' inside a value, an empty
  // value, a key with no '=', a repeated key, broken escapes and multibyte UTF-8.
  const Request request =
      make_request("/p?name=a+b%26c&empty=&bare&dup=first&dup=second&bad=%zz%4&utf=%E6%B5%8B");
  EXPECT_EQ(request.query("name"), "a b&c");
  EXPECT_EQ(request.query("empty"), "");  // a blank value is a value, not an absent one
  EXPECT_EQ(request.query("bare"), "");
  // Of a repeated key, the first value is returned.
  EXPECT_EQ(request.query("dup"), "first");
  EXPECT_EQ(request.query("bad"), "%zz%4");  // broken escapes stay as sent
  EXPECT_EQ(request.query("utf"), "\xE6\xB5\x8B");
  EXPECT_EQ(request.query("missing"), std::nullopt);
  EXPECT_EQ(make_request("/p").query("name"), std::nullopt);
}

TEST(RequestTest, HeadersIgnoreCase) {
  const Request request = make_request("/", {{"X-Custom-Thing", "v"}});
  EXPECT_EQ(request.header("x-custom-thing"), "v");
  EXPECT_EQ(request.header("X-CUSTOM-THING"), "v");
  EXPECT_EQ(request.header("x-other"), "");
}

TEST(RequestTest, PathIntAcceptsIntegersOnly) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // Accepted: one optional sign, leading zeros, and anything up to INT64_MAX. Blanks, fractions,
  // trailing text, a doubled or lone sign, and overflow are all 422.
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"", {}},
      {"abc", {}},
      {"1.5", {}},
      {"12x", {}},
      {" 1", {}},
      {"+-1", {}},
      {"+", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    Request request = make_request("/");
    // Each case gets a fresh request whose only path parameter is 'page', set to the case's text.
    request.set_path_params({{"page", c.text}});
    if (c.value) {
      EXPECT_EQ(request.path_int("page"), *c.value) << c.text;
    } else {
      const auto [status, detail] = http_error_of([&] { request.path_int("page"); });
      EXPECT_EQ(status, 422) << c.text;
      EXPECT_EQ(detail, "Path parameter 'page' must be an integer") << c.text;
    }
  }
}

TEST(RequestTest, PathChoiceListsTheAllowedValues) {
  static constexpr std::array<std::string_view, 3> kinds{"GENERATE_SQL", "ANALYSIS",
                                                         "PREDICT_DATA"};
  Request request = make_request("/");
  request.set_path_params({{"kind", "ANALYSIS"}, {"lower", "analysis"}});
  // The match is case sensitive: 'analysis' is refused, and the detail lists the choices in the
  // array's order, joined by ", ".
  EXPECT_EQ(request.path_choice("kind", kinds), "ANALYSIS");
  const auto [status, detail] = http_error_of([&] { request.path_choice("lower", kinds); });
  EXPECT_EQ(status, 422);
  EXPECT_EQ(detail, "Path parameter 'lower' must be one of: GENERATE_SQL, ANALYSIS, PREDICT_DATA");
}

TEST(RequestTest, UnknownPathParameterIsAProgrammingError) {
  const Request request = make_request("/");
  // A name that was never set throws LookupError rather than the 422 given for a value that is
  // present but malformed.
  EXPECT_THROW(request.path_param("nope"), LookupError);
}

TEST(RequestTest, JsonBody) {
  // dump() gives "b" before "a", as sent, so the parsed object keeps the key order of the body.
  EXPECT_EQ(make_request("/", {}, R"({"b":1,"a":[true]})").json().dump(), R"({"b":1,"a":[true]})");
  // Empty, truncated, non-JSON and trailing-text bodies all fail with one fixed message.
  for (const std::string body : {"", "{", "not json", "{\"a\":1} trailing"}) {
    const Request request = make_request("/", {}, body);
    const auto [status, detail] = http_error_of([&] { request.json(); });
    EXPECT_EQ(status, 422) << body;
    EXPECT_EQ(detail, "Request body is not valid JSON");
  }
  // The largest doubles are read; one beyond them is the client's error too.
  EXPECT_EQ(make_request("/", {}, R"({"n":[1e308,-1.7e308]})").json().dump(),
            R"({"n":[1e+308,-1.7e+308]})");
  // 1e309 and -1.8e308 lie beyond the largest double (about 1.797e308), at the top level or
  // nested. Each is refused with its own message rather than read.
  for (const std::string body : {"1e309", R"({"origin":1e309,"data":{}})", "[-1.8e308]"}) {
    const Request request = make_request("/", {}, body);
    const auto [status, detail] = http_error_of([&] { request.json(); });
    EXPECT_EQ(status, 422) << body;
    EXPECT_EQ(detail, "Request body holds a number out of range") << body;
  }
}

// depth 3 gives "[[[]]]": depth array levels with an empty array innermost.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// depth 2 gives {"a":{"a":1}}; the innermost value is the number 1, so the depth counts objects
// only.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(depth, '}');
}

TEST(RequestTest, JsonNestingIsLimited) {
  // Both builders go through the same checks, so arrays and objects are limited alike.
  for (const auto& nested : {nested_arrays, nested_objects}) {
    // Exactly 256 levels are accepted and come back unchanged from dump().
    const std::string at_limit = nested(256);
    EXPECT_EQ(make_request("/", {}, at_limit).json().dump(), at_limit);
    // Deep inside a shallow document the levels still count.
    const std::string wrapped = R"({"k":[1,)" + nested(254) + "]}";
    // The outer object and array add two levels to nested(254), 256 in all, so it is still
    // accepted.
    EXPECT_EQ(make_request("/", {}, wrapped).json().dump(), wrapped);

    // A hundred thousand levels would overflow the stack of whoever walks
    // the value: refused while parsing.
    for (const std::size_t depth : {257, 100'000}) {
      const Request request = make_request("/", {}, nested(depth));
      const auto [status, detail] = http_error_of([&] { request.json(); });
      EXPECT_EQ(status, 422) << depth;
      EXPECT_EQ(detail, "Request body is nested deeper than 256 levels") << depth;
    }
    // With nested(255) the total is 257, one past the limit. It is refused although the levels
    // that are too deep sit inside a shallow start.
    const Request too_deep = make_request("/", {}, R"({"k":[1,)" + nested(255) + "]}");
    EXPECT_EQ(http_error_of([&] { too_deep.json(); }).first, 422);
  }
}

TEST(RequestTest, UrlEncodedForm) {
  // %40 and %3D are decoded, '+' is a blank, both 'username' values are kept in body order, and
  // 'flag' without '=' gets an empty value.
  Request request = make_request("/", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "username=a%40b.c&password=p+w%3D&username=second&flag");
  const Form& form = request.form();
  EXPECT_THAT(form.fields, ElementsAre(Pair("username", "a@b.c"), Pair("password", "p w="),
                                       Pair("username", "second"), Pair("flag", "")));
  // field() returns the first value of a repeated name.
  EXPECT_EQ(form.field("username"), "a@b.c");
  EXPECT_EQ(form.field("absent"), std::nullopt);
  EXPECT_TRUE(form.files.empty());
}

TEST(RequestTest, FormOfOtherBodies) {
  // With no Content-Type and no body, form() gives an empty form instead of an error.
  EXPECT_TRUE(make_request("/").form().fields.empty());  // nothing sent, nothing to parse
  Request json = make_request("/", {{"Content-Type", "application/json"}}, "{}");
  // A JSON body asked for as a form is a 422.
  EXPECT_EQ(http_error_of([&] { json.form(); }).first, 422);
}

TEST(RequestTest, TranslatorFollowsAcceptLanguage) {
  // en-US, listed first, selects English; without the header the translator's language is Chinese.
  EXPECT_EQ(make_request("/", {{"Accept-Language", "en-US,en;q=0.9"}}).trans().language(),
            i18n::Language::kEnglish);
  EXPECT_EQ(make_request("/").trans().language(), i18n::Language::kChinese);
}

TEST(RequestTest, CurrentUserNeedsAuthentication) {
  Request request = make_request("/");
  // Before set_current_user, current_user() throws 401; after it, the stored user is returned.
  const auto [status, detail] = http_error_of([&] { request.current_user(); });
  EXPECT_EQ(status, 401);
  EXPECT_EQ(detail, "Not authenticated");
  security::CurrentUser user;
  user.account = "ann";
  request.set_current_user(user);
  EXPECT_EQ(request.current_user().account, "ann");
}

// Multipart bodies are built by hand here so that every byte is known; the
// server tests send real ones through libcurl.
constexpr std::string_view kBoundary = "XyZ--b0und";

// The default parameters name kBoundary. Cases pass other parameters to test a missing, quoted,
// overlong or different boundary.
Headers multipart_headers(std::string_view type_parameters = "boundary=XyZ--b0und") {
  return {{"Content-Type", "multipart/form-data; " + std::string(type_parameters)}};
}

std::string part(std::string_view disposition, std::string_view content,
                 std::string_view extra_headers = "") {
  // Lays out one part, e.g. part("name=\"a\"", "1") gives "--XyZ--b0und\r\nContent-Disposition:
  // form-data; name=\"a\"\r\n\r\n1\r\n". Any extra header lines must end in CRLF themselves, and
  // the trailing CRLF belongs to the next delimiter.
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; " +
         std::string(disposition) + "\r\n" + std::string(extra_headers) + "\r\n" +
         std::string(content) + "\r\n";
}

// The final delimiter: the boundary followed by "--" ends the parts, and what follows is epilogue.
std::string closing() { return "--" + std::string(kBoundary) + "--\r\n"; }

TEST(RequestTest, MultipartWithFieldsAndSeveralFiles) {
  // Binary content that holds CRLFs, NULs and a near-boundary must come through intact.
  const std::string binary("\x89PNG\r\n\x1a\n\0\0\r\n--XyZ--b0un\xff", 20);
  // Mixes a preamble and an epilogue, a plain field, three parts named 'files' and one 'other'
  // with an empty file. The last part carries both filename and filename* to show which one is
  // used.
  const std::string body =
      "preamble to ignore\r\n" + part("name=\"data\"", R"([{"pkey":"web_logo"}])") +
      part("name=\"files\"; filename=\"logo.png\"", binary, "Content-Type: image/png\r\n") +
      part("name=\"files\"; filename=\"\xE5\x9B\xBE.svg\"", "<svg/>") +
      part("name=\"other\"; filename=\"o.txt\"", "") +
      part("name=\"files\"; filename=\"fallback.txt\"; filename*=UTF-8''%E8%83%8C%E6%99%AF.jpg",
           "jpg") +
      closing() + "epilogue to ignore";
  Request request = make_request("/", multipart_headers(), body);
  Form& form = request.form();

  EXPECT_THAT(form.fields, ElementsAre(Pair("data", R"([{"pkey":"web_logo"}])")));
  // files_named returns pointers into the form, in body order, so the three results follow the
  // three 'files' parts and skip 'other'.
  const auto files = form.files_named("files");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]->filename, "logo.png");
  EXPECT_EQ(files[0]->content_type, "image/png");
  // binary was built with an explicit length of 20, so its NULs are kept. Equality shows every
  // byte survived, including a line that is one character short of the boundary.
  EXPECT_EQ(files[0]->content, binary);
  EXPECT_EQ(files[1]->filename, "\xE5\x9B\xBE.svg");  // raw UTF-8 in the quoted name
  EXPECT_EQ(files[1]->content_type, "");
  EXPECT_EQ(files[2]->filename, "\xE8\x83\x8C\xE6\x99\xAF.jpg");  // filename* wins
  EXPECT_EQ(files[2]->content, "jpg");
  ASSERT_EQ(form.files_named("other").size(), 1u);
  EXPECT_EQ(form.files_named("other")[0]->content, "");

  // A later form() call returns the same parsed form, so a rename made through the pointer is seen
  // there.
  files[0]->filename = "renamed.png";  // handlers may rename what they got
  EXPECT_EQ(request.form().files_named("files")[0]->filename, "renamed.png");
}

TEST(RequestTest, MultipartParameterSpellings) {
  // Covers an unquoted value, an upper-case parameter name, a quoted value holding ';', backslash
  // escapes inside quotes, and filename* in ISO-8859-1.
  const std::string body = part("name=plain; filename=\"C:\\fake\\p.xlsx\"", "x") +
                           part("NAME=\"quoted; semi\"; filename=\"say \\\"hi\\\".txt\"", "y") +
                           part("name=\"latin\"; filename*=iso-8859-1'en'caf%E9.txt", "z") +
                           closing();
  Request request =
      make_request("/", multipart_headers("charset=utf-8; boundary=\"XyZ--b0und\""), body);
  const Form& form = request.form();
  ASSERT_EQ(form.files.size(), 3u);
  // Browsers and curl send bare backslashes in Windows paths and mean them.
  EXPECT_EQ(form.files[0].first, "plain");
  // Backslashes before ordinary letters are kept, while \" in the next part unescapes to a quote.
  EXPECT_EQ(form.files[0].second.filename, "C:\\fake\\p.xlsx");
  EXPECT_EQ(form.files[1].first, "quoted; semi");
  EXPECT_EQ(form.files[1].second.filename, "say \"hi\".txt");
  // %E9 in ISO-8859-1 is é, stored as the UTF-8 bytes C3 A9.
  EXPECT_EQ(form.files[2].second.filename, "caf\xC3\xA9.txt");
}

TEST(RequestTest, MalformedMultipartIsA422) {
  const std::string good = part("name=\"a\"", "1");
  struct Case {
    std::string what;
    std::string content_type_parameters;
    std::string body;
  };
  // Each case breaks one rule. The 71-byte boundary is one past the 70 that RFC 2046 allows.
  const Case cases[] = {
      {"no boundary parameter", "charset=utf-8", good + closing()},
      {"boundary too long", "boundary=" + std::string(71, 'b'), good + closing()},
      {"no closing boundary", "boundary=XyZ--b0und", good},
      {"truncated mid-part", "boundary=XyZ--b0und", good.substr(0, good.size() - 4)},
      {"boundary never seen", "boundary=other", good + closing()},
      {"no blank line after headers", "boundary=XyZ--b0und",
       "--XyZ--b0und\r\nContent-Disposition: form-data; name=\"a\""},
      {"garbage after boundary", "boundary=XyZ--b0und", "--XyZ--b0undgarbage\r\n\r\n"},
      {"no Content-Disposition", "boundary=XyZ--b0und",
       "--XyZ--b0und\r\nContent-Type: text/plain\r\n\r\n1\r\n" + closing()},
      {"header without colon", "boundary=XyZ--b0und",
       "--XyZ--b0und\r\nnonsense\r\n\r\n1\r\n" + closing()},
      {"not form-data", "boundary=XyZ--b0und",
       "--XyZ--b0und\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n" + closing()},
      {"part without name", "boundary=XyZ--b0und", part("filename=\"f\"", "1") + closing()},
      {"unterminated quote", "boundary=XyZ--b0und", part("name=\"a", "1") + closing()},
      {"bad filename* escape", "boundary=XyZ--b0und",
       part("name=\"f\"; filename*=UTF-8''%E8%8", "1") + closing()},
      {"unknown filename* charset", "boundary=XyZ--b0und",
       part("name=\"f\"; filename*=koi8-r''abc", "1") + closing()},
  };
  for (const auto& c : cases) {
    Request request = make_request("/", multipart_headers(c.content_type_parameters), c.body);
    const auto [status, detail] = http_error_of([&] { request.form(); });
    EXPECT_EQ(status, 422) << c.what;
    // The checks look only for "multipart" in the detail, so the exact wording may differ from
    // case to case.
    EXPECT_THAT(detail, HasSubstr("multipart")) << c.what;
  }
}

TEST(RequestTest, DamagedMultipartIsA422OrStillParses) {
  const std::string valid = "pre\r\n" + part("name=\"data\"", "[1]") +
                            part("name=\"files\"; filename=\"a.png\"; filename*=UTF-8''%C3%A4.png",
                                 "\x89PNG\r\n", "Content-Type: image/png\r\n") +
                            closing();
  // Characters that carry meaning in multipart syntax, plus two letters.
  static constexpr std::string_view kNoise = "\r\n-\"=;*'%: xZ";
  // A fixed seed makes the 3000 damaged bodies the same on every run.
  std::mt19937 generator(7);
  for (int round = 0; round < 3000; ++round) {
    std::string body = valid;
    // Every third round cuts the body at a random length; the others overwrite one to four random
    // bytes with noise (flips = 1 + round % 4).
    if (round % 3 == 0) {
      body.resize(generator() % body.size());
    } else {
      for (int flips = 1 + round % 4; flips > 0; --flips) {
        body[generator() % body.size()] = kNoise[generator() % kNoise.size()];
      }
    }
    Request request = make_request("/", multipart_headers(), body);
    // ValidationError is the only failure allowed: any other exception or a crash fails the test.
    try {
      request.form();
    } catch (const ValidationError&) {
    }
  }
}

// An upload is held once: the largest file takes the body's storage over,
// which the server takes back for the next body once the handler is done.
TEST(RequestTest, TheLargestFileTakesTheBodyOver) {
  std::mt19937 generator(11);
  std::string large(100 * 1024, '\0');
  // Random bytes make any shift, loss or copy error in the large file show up in the comparison.
  for (char& c : large) c = static_cast<char>(generator());
  const std::string body = part("name=\"data\"", "[1]") +
                           part("name=\"small\"; filename=\"s.txt\"", "small") +
                           part("name=\"large\"; filename=\"l.bin\"", large) + closing();
  Request request = make_request("/", multipart_headers(), body);
  // The buffer's address is recorded before parsing so the test can tell whether the file reuses
  // it.
  const char* storage = request.body().data();
  Form& form = request.form();
  // After form() the body is empty because its storage moved into the largest file.
  EXPECT_TRUE(request.body().empty());
  EXPECT_EQ(form.field("data"), "[1]");
  EXPECT_EQ(form.files_named("small")[0]->content, "small");
  ASSERT_EQ(form.files_named("large").size(), 1u);
  // Comparing with == inside EXPECT_TRUE avoids printing 100 KiB of binary on failure.
  EXPECT_TRUE(form.files_named("large")[0]->content == large) << "the file changed";
  // The same address shows the content was moved, not copied.
  EXPECT_EQ(form.files_named("large")[0]->content.data(), storage);

  // The buffer comes back out of the file, which is left empty.
  const std::string taken = request.take_body_storage();
  EXPECT_EQ(taken.data(), storage);
  EXPECT_TRUE(form.files_named("large")[0]->content.empty());
}

TEST(RequestTest, AMalformedMultipartBodyStaysAsSent) {
  // Without closing() the body is malformed.
  const std::string body = part("name=\"large\"; filename=\"l.bin\"", "bytes");  // no closing
  Request request = make_request("/", multipart_headers(), body);
  EXPECT_EQ(http_error_of([&] { request.form(); }).first, 422);
  // A failed parse leaves the body as sent: no file took its storage, so take_body_storage returns
  // it whole and then the body is empty.
  EXPECT_EQ(request.body(), body);
  EXPECT_EQ(request.take_body_storage(), body);
  EXPECT_TRUE(request.body().empty());
}

std::string repeated(std::string_view text, std::size_t count) {
  // e.g. repeated("a=1&", 3) gives "a=1&a=1&a=1&"; reserve sizes the output once.
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(text);
  return out;
}

// Parts cost a fixed amount each however small they are: a form holds at most
// a thousand fields and a thousand files, and the first part beyond is refused
// before anything more is parsed.
TEST(RequestTest, AFormHoldsAtMostAThousandFieldsAndAThousandFiles) {
  const std::string field = part("name=\"a\"", "");
  const std::string file = part("name=\"f\"; filename=\"f.txt\"", "x");
  struct Case {
    std::string what;
    Headers headers;
    std::function<std::string(std::size_t)> parts;  // that many of the counted kind
    std::string end;
    std::size_t parts_at_limit;
    std::string refusal;
  };
  // Multipart cases first fill the other kind to its limit, so the two counts are kept apart. At
  // the limit the form holds 1000 + 1000 = 2000 parts, and the 1001st of the tested kind is
  // refused.
  const Case cases[] = {
      {"multipart fields", multipart_headers(),
       [&](std::size_t n) { return repeated(file, 1000) + repeated(field, n); }, closing(), 2000,
       "The form has more than 1000 fields"},
      {"multipart files", multipart_headers(),
       [&](std::size_t n) { return repeated(field, 1000) + repeated(file, n); }, closing(), 2000,
       "The form has more than 1000 files"},
      {"url-encoded fields",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       [](std::size_t n) { return repeated("a=1&", n); },
       "",
       1000,
       "The form has more than 1000 fields"},
  };
  for (const auto& c : cases) {
    Request at_limit = make_request("/", c.headers, c.parts(1000) + c.end);
    const Form& form = at_limit.form();
    EXPECT_EQ(form.fields.size() + form.files.size(), c.parts_at_limit) << c.what;

    const std::string over = c.parts(1001) + c.end;
    Request request = make_request("/", c.headers, over);
    const auto [status, detail] = http_error_of([&] { request.form(); });
    // Too many parts is 413, not the 422 used for malformed forms.
    EXPECT_EQ(status, 413) << c.what;
    EXPECT_EQ(detail, c.refusal) << c.what;
    // The refused body is left exactly as sent.
    EXPECT_TRUE(request.body() == over) << c.what << ": the refused body changed";

    // Refused where the part beyond is met: a multipart body that breaks off
    // after it is not read that far.
    Request unfinished = make_request("/", c.headers, c.parts(1001));
    // Without closing() this multipart body is also malformed, so 413 rather than 422 shows the
    // count was checked first.
    EXPECT_EQ(http_error_of([&] { unfinished.form(); }).first, 413) << c.what;
  }
}

// Through a running host: the public login route reads a url-encoded form.
TEST(RequestTest, AFormOverTheLimitIsA413ThroughTheHost) {
  // A running host from the test support, reached over HTTP.
  const velmo::testing::HostProcess host;
  const std::string login =
      std::string("username=admin&password=") + velmo::testing::HostProcess::kAdminPassword;
  // fields - 2 because username and password already count: send(1000) adds 998 extra pairs.
  const auto send = [&](std::size_t fields) {
    return velmo::testing::http_request("POST", host.url("/api/v1/login/access-token"),
                                        login + repeated("&extra=1", fields - 2),
                                        {"Content-Type: application/x-www-form-urlencoded"});
  };
  const auto at_limit = send(1000);
  // At exactly 1000 fields the login with the admin password still succeeds.
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
  const auto over = send(1001);
  EXPECT_EQ(over.status, 413);
  // The refusal reaches the client as a JSON object carrying the same detail that form() throws.
  EXPECT_EQ(over.body, R"({"detail":"The form has more than 1000 fields"})");
}

TEST(RequestTest, EmptyMultipartIsAnEmptyForm) {
  // A body that is only the closing delimiter is valid and yields no fields and no files.
  Request request = make_request("/", multipart_headers(), closing());
  EXPECT_TRUE(request.form().fields.empty());
  EXPECT_TRUE(request.form().files.empty());
}

}  // namespace
}  // namespace velmo::http
