#include "tavlen_velmo/linktrim.hpp"

#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"

namespace {

using tavlen_velmo::linktrim::format_domain;
using tavlen_velmo::linktrim::remove_url_params;

struct Case {
  std::string url;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class FormatDomain : public testing::TestWithParam<Case> {};

TEST_P(FormatDomain, AddsSchemeAndDropsOneSlash) {
  EXPECT_EQ(format_domain(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDomain,
    testing::Values(Case{"idp/sso/", "http://idp/sso"}, Case{"https://idp/", "https://idp"},
                    Case{"http://idp//", "http://idp/"}, Case{"HTTPS://idp", "http://HTTPS://idp"},
                    Case{"", "http:/"}, Case{"idp.example.com:8443", "http://idp.example.com:8443"},
                    Case{" idp/ ", "http:// idp/ "}));

class RemoveUrlParams : public testing::TestWithParam<Case> {};

TEST_P(RemoveUrlParams, KeepsSchemeNetlocAndPath) {
  EXPECT_EQ(remove_url_params(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveUrlParams,
    testing::Values(
        Case{"", ""}, Case{"https://idp/cas/login?service=x#top", "https://idp/cas/login"},
        Case{"https://idp:8443/app///", "https://idp:8443/app"},
        Case{"http://idp/a;v=1?q=2", "http://idp/a"}, Case{"HTTP://Idp/A/", "http://Idp/A"},
        Case{"idp/x/?y=1", "idp/x"}, Case{"/", ""},
        // The network location stays as written, credentials and case included.
        Case{"https://Alice:S3cr%40t@IdP.example:8443/cas/?x=1",
             "https://Alice:S3cr%40t@IdP.example:8443/cas"},
        // Not an address at all: a bare path.
        Case{"just some words?q#f", "just some words"}, Case{"a/b/#frag/", "a/b"},
        // A fragment that comes before any "?" ends the path there.
        Case{"https://idp/p#f?q", "https://idp/p"},
        // Only the last segment carries parameters; a ";" before it stays.
        Case{"https://idp/a;x/b;y/c;z", "https://idp/a;x/b;y/c"},
        Case{"https://idp/a;x/", "https://idp/a;x"}, Case{"x;y/z", "x;y/z"}, Case{"x;y", "x"},
        Case{"ftp://files/dir/f.txt;type=i", "ftp://files/dir/f.txt"},
        // Other schemes have no path parameters.
        Case{"ldap://dir/o=x;y", "ldap://dir/o=x;y"},
        // Scheme rules: a letter first, then letters, digits, "+", "-", ".".
        Case{"Svn+SSH://host/repo/", "svn+ssh://host/repo"},
        Case{"1http://idp/a/", "1http://idp/a"}, Case{"ht_tp://idp/a?q", "ht_tp://idp/a"},
        Case{"localhost:8080/app/", "localhost:8080/app"},
        // The network location ends at "/", "?" or "#", and a path is put behind it.
        Case{"https://idp?x=1", "https://idp"}, Case{"https://idp#f", "https://idp"},
        Case{"//idp/a/", "//idp/a"}, Case{"https://[::1]:8443/a/", "https://[::1]:8443/a"},
        // An empty network location is not written.
        Case{"file:///etc/hosts", "file:/etc/hosts"}, Case{"https:///", "https:"}, Case{"///", ""},
        Case{"?only=query", ""}));

TEST(RemoveUrlParamsErrors, RefusesUnpairedBracketsInNetworkLocation) {
  for (const char* url : {"https://[::1/a", "https://::1]/a", "//[idp"}) {
    EXPECT_THROW(remove_url_params(url), velmo::InvalidValueError) << url;
  }
  // Brackets after the network location are ordinary path or query characters.
  EXPECT_EQ(remove_url_params("https://idp/a[1]?b=]"), "https://idp/a[1]");
  EXPECT_EQ(remove_url_params("idp/[x"), "idp/[x");
}

}  // namespace
