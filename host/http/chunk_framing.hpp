// The framing of a chunked request body held to its limits while the body is
// parsed: a chunk-size line (the size and its extensions, without the line
// break) of at most kChunkLineLimit bytes, and a trailer (its fields and the
// empty line that ends them) of at most kTrailerLimit. The limits are judged
// on the bytes as they stand, complete or not, before the parser takes them,
// so that they hold however the bytes arrive and a connection never buffers
// more framing than they allow. Private to the HTTP layer: Beast's parser is
// in its interface. Not thread-safe; a ChunkFraming serves one body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace velmo::http {

inline constexpr std::size_t kChunkLineLimit = 4 * 1024;
inline constexpr std::size_t kTrailerLimit = 16 * 1024;

// Which limit a chunked body's framing went beyond.
enum class FramingExcess { chunk_line, trailer };

// Hands a chunked body to `Parser` (a Beast parser) a chunk at a time, each
// chunk-size line and the trailer judged before the parser takes them.
// REQUIRES: the parser has read the header of a chunked message and no body
// yet; both outlive the ChunkFraming, which the parser calls back.
template <class Parser>
class ChunkFraming {
 public:
  explicit ChunkFraming(Parser& parser) : parser_(parser) { parser_.on_chunk_header(on_header_); }
  ChunkFraming(const ChunkFraming&) = delete;
  ChunkFraming& operator=(const ChunkFraming&) = delete;

  // What the parser got from feed(): the bytes it took, its error (need_more
  // when it waits for more), or the limit that the framing went beyond.
  struct Fed {
    std::size_t used = 0;
    boost::beast::error_code error;
    std::optional<FramingExcess> excess;
  };

  // Puts as much of `buffered`, the bytes the parser has not taken, into it as
  // it may take now.
  Fed feed(std::string_view buffered) {
    Fed fed;
    namespace bhttp = boost::beast::http;
    while (fed.used < buffered.size() && !parser_.is_done()) {
      const std::string_view rest = buffered.substr(fed.used);
      const Ready ready = ready_for_parser(rest, fed.excess);
      if (fed.excess || ready.bytes == 0) break;
      const std::size_t used =
          parser_.put(boost::asio::buffer(rest.data(), ready.bytes), fed.error);
      fed.used += used;
      if (fed.error && fed.error != bhttp::error::need_more) break;
      // A whole line that the parser cannot take: its extensions would run
      // past its end (a quoted string left open).
      if (ready.whole && used != ready.bytes) {
        fed.error = bhttp::error::bad_chunk_extension;
        break;
      }
      if (used == 0) break;
    }
    return fed;
  }

 private:
  // How many of the bytes the parser may take now, and whether it must take
  // them all.
  struct Ready {
    std::size_t bytes = 0;
    bool whole = false;
  };

  // What of `rest` the parser may take now: nothing while a line is
  // incomplete, or when the framing is over a limit (`excess`).
  Ready ready_for_parser(std::string_view rest, std::optional<FramingExcess>& excess) const {
    const std::uint64_t received = parser_.get().body().size();
    if (received < next_line_at_) {
      return {
          static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), next_line_at_ - received)),
          true};
    }
    // The line break that ends the previous chunk's data comes first. The
    // parser refuses anything else at once, before a limit is judged, as it
    // would when the rest comes later.
    const std::size_t closing = after_data_ ? 2 : 0;
    if (rest.size() < closing) return {};
    if (!rest.starts_with(std::string_view("\r\n").substr(0, closing))) return {rest.size(), false};
    const std::string_view framing = rest.substr(closing);
    const std::size_t line_end = framing.substr(0, kChunkLineLimit + 2).find("\r\n");
    if (line_end == std::string_view::npos) {
      if (framing.size() >= kChunkLineLimit + 2) excess = FramingExcess::chunk_line;
      return {};
    }
    const std::string_view line = framing.substr(0, line_end);
    const std::string_view size = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
    const bool last = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
    if (!last) return {closing + line_end + 2, true};
    // The trailer ends at the first empty line: at once, or after its last
    // field. The parser takes it when it is whole, and nothing beyond.
    const std::string_view trailer = framing.substr(line_end + 2, kTrailerLimit);
    const bool ended =
        trailer.starts_with("\r\n") || trailer.find("\r\n\r\n") != std::string_view::npos;
    if (!ended && trailer.size() == kTrailerLimit) excess = FramingExcess::trailer;
    if (excess) return {};
    return {rest.size(), false};
  }

  // Called by the parser for each chunk-size line it has taken, before the
  // chunk's data.
  struct OnHeader {
    ChunkFraming& framing;
    void operator()(std::uint64_t size, boost::beast::string_view,
                    boost::beast::error_code&) const {
      if (size == 0) return;
      framing.next_line_at_ = framing.parser_.get().body().size() + size;
      framing.after_data_ = true;
    }
  };

  Parser& parser_;
  std::uint64_t next_line_at_ = 0;  // in body bytes
  bool after_data_ = false;
  OnHeader on_header_{*this};
};

}  // namespace velmo::http
