// A chunked body on any bytes, parsed as the server parses it: whole, and
// again in pieces whose sizes the input's first bytes choose. However the
// bytes arrive the outcome is the same (the body, a refusal of its framing, a
// malformed body, or one still incomplete), and what waits unparsed never
// holds more framing than the limits allow.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "host/http/chunk_framing.hpp"

namespace {

namespace bhttp = boost::beast::http;
using Parser = bhttp::request_parser<bhttp::string_body>;
using velmo::http::ChunkFraming;
using velmo::http::FramingExcess;

constexpr std::string_view kHeader =
    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
// A chunk line waiting for its end, after the line break that closes the
// previous chunk; or the last one with a trailer waiting for its end.
constexpr std::size_t kMostWaiting = velmo::http::kChunkLineLimit + velmo::http::kTrailerLimit + 4;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

struct Outcome {
  bool done = false;
  bool malformed = false;
  std::optional<FramingExcess> excess;
  std::string body;

  bool operator==(const Outcome&) const = default;
};

// Parses `body` arriving in pieces of the sizes in `sizes` (taken in turn,
// 0 as 1), or whole when `sizes` is empty.
Outcome parse(std::string_view body, std::string_view sizes) {
  Parser parser;
  parser.body_limit(1024 * 1024);
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(kHeader.data(), kHeader.size()), error);
  check(!error && parser.is_header_done());
  parser.eager(true);
  ChunkFraming<Parser> framing(parser);
  Outcome outcome;
  std::string waiting;
  for (std::size_t sent = 0, turn = 0; sent < body.size() && !parser.is_done(); ++turn) {
    const std::size_t piece =
        sizes.empty()
            ? body.size()
            : std::max<std::size_t>(1, static_cast<unsigned char>(sizes[turn % sizes.size()]));
    waiting.append(body.substr(sent, piece));
    sent += std::min(piece, body.size() - sent);
    const auto fed = framing.feed(waiting);
    waiting.erase(0, fed.used);
    if (fed.excess) {
      outcome.excess = fed.excess;
      return outcome;
    }
    if (fed.error && fed.error != bhttp::error::need_more) {
      outcome.malformed = true;
      return outcome;
    }
    if (!parser.is_done()) check(waiting.size() <= kMostWaiting);
  }
  outcome.done = parser.is_done();
  if (outcome.done) outcome.body = parser.get().body();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte says how many of the next are piece sizes.
  const std::size_t count = input.empty() ? 0 : std::min<std::size_t>(input[0] % 8, size - 1);
  const std::string_view sizes = input.substr(std::min<std::size_t>(1, size), count);
  const std::string_view body = input.substr(std::min(size, 1 + count));
  const Outcome whole = parse(body, {});
  check(whole == parse(body, sizes.empty() ? std::string_view("\x01", 1) : sizes));
  return 0;
}
