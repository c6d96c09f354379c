#include "tavlen_velmo/codec/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/errors.hpp"

namespace {

namespace codec = tavlen_velmo::codec;

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96"
                 "\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3"
                 "\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                 48),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(codec::base64_encode(v.bytes), v.standard);
    EXPECT_EQ(codec::base64_decode(v.standard), v.bytes) << v.standard;
    EXPECT_EQ(codec::base64url_encode(v.bytes), v.url);
    EXPECT_EQ(codec::base64url_decode(v.url), v.bytes) << v.url;
    // The URL-safe decoder also takes the padded form.
    std::string padded_url = v.standard;
    std::replace(padded_url.begin(), padded_url.end(), '+', '-');
    std::replace(padded_url.begin(), padded_url.end(), '/', '_');
    EXPECT_EQ(codec::base64url_decode(padded_url), v.bytes) << padded_url;
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length <= 7; ++length) {
    const std::string slice = bytes.substr(256 - length);
    EXPECT_EQ(codec::base64_decode(codec::base64_encode(slice)), slice);
    EXPECT_EQ(codec::base64url_decode(codec::base64url_encode(slice)), slice);
  }
  EXPECT_EQ(codec::base64_decode(codec::base64_encode(bytes)), bytes);
  EXPECT_EQ(codec::base64url_decode(codec::base64url_encode(bytes)), bytes);
}

struct Lenient {
  std::string text;
  std::string bytes;
};

TEST(Base64, DecodingSkipsAsciiOutsideTheAlphabetAndStopsAtPadding) {
  const Lenient cases[] = {
      {"Zm9v\nYmFy\r\n", "foobar"},  // line breaks
      {" Zm 9v-YmFy ", "foobar"},    // blanks, and "-" of the other alphabet
      {"Zm9vYg==Zm9v", "foob"},      // the data ends at the first complete padding
      {"QUI=QUI=", "AB"},
      {"Z=g==", "f"},  // "=" before the second data character is no padding
      {"====", ""},
      {"Zm9vYR==", "fooa"},  // bits beyond the last byte are dropped
  };
  for (const Lenient& c : cases) EXPECT_EQ(codec::base64_decode(c.text), c.bytes) << c.text;
}

TEST(Base64, DecodingRefusesNonAsciiAndIncompleteQuanta) {
  for (const char* text :
       {"Zm9vYg=", "Zg", "Zm9vY", "Zm9v\xc3\xa9", "Zg==\xc3\xa9", "\xe2\x82\xac", "Zm9v YmE"}) {
    EXPECT_THROW(codec::base64_decode(text), velmo::InvalidValueError) << text;
  }
}

TEST(Base64Url, DecodingIsStrict) {
  for (const char* text :
       {"+/8", "Zg=", "Zg===", "Z", "Zm9vY", "Zm9v\n", "Zg==Zg", "====", "Zm8=="}) {
    EXPECT_THROW(codec::base64url_decode(text), velmo::InvalidValueError) << text;
  }
}

}  // namespace
