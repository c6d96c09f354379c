#include "host/http/server.hpp"

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/http/application.hpp"
#include "host/http/chunk_framing.hpp"
#include "host/http/client_address.hpp"
#include "host/http/cors.hpp"
#include "host/log.hpp"
#include "host/log_throttle.hpp"

namespace velmo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Descriptors kept free of connections: database connections, files, pipes.
constexpr rlim_t kReservedDescriptors = 128;
constexpr auto kReportInterval = std::chrono::seconds(10);
// How long, after a stop's grace, the requests whose work at_grace_end ended
// have to answer before the connections close.
constexpr auto kAnswerAfterGrace = std::chrono::seconds(1);
// How long a new connection gets to send its first header before a newer one
// from its own address may take its place: a round trip across the world,
// and then some.
constexpr auto kNewcomerTime = std::chrono::seconds(1);
// The rank of a newcomer among the connections to close (eviction_rank()).
constexpr int kNewcomerRank = 1;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("velmo.http");
  return instance;
}

Response plain_error(int status, std::string_view detail) {
  return json_response(Json{{"detail", detail}}, status);
}

// Seconds as an administrator writes them: "600", "0.3".
std::string format_seconds(std::chrono::milliseconds time) {
  return fmt::format("{:g}", static_cast<double>(time.count()) / 1000);
}

Response busy() { return plain_error(503, "The server is busy, please try again later"); }

// Headers that frame the message are the server's business alone.
bool is_framing_header(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

bool is_token(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > 0x20 && c < 0x7F && kSeparators.find(c) == std::string_view::npos;
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Why the end of a request's body cannot be told for sure, if it cannot. A
// body whose end this server judged otherwise than a proxy in front of it
// would be read as a request of its own. Only a lone "chunked" coding is
// understood; another coding, or one with a Content-Length beside it, could
// leave the body's bytes on the connection.
std::optional<std::string_view> framing_problem(const bhttp::request_header<>& header) {
  if (header.version() >= 11 && header.count(bhttp::field::host) != 1) {
    return "An HTTP/1.1 request needs exactly one Host header";
  }
  const auto codings = header.equal_range(bhttp::field::transfer_encoding);
  if (codings.first == codings.second) return std::nullopt;
  if (header.version() < 11 || header.count(bhttp::field::content_length) != 0 ||
      std::next(codings.first) != codings.second ||
      !beast::iequals(trim_blanks(codings.first->value()), "chunked")) {
    return "Unsupported Transfer-Encoding";
  }
  return std::nullopt;
}

// Bytes to hold at most, taken and given back by many threads.
class Allowance {
 public:
  explicit Allowance(std::size_t limit) : limit_(limit) {}

  bool take(std::size_t bytes) {
    std::size_t used = used_.load();
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give_back(std::size_t bytes) { used_ -= bytes; }
  // Whether `bytes` would fit now; takes nothing.
  bool has_room(std::size_t bytes) const { return bytes <= limit_ - used_.load(); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What request bodies in flight hold, all connections together: their
// storage within `limit`, and with the read buffers of the connections
// reading them within `limit` and `buffer_headroom`, so that a body of the
// largest size can always be read through a buffer.
class BodyBudget {
 public:
  BodyBudget(std::size_t limit, std::size_t buffer_headroom)
      : storage_(limit), held_(limit + buffer_headroom) {}

  // Takes `storage` bytes of bodies' storage and `buffers` of read buffers,
  // both or none.
  bool take(std::size_t storage, std::size_t buffers) {
    if (!storage_.take(storage)) return false;
    if (held_.take(storage + buffers)) return true;
    storage_.give_back(storage);
    return false;
  }
  void give_back(std::size_t storage, std::size_t buffers) {
    storage_.give_back(storage);
    held_.give_back(storage + buffers);
  }
  // Whether a body's storage of `bytes` would fit now; takes nothing.
  bool has_room(std::size_t bytes) const {
    return storage_.has_room(bytes) && held_.has_room(bytes);
  }
  std::size_t used() const { return held_.used(); }  // storage and buffers

 private:
  Allowance storage_;
  Allowance held_;
};

// One request's share of the budget, held until the request is done: what
// its body's storage and its connection's read buffer hold, by capacity, so
// that spare room of a growing body is inside the budget.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  ~BodyReservation() { release(); }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Makes the share cover a body's storage of `capacity` bytes; false, and
  // nothing changed, when the budget has no room for it.
  bool cover_body(std::size_t capacity) { return cover(capacity, buffer_); }
  // Likewise for the connection's read buffer.
  bool cover_buffer(std::size_t capacity) { return cover(body_, capacity); }
  void release() { cover(0, 0); }

 private:
  bool cover(std::size_t body, std::size_t buffer) {
    const auto more = [](std::size_t now, std::size_t before) {
      return now > before ? now - before : 0;
    };
    if (!budget_.take(more(body, body_), more(buffer, buffer_))) return false;
    budget_.give_back(more(body_, body), more(buffer_, buffer));
    body_ = body;
    buffer_ = buffer;
    return true;
  }

  BodyBudget& budget_;
  std::size_t body_ = 0;
  std::size_t buffer_ = 0;
};

// Storage of finished request bodies, kept for the next ones: a body's pages,
// once faulted in, serve the next body without a fault each (which costs more
// than reading the bytes on some machines). Holds buffers of at least
// kStoredBodyMin bytes, at most `limit` bytes of them together. Thread-safe.
class BodyStore {
 public:
  static constexpr std::size_t kStoredBodyMin = 1024 * 1024;

  explicit BodyStore(std::size_t limit) : limit_(limit) {}

  // The smallest buffer kept that holds `needed` bytes, empty, if it holds
  // no more than twice that: a body that has brought little never takes a
  // large buffer, which would hold far more memory than its bytes.
  std::optional<std::string> take(std::size_t needed) {
    std::lock_guard lock(mutex_);
    const auto found = kept_.lower_bound(needed);
    if (found == kept_.end() || found->first / 2 > needed) return std::nullopt;
    held_ -= found->first;
    std::string buffer = std::move(found->second);
    kept_.erase(found);
    return buffer;
  }

  // Keeps `buffer` when it is large enough and there is room, making room by
  // letting smaller ones go.
  void keep(std::string buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity < kStoredBodyMin || capacity > limit_) return;
    buffer.clear();
    std::vector<std::string> let_go;  // freed outside the lock
    std::lock_guard lock(mutex_);
    while (held_ + capacity > limit_ && !kept_.empty() && kept_.begin()->first < capacity) {
      held_ -= kept_.begin()->first;
      let_go.push_back(std::move(kept_.begin()->second));
      kept_.erase(kept_.begin());
    }
    if (held_ + capacity > limit_) return;
    held_ += capacity;
    kept_.emplace(capacity, std::move(buffer));
  }

  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::multimap<std::size_t, std::string> kept_;  // by capacity
  std::size_t held_ = 0;
};

// A request body held as text that grows with the bytes that arrive. A
// declared length is a promise of the client's, not memory to set aside:
// storage is added as the body comes in, to the next power of two, never
// beyond the declared length or the body's limit. Each growth is charged to the request's share
// of the budget before it is made; when the budget has no room, the body
// fails with no_buffer_space.
struct ArrivingBody {
  struct value_type {
    std::string bytes;
    BodyStore* store = nullptr;  // where a large body takes its buffer from
    BodyReservation* reservation = nullptr;
    std::size_t limit = 0;  // the most the body may hold

    std::size_t size() const { return bytes.size(); }
  };

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& error) {
      declared_ = length;
      error = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& error) {
      const std::size_t size = beast::buffer_bytes(buffers);
      const std::size_t needed = body_.bytes.size() + size;
      if (needed > body_.bytes.capacity() && !grow(needed)) {
        error = asio::error::no_buffer_space;
        return 0;
      }
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        body_.bytes.append(static_cast<const char*>(piece.data()), piece.size());
      }
      error = {};
      return size;
    }

    void finish(beast::error_code& error) { error = {}; }

   private:
    bool grow(std::size_t needed) {
      const std::size_t most =
          declared_ ? std::min<std::uint64_t>(*declared_, body_.limit) : body_.limit;
      std::size_t grown = std::bit_ceil(needed);
      if (most >= needed) grown = std::min(grown, most);
      std::optional<std::string> kept;
      if (body_.store != nullptr) kept = body_.store->take(needed);
      // A fresh string is reserved rather than the body's own grown, so
      // that its capacity is exactly what was charged (an empty string
      // reserves what it is asked for, from a few dozen bytes on).
      std::string storage = kept ? std::move(*kept) : std::string();
      const std::size_t capacity = kept ? storage.capacity() : std::max<std::size_t>(grown, 32);
      if (body_.reservation != nullptr && !body_.reservation->cover_body(capacity)) {
        if (kept) body_.store->keep(std::move(storage));
        return false;
      }
      storage.reserve(capacity);
      storage.append(body_.bytes);
      body_.bytes.swap(storage);
      // Outgrown, it serves the next body at this size: a stream of uploads
      // then grows through the same pages each time.
      if (body_.store != nullptr) body_.store->keep(std::move(storage));
      return true;
    }

    value_type& body_;
    boost::optional<std::uint64_t> declared_;
  };
};

using RequestParser = bhttp::request_parser<ArrivingBody>;
using Clock = std::chrono::steady_clock;

// Why a body's watch ended its read, if it did.
enum class BodyCut { none, too_slow, stalled };

// An open connection, as the server's table and its own coroutine see it.
struct Connection {
  Connection(tcp::socket socket, asio::ip::address client)
      : stream(std::move(socket)), address(client), body_watch(stream.get_executor()) {}

  beast::tcp_stream stream;
  const asio::ip::address address;  // as the limits count it (client_address())
  const Clock::time_point opened = Clock::now();
  // True while the connection waits for its next request or for the rest of
  // its header: the only moment at which a stop may cut it off.
  std::atomic<bool> idle{true};
  // True once a request's header has been read.
  std::atomic<bool> requested{false};
  // True while a request's body is being read.
  std::atomic<bool> in_body{false};
  // When the connection last moved: was opened, had an answer ready, was
  // invited to send a body, or received a piece of one.
  std::atomic<Clock::rep> last_progress{Clock::now().time_since_epoch().count()};
  // While a body is read: when its reading began and the bytes in so far.
  std::atomic<Clock::rep> body_start{0};
  std::atomic<std::size_t> body_received{0};
  std::atomic<bool> evicted{false};  // chosen to make room for a newer one
  // Ends a body read that falls behind its pace or stalls (watch_body()).
  // It and the fields below are used on the connection's strand alone.
  asio::steady_timer body_watch;
  std::uint64_t body_serial = 0;  // which body read the watch is for
  BodyCut body_cut = BodyCut::none;
  std::uint64_t body_timer_changes = 0;  // of the body read in progress

  void moved() {
    last_progress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Still within its time to send a first request.
  bool newcomer(Clock::time_point now) const {
    return idle && !requested && now - opened < kNewcomerTime;
  }
};

// Who sent a request, as CORS sees it: each answer to the page of a listed
// origin names that origin, the server's own refusals included.
struct Caller {
  const std::vector<std::string>& listed;
  std::string_view origin;

  void allow(Response& response) const { cors::allow(origin, response, listed); }
};

// The Origin of a request whose header could not be read whole: the parser
// has taken the fields that came whole before the fault, and the rest of the
// header is still in `buffer`. Empty unless there is exactly one.
std::string_view unfinished_origin(const bhttp::request_header<>& parsed,
                                   const beast::flat_buffer& buffer) {
  const auto& rest = buffer.data();
  const std::string_view unparsed =
      cors::raw_origin(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  switch (parsed.count(bhttp::field::origin)) {
    case 0:
      return unparsed;
    case 1:
      if (unparsed.empty()) return parsed[bhttp::field::origin];
      break;
  }
  return {};
}

// Longer than any body can take; keeps the arithmetic of time in range.
constexpr std::chrono::duration<double> kLongestBody = std::chrono::hours(24 * 365 * 100);

// How long a body may take. With a minimum rate, the rate alone bounds it:
// past `grace`, it must have arrived at `min_rate` bytes a second on average,
// so a body that keeps the rate is never cut, however long it is. Without
// one, it must be in by `timeout` after its first read.
struct BodyPace {
  std::chrono::milliseconds timeout;
  std::size_t min_rate;
  std::chrono::milliseconds grace;

  Clock::time_point cutoff(Clock::time_point start, std::size_t received) const {
    if (min_rate == 0) return start + timeout;
    const std::chrono::duration<double> earned(static_cast<double>(received) /
                                               static_cast<double>(min_rate));
    return start + std::max<Clock::duration>(grace, std::chrono::duration_cast<Clock::duration>(
                                                        std::min(earned, kLongestBody)));
  }

  // The answer to a body cut off, naming the limit it missed.
  Response too_slow() const {
    if (min_rate != 0) {
      return plain_error(408, "Request body arrived too slowly: below " + std::to_string(min_rate) +
                                  " bytes a second");
    }
    return plain_error(408, "Request body arrived too slowly: not complete within " +
                                format_seconds(timeout) + " seconds");
  }

  // Whether a body asked for at `start` keeps the minimum rate, as a full
  // table judges it: `received` bytes are at least what the rate asks for
  // beyond its first second, in which a client answers the invitation.
  bool kept(Clock::time_point start, std::size_t received, Clock::time_point now) const {
    const std::chrono::duration<double> judged = now - start - std::chrono::seconds(1);
    return static_cast<double>(received) >= static_cast<double>(min_rate) * judged.count();
  }

  // Bytes a second since `start`, counted over no less than a second, so
  // that a burst at the start does not outrank a body that keeps going.
  static double rate(Clock::time_point start, std::size_t received, Clock::time_point now) {
    const std::chrono::duration<double> elapsed =
        std::max<Clock::duration>(now - start, std::chrono::seconds(1));
    return static_cast<double>(received) / elapsed.count();
  }
};

// Why `response` cannot be sent as it stands, if it cannot.
std::optional<std::string> unsendable(const Response& response) {
  if (response.status < 200 || response.status > 599) {
    return "status " + std::to_string(response.status);
  }
  for (const auto& [name, value] : response.headers) {
    if (!is_token(name)) return "a header name that is not a token";
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "a line break or NUL in header " + name;
    }
  }
  return std::nullopt;
}

template <class Body>
bhttp::response<Body> start_message(const Response& response, unsigned version, bool keep_alive) {
  bhttp::response<Body> message{static_cast<bhttp::status>(response.status), version};
  for (const auto& [name, value] : response.headers) {
    if (!is_framing_header(name)) message.insert(name, value);
  }
  message.keep_alive(keep_alive);
  return message;
}

// A connection's stream, written piece by piece. Each piece gets a fresh
// expiry: a slow but steady peer is served however long its message is, and
// only a stall of `idle_timeout` ends the connection. (A body is read under a
// watch of its own instead: read_body().)
struct Link {
  beast::tcp_stream& stream;
  std::chrono::milliseconds idle_timeout;

  void expect_progress() const { stream.expires_after(idle_timeout); }
};

// What the body reads of all connections have cost (Server::body_reading()).
struct BodyReadingTotals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> timer_changes{0};

  void add(const BodyReading& one) {
    bytes.fetch_add(one.bytes, std::memory_order_relaxed);
    reads.fetch_add(one.reads, std::memory_order_relaxed);
    timer_changes.fetch_add(one.timer_changes, std::memory_order_relaxed);
  }
};

// Bytes a body read asks the socket for: at first, and at most. A read that
// gets all it asked for doubles the next one, so that a body arriving at full
// speed is read in large pieces, while a connection's buffer grows only with
// bytes its client has sent (and the body budget has counted).
constexpr std::size_t kFirstBodyRead = 4 * 1024;
constexpr std::size_t kLargestBodyRead = 256 * 1024;
// Bytes a body read takes in one go from a socket that keeps them coming.
constexpr std::size_t kReadBeforeYield = 1024 * 1024;
// The most a connection's read buffer holds: a read, and framing that is not
// yet complete (or, between requests, a read's worth of the next ones).
constexpr std::size_t kReadBufferLimit = kLargestBodyRead + kChunkLineLimit + kTrailerLimit + 64;

// What a body read begun at `start` is held to: its pace, and a byte at
// least every `idle_timeout`.
struct BodyLimits {
  Clock::time_point start;
  BodyPace pace;
  std::chrono::milliseconds idle_timeout;

  // When the body falls behind its pace, at the bytes it has brought so far.
  Clock::time_point cutoff(const Connection& reading) const {
    return pace.cutoff(start, reading.body_received.load(std::memory_order_relaxed));
  }
  // When it has gone idle_timeout without a byte.
  Clock::time_point stall(const Connection& reading) const {
    const Clock::duration last(reading.last_progress.load(std::memory_order_relaxed));
    return Clock::time_point(last) + idle_timeout;
  }
};

// Watches the body read `serial` of `connection`: its one timer is set for
// the earlier of the body's cutoff and stall. When it fires, the read is
// ended (body_cut says why) if either has come; else the body has moved on,
// and the timer is set again for its new deadlines. A body thus costs a timer
// change for each deadline that it outruns, not one for each read.
void watch_body(const std::shared_ptr<Connection>& connection, std::uint64_t serial,
                const BodyLimits& limits) {
  Connection& watched = *connection;
  watched.body_watch.expires_at(std::min(limits.cutoff(watched), limits.stall(watched)));
  ++watched.body_timer_changes;
  watched.body_watch.async_wait([connection, serial, limits](const beast::error_code& error) {
    Connection& watched = *connection;
    // A wait for an earlier body that fired as that body ended.
    if (error || !watched.in_body || watched.body_serial != serial) return;
    const Clock::time_point now = Clock::now();
    if (now >= limits.cutoff(watched)) {
      watched.body_cut = BodyCut::too_slow;
    } else if (now >= limits.stall(watched)) {
      watched.body_cut = BodyCut::stalled;
    } else {
      watch_body(connection, serial, limits);
      return;
    }
    watched.stream.cancel();
  });
}

// Why the body read of `reading` must end though its socket is fine, if it
// must: its watch ended it (BodyCut), or it was chosen to make room.
std::optional<beast::error_code> ended_while_reading(const Connection& reading) {
  switch (reading.body_cut) {
    case BodyCut::too_slow:
      return asio::error::timed_out;
    case BodyCut::stalled:
      return beast::error::timeout;
    case BodyCut::none:
      break;
  }
  if (reading.evicted) return asio::error::operation_aborted;
  return std::nullopt;
}

// The answer to a request that could not be read, or none when the client
// simply went away (or the connection timed out). A body cut off for its pace
// is answered by BodyPace::too_slow().
std::optional<Response> refusal_for(const beast::error_code& error) {
  if (error == bhttp::error::body_limit) return plain_error(413, "Request body too large");
  if (error == asio::error::no_buffer_space) return busy();
  if (error == bhttp::error::header_limit) {
    return plain_error(431, "Request header fields too large");
  }
  if (error == bhttp::error::end_of_stream || error == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (error.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return plain_error(400, "Bad Request");
  }
  return std::nullopt;
}

// Why a body was not read whole: the answer to send before the connection
// closes, or none when it simply closes (the client went away or stalled).
struct BodyFailure {
  std::optional<Response> answer;
};

// The answer to a chunked body whose framing went beyond a limit.
Response framing_refusal(FramingExcess excess) {
  if (excess == FramingExcess::trailer) return plain_error(431, "Request trailer fields too large");
  return plain_error(
      400, "A chunk size line is longer than " + std::to_string(kChunkLineLimit) + " bytes");
}

// Reads the rest of the request that `parser` has the header of, within the
// share of the body budget that `reservation` can get (503 when it cannot
// grow further), the time that `pace` gives it (408) and the link's idle
// timeout (closed); adds what it cost to `totals`. What the connection's
// read buffer holds is charged to `reservation` while the body is read.
// REQUIRES: the connection is marked in_body, its body_start set and nothing
// received yet; it is unmarked on return. The stream has no expiry on return.
asio::awaitable<std::optional<BodyFailure>> read_body(
    Link link, const std::shared_ptr<Connection>& connection, beast::flat_buffer& buffer,
    RequestParser& parser, BodyReservation& reservation, const BodyPace& pace,
    BodyReadingTotals& totals) {
  Connection& reading = *connection;
  BodyReading counts;
  // Stops the watch and counts the body in when it is done, whichever way:
  // the watch's pending wait holds the connection.
  struct Done {
    Connection& reading;
    const RequestParser& parser;
    BodyReading& counts;
    BodyReadingTotals& totals;
    ~Done() {
      beast::error_code ignored;
      reading.stream.socket().non_blocking(false, ignored);
      reading.in_body = false;
      reading.body_watch.cancel();
      counts.bytes = parser.get().body().size();
      counts.timer_changes = reading.body_timer_changes + 1;
      totals.add(counts);
    }
  } done{reading, parser, counts, totals};
  const auto failed = [&pace](const beast::error_code& error) {
    return BodyFailure{error == asio::error::timed_out ? std::optional(pace.too_slow())
                                                       : refusal_for(error)};
  };
  const std::uint64_t serial = ++reading.body_serial;
  reading.body_cut = BodyCut::none;
  // The stream's own timer would be set and stopped around every read: the
  // watch keeps the idle timeout instead.
  link.stream.expires_never();
  reading.body_timer_changes = 1;
  watch_body(connection, serial, BodyLimits{Clock::now(), pace, link.idle_timeout});
  // Each put parses all it is given: a chunked body's framing decides how
  // much that is.
  parser.eager(true);
  std::optional<ChunkFraming<RequestParser>> chunks;
  if (parser.chunked()) chunks.emplace(parser);
  // Read at once when the socket has bytes, rather than through the loop,
  // which would hand each piece to whichever thread is free.
  tcp::socket& socket = link.stream.socket();
  socket.non_blocking(true);
  std::size_t read_size = kFirstBodyRead;
  std::size_t unyielded = 0;
  for (;;) {
    // What is buffered first: the header's reads may have brought some body.
    if (buffer.size() != 0) {
      beast::error_code error;
      if (chunks) {
        const auto fed = chunks->feed(
            std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        buffer.consume(fed.used);
        if (fed.excess) co_return BodyFailure{framing_refusal(*fed.excess)};
        error = fed.error;
      } else {
        buffer.consume(parser.put(buffer.data(), error));
      }
      if (error && error != bhttp::error::need_more) co_return failed(error);
    }
    reading.body_received.store(parser.get().body().size(), std::memory_order_relaxed);
    if (parser.is_done()) break;
    // Ended while this coroutine read on or let others work, when there was
    // no wait to cancel.
    if (const auto ended = ended_while_reading(reading)) co_return failed(*ended);
    // Charged before the buffer grows, to at most what flat_buffer grows it to.
    const std::size_t held = buffer.size();
    const std::size_t will_hold = buffer.capacity() - held >= read_size
                                      ? buffer.capacity()
                                      : held + std::max(held, read_size);
    if (!reservation.cover_buffer(will_hold)) co_return failed(asio::error::no_buffer_space);
    ++counts.reads;
    beast::error_code error;
    const std::size_t size = socket.read_some(buffer.prepare(read_size), error);
    buffer.commit(size);
    if (error == asio::error::would_block) {
      // Nothing there yet: the socket is waited for without a thread (and
      // the watch or an eviction may end the wait).
      std::tie(error) = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
      unyielded = 0;
      if (const auto ended = ended_while_reading(reading)) co_return failed(*ended);
    }
    // The connection's end before the body's: the body is incomplete.
    if (error == asio::error::eof) co_return failed(bhttp::error::partial_message);
    if (error) co_return failed(error);
    if (size == 0) continue;
    reading.moved();
    if (size == read_size) read_size = std::min(2 * read_size, kLargestBodyRead);
    // A body that keeps coming is read on without a wait; now and then the
    // thread is left to the other connections' work.
    if ((unyielded += size) >= kReadBeforeYield) {
      unyielded = 0;
      co_await asio::post(link.stream.get_executor(), asio::use_awaitable);
    }
  }
  // A keep-alive connection holds no more than what is left of its buffer,
  // and that is the connection's, not the body's.
  buffer.shrink_to_fit();
  reservation.cover_buffer(0);
  co_return std::nullopt;
}

// Writes all of `buffers`.
template <class Buffers>
asio::awaitable<void> write_buffers(Link link, Buffers buffers) {
  beast::buffers_suffix<Buffers> rest(std::move(buffers));
  while (beast::buffer_bytes(rest) != 0) {
    link.expect_progress();
    rest.consume(co_await link.stream.async_write_some(rest, asio::use_awaitable));
  }
}

// Writes the message of `serializer`, or only its header.
template <class Body>
asio::awaitable<void> write_serialized(Link link, bhttp::response_serializer<Body>& serializer,
                                       bool header_only) {
  serializer.split(header_only);
  const auto done = [&] {
    return header_only ? serializer.is_header_done() : serializer.is_done();
  };
  while (!done()) {
    link.expect_progress();
    co_await bhttp::async_write_some(link.stream, serializer, asio::use_awaitable);
  }
}

template <class Body>
asio::awaitable<void> write_message(Link link, bhttp::response<Body>& message, bool head) {
  // Interim and 204 answers have no body, and RFC 9110 forbids them a
  // Content-Length.
  const unsigned status = message.result_int();
  if (status >= 200 && status != 204) message.prepare_payload();
  bhttp::response_serializer<Body> serializer{message};
  co_await write_serialized(link, serializer, head);
}

// Sends a streamed body: chunked for HTTP/1.1, up to the connection's end for
// HTTP/1.0. Returns whether the connection may serve another request.
asio::awaitable<bool> write_stream(Link link, Response& response, unsigned version, bool keep_alive,
                                   bool head, std::string_view path) {
  const bool chunked = version >= 11;
  keep_alive = keep_alive && chunked;
  auto message = start_message<bhttp::empty_body>(response, version, keep_alive);
  message.chunked(chunked);
  bhttp::response_serializer<bhttp::empty_body> serializer{message};
  co_await write_serialized(link, serializer, true);
  if (head) co_return keep_alive;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = response.stream();
    } catch (const std::exception& error) {
      // The status line is out; breaking the connection is the only way left
      // to tell the client that the body is incomplete.
      logger()->error("Streaming the answer to {} failed: {}", path, error.what());
      co_return false;
    }
    if (!piece) break;
    if (piece->empty()) continue;
    if (chunked) {
      co_await write_buffers(link, bhttp::make_chunk(asio::buffer(*piece)));
    } else {
      co_await write_buffers(link, asio::buffer(*piece));
    }
  }
  if (chunked) co_await write_buffers(link, bhttp::make_chunk_last());
  co_return keep_alive;
}

// Sends `response`. Returns whether the connection may serve another request.
asio::awaitable<bool> write_response(Link link, const Caller& caller, Response response,
                                     unsigned version, bool keep_alive, bool head,
                                     std::string_view path) {
  if (auto problem = unsendable(response)) {
    logger()->error("The answer to {} cannot be sent: {}", path, *problem);
    response = plain_error(500, "Internal Server Error");
  }
  caller.allow(response);
  if (response.status == 204 || response.status == 304) {
    // These answers never have a body; the framing would be wrong with one.
    response.body.clear();
    response.file_path.reset();
    response.stream = nullptr;
  }
  if (response.file_path) {
    bhttp::file_body::value_type file;
    beast::error_code error;
    file.open(response.file_path->c_str(), beast::file_mode::scan, error);
    if (!error) {
      auto message = start_message<bhttp::file_body>(response, version, keep_alive);
      message.body() = std::move(file);
      co_await write_message(link, message, head);
      co_return keep_alive;
    }
    logger()->error("The file answering {} cannot be opened: {}", path, error.message());
    response = plain_error(500, "Internal Server Error");
    caller.allow(response);
  }
  if (response.stream) {
    co_return co_await write_stream(link, response, version, keep_alive, head, path);
  }
  auto message = start_message<bhttp::string_body>(response, version, keep_alive);
  message.body() = std::move(response.body);
  co_await write_message(link, message, head);
  co_return keep_alive;
}

// Ends a connection whose client may still be sending. Closing at once would
// reset the connection and could destroy the answer before the client reads
// it, so what is still coming is drained for a short while first.
asio::awaitable<void> linger(Link link) {
  beast::error_code ignored;
  link.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  link.stream.expires_after(kLingerTimeout);
  std::array<char, 16 * 1024> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [error, size] = co_await link.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
    drained += size;
  }
}

// Answers a request that will not be read and closes the connection.
asio::awaitable<void> refuse(Link link, const Caller& caller, Response response) {
  caller.allow(response);
  auto message = start_message<bhttp::string_body>(response, 11, false);
  message.body() = std::move(response.body);
  co_await write_message(link, message, false);
  co_await linger(link);
}

}  // namespace

struct Server::Impl {
  // Takes a connection out of the table when its coroutine ends.
  class Registration {
   public:
    Registration(Impl& server, std::uint64_t key) : server_(server), key_(key) {}
    ~Registration() {
      {
        std::lock_guard lock(server_.connections_mutex);
        const auto found = server_.connections.find(key_);
        server_.leave(found->second->address);
        server_.connections.erase(found);
      }
      if (server_.stopping)
        asio::post(server_.strand, [&server = server_] { server.release_loop(); });
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Impl& server_;
    std::uint64_t key_;
  };

  Impl(const Application& application, ServerOptions server_options);

  asio::awaitable<void> accept_loop();
  // Enters a new connection in the table, making room when the table or its
  // address is full; none when there is no room.
  // REQUIRES: connections_mutex is held (here and below).
  std::optional<std::uint64_t> enter(const std::shared_ptr<Connection>& connection);
  // The connection to close for `newcomer`, of its own address when
  // `own_address_only`; none when none may be closed. Only an address holding
  // at least as many connections as the newcomer's (the newcomer counted)
  // gives one up, the one holding the most first, so that one address cannot
  // push out the others; within it, the lowest in eviction_rank(). When that
  // is a newcomer of the new one's own address, none is closed: a flood of
  // them would push each other out before any had sent a request.
  std::shared_ptr<Connection> eviction_for(const Connection& newcomer, bool own_address_only,
                                           Clock::time_point now) const;
  // Where `connection` ranks among its address's connections to close,
  // lowest first; none when it is answering a request and may not be closed.
  // First the connections waiting for a request or still sending a header,
  // and the bodies below the minimum rate (BodyPace::kept), the one that has
  // waited longest for a byte first; then, the same way, the newcomers that
  // have not yet had their time to send a first request (kNewcomerTime), so
  // that neither a flood of new connections nor one of slow bodies keeps out
  // a client far away; then the bodies that keep the minimum rate (every
  // body, without one), the slowest first, so that a flood of new
  // connections cannot push out a body that is making progress.
  std::optional<std::tuple<int, double, Clock::rep>> eviction_rank(const Connection& connection,
                                                                   Clock::time_point now) const;
  // Counts a connection of `address` out of the table.
  void leave(const asio::ip::address& address);
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::uint64_t key);
  void stop();
  void close_all();
  // On the strand: once stopping and without connections, lets the loop run
  // out (the signals and the grace timer would hold it).
  void release_loop();

  const Application& app;
  const ServerOptions options;
  const unsigned threads;
  const std::size_t max_connections;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped_at_once{false};
  BodyBudget body_budget;
  BodyStore body_store;
  const BodyPace body_pace;
  BodyReadingTotals body_totals;
  LogThrottle full_table_log{kReportInterval};
  LogThrottle full_address_log{kReportInterval};
  LogThrottle accept_failure_log{kReportInterval};
  std::mutex connections_mutex;
  std::uint64_t next_key = 0;  // in the order of acceptance
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  // The connections of the table by client address (client_address()).
  std::map<asio::ip::address, std::size_t> address_counts;
  // Declared after the table: destroying the io_context destroys coroutine
  // frames that still take themselves out of it.
  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type>
      strand;  // the acceptor's, the signals', the timer's
  tcp::acceptor acceptor;
  std::optional<asio::signal_set> signals;
  asio::steady_timer grace_timer;
  std::uint16_t port = 0;
};

namespace {

unsigned thread_count(unsigned configured) {
  if (configured != 0) return configured;
  return std::max(1u, std::thread::hardware_concurrency());
}

// The configured cap, or less when the process may not open that many files.
std::size_t connection_cap(std::size_t configured) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return configured;
  }
  const rlim_t room = limit.rlim_cur > 2 * kReservedDescriptors
                          ? limit.rlim_cur - kReservedDescriptors
                          : limit.rlim_cur / 2;
  if (room >= configured) return configured;
  logger()->warn(
      "At most {} connections will be served: the descriptor limit is {} (raise it with ulimit -n)",
      room, limit.rlim_cur);
  return static_cast<std::size_t>(room);
}

// glibc raises its threshold for mapping a block on its own each time such a
// block is freed; after the first large body, later ones come from the
// per-thread heaps, whose free tops it never gives back: a burst of uploads
// would leave the process holding hundreds of MiB it no longer uses. A fixed
// threshold keeps every block of a MiB or more mapped on its own, returned
// when freed; the body store keeps the body storage worth reusing, so that
// uploads do not fault in fresh pages each time.
void give_large_blocks_back() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, BodyStore::kStoredBodyMin); });
#endif
}

void log_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    logger()->error("A connection task failed: {}", error.what());
  } catch (...) {
    logger()->error("A connection task failed with a non-standard exception");
  }
}

}  // namespace

Server::Impl::Impl(const Application& application, ServerOptions server_options)
    : app(application),
      options(std::move(server_options)),
      threads(thread_count(options.threads)),
      max_connections(connection_cap(options.max_connections)),
      body_budget(options.body_budget_bytes, kReadBufferLimit),
      // Twice the largest body: a finished body's storage, and the smaller
      // ones it grew through for the next body to grow through.
      body_store(std::min(2 * options.max_body_bytes, options.body_budget_bytes)),
      body_pace{options.body_timeout, options.body_min_rate, options.body_rate_grace},
      ioc(static_cast<int>(threads)),
      strand(asio::make_strand(ioc)),
      acceptor(strand),
      grace_timer(strand) {
  give_large_blocks_back();
  if (options.idle_timeout <= std::chrono::milliseconds::zero()) {
    throw InvalidValueError("The idle timeout must be positive");
  }
  if (options.max_connections == 0) {
    throw InvalidValueError("The connection limit must be positive");
  }
  if (options.body_timeout <= std::chrono::milliseconds::zero() ||
      options.body_rate_grace < std::chrono::milliseconds::zero()) {
    throw InvalidValueError("The body timeout must be positive and its grace period not negative");
  }
  if (options.body_budget_bytes < options.max_body_bytes) {
    throw InvalidValueError("The body budget must hold at least one body of the largest size");
  }
  const std::string where = options.host + ":" + std::to_string(options.port);
  beast::error_code error;
  tcp::resolver resolver(ioc);
  const auto endpoints =
      resolver.resolve(options.host, std::to_string(options.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error || endpoints.empty()) {
    throw RuntimeError("Cannot resolve " + where + ": " + error.message());
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  const auto check = [&](std::string_view step) {
    if (!error) return;
    throw RuntimeError("Cannot " + std::string(step) + " " + where + ": " + error.message());
  };
  acceptor.open(endpoint.protocol(), error);
  check("open a socket for");
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  check("set up");
  acceptor.bind(endpoint, error);
  check("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  check("listen on");
  port = acceptor.local_endpoint().port();
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
    if (!acceptor.is_open() || error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors and the like: pause rather than spin.
      if (const auto failures = accept_failure_log.note()) {
        logger()->warn("Accepting connections failed {} times: {}", failures, error.message());
      }
      asio::steady_timer pause(strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::error_code unknown;  // then the unspecified address stands for the client
    const asio::ip::address address = client_address(socket.remote_endpoint(unknown).address());
    auto connection = std::make_shared<Connection>(tcp::socket(std::move(socket)), address);
    const auto key = enter(connection);
    if (!key) {
      connection->stream.close();
      continue;
    }
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, serve(std::move(connection), *key), log_failure);
  }
}

std::optional<std::uint64_t> Server::Impl::enter(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(connections_mutex);
  const auto held = address_counts.find(connection->address);
  const std::size_t from_address = held == address_counts.end() ? 0 : held->second;
  const std::size_t per_address = options.max_connections_per_address;
  const bool address_full = per_address != 0 && from_address >= per_address;
  if (address_full || connections.size() >= max_connections) {
    const auto chosen = eviction_for(*connection, address_full, Clock::now());
    if (address_full) {
      if (const auto count = full_address_log.note()) {
        logger()->warn(
            "The limit of {} connections from one address was reached {} times (last by {}): "
            "one of its connections that had waited longest for a request, its header or a "
            "slow body's bytes, else its slowest body, or else the new one, was closed",
            per_address, count, connection->address.to_string());
      }
    } else if (const auto count = full_table_log.note()) {
      logger()->warn(
          "The connection limit of {} was reached {} times: of the address holding the most "
          "connections, the one that had waited longest for a request, its header or a slow "
          "body's bytes, else the slowest body, or else the new one, was closed",
          max_connections, count);
    }
    if (!chosen) return std::nullopt;
    chosen->evicted = true;
    // Checked again on its own strand: it may have moved on since.
    asio::post(chosen->stream.get_executor(), [chosen] {
      if (chosen->idle || chosen->in_body) chosen->stream.cancel();
    });
  }
  ++address_counts[connection->address];
  const std::uint64_t key = next_key++;
  connections.emplace(key, connection);
  return key;
}

void Server::Impl::leave(const asio::ip::address& address) {
  const auto held = address_counts.find(address);
  if (--held->second == 0) address_counts.erase(held);
}

std::shared_ptr<Connection> Server::Impl::eviction_for(const Connection& newcomer,
                                                       bool own_address_only,
                                                       Clock::time_point now) const {
  const auto own = address_counts.find(newcomer.address);
  const std::size_t newcomer_holds = (own == address_counts.end() ? 0 : own->second) + 1;
  std::shared_ptr<Connection> chosen;
  std::tuple<std::size_t, std::tuple<int, double, Clock::rep>> chosen_rank;
  bool chosen_is_own_newcomer = false;
  for (const auto& [key, open] : connections) {
    if (open->evicted) continue;
    const bool same_address = open->address == newcomer.address;
    if (!same_address && own_address_only) continue;
    const std::size_t held = same_address ? newcomer_holds : address_counts.at(open->address);
    if (held < newcomer_holds) continue;
    const auto rank = eviction_rank(*open, now);
    if (!rank) continue;
    // The address holding the most first: its count, inverted, leads.
    const std::tuple full_rank{std::numeric_limits<std::size_t>::max() - held, *rank};
    if (!chosen || full_rank < chosen_rank) {
      chosen = open;
      chosen_rank = full_rank;
      chosen_is_own_newcomer = same_address && std::get<0>(*rank) == kNewcomerRank;
    }
  }
  // The new one goes instead, and what ranks after it (a body that keeps
  // the rate) stays.
  if (chosen_is_own_newcomer) return nullptr;
  return chosen;
}

std::optional<std::tuple<int, double, Clock::rep>> Server::Impl::eviction_rank(
    const Connection& connection, Clock::time_point now) const {
  const Clock::rep since = connection.last_progress;
  if (connection.idle) return std::tuple{connection.newcomer(now) ? kNewcomerRank : 0, 0.0, since};
  if (!connection.in_body) return std::nullopt;
  const Clock::time_point start{Clock::duration(connection.body_start.load())};
  const std::size_t received = connection.body_received;
  if (!body_pace.kept(start, received, now)) return std::tuple{0, 0.0, since};
  return std::tuple{2, BodyPace::rate(start, received, now), since};
}

asio::awaitable<void> Server::Impl::serve(std::shared_ptr<Connection> connection,
                                          std::uint64_t key) {
  const Registration registration(*this, key);
  beast::tcp_stream& stream = connection->stream;
  const Link link{stream, options.idle_timeout};
  beast::flat_buffer buffer(kReadBufferLimit);
  try {
    for (;;) {
      // Marked idle before the stop flag is read: a stop either sees the mark
      // and cancels the read below, or happened before the check.
      connection->idle = true;
      if (stopping || connection->evicted) break;
      RequestParser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(options.max_body_bytes);
      // One deadline for waiting and for the whole header, so that a client
      // dribbling its header holds the connection no longer than an idle one.
      stream.expires_after(options.idle_timeout);
      auto [header_error, header_size] =
          co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      connection->idle = false;
      if (header_error) {
        if (auto refusal = refusal_for(header_error)) {
          const Caller caller{app.cors_origins, unfinished_origin(parser.get(), buffer)};
          co_await refuse(link, caller, std::move(*refusal));
        }
        break;
      }
      connection->requested = true;
      auto& message = parser.get();
      const Caller caller{app.cors_origins, message[bhttp::field::origin]};
      if (const auto problem = framing_problem(message)) {
        co_await refuse(link, caller, plain_error(400, *problem));
        break;
      }

      const unsigned version = message.version();
      const bool head = message.method() == bhttp::verb::head;
      const bool client_keeps_alive = message.keep_alive();
      Headers headers;
      for (const auto& field : message) {
        headers.emplace(std::string(field.name_string()), std::string(field.value()));
      }
      // The request is judged on its header: what will be refused is refused
      // before a byte of its body is read or buffered.
      std::optional<Request> request;
      Application::Admission admission;
      try {
        request.emplace(std::string(message.method_string()), std::string(message.target()),
                        std::move(headers), std::string());
        admission = app.admit(*request);
      } catch (const HttpError& refusal) {
        // A request that Request itself refuses (admit() never throws).
        admission.refusal = json_response(Json{{"detail", refusal.detail()}}, refusal.status());
      }
      // Only a refused request lacks a decoded path; its raw one is safe to log.
      const std::string_view target = message.target();
      const std::string path(request ? std::string_view(request->path())
                                     : target.substr(0, target.find('?')));
      BodyReservation reservation(body_budget);
      // A route that takes no body is answered without it; the unread body
      // then ends the connection.
      bool body_left_unread = false;
      if (!parser.is_done()) {
        std::optional<Response> refusal;
        const std::size_t declared = parser.content_length().value_or(0);
        if (!admission.route) {
          refusal = std::move(admission.refusal);
        } else {
          const std::size_t limit =
              std::min(admission.route->options.max_body_bytes.value_or(options.max_body_bytes),
                       options.max_body_bytes);
          if (limit == 0) {
            body_left_unread = true;
          } else if (declared > limit) {
            refusal = plain_error(413, "Request body too large");
          } else if (!body_budget.has_room(declared)) {
            refusal = busy();
          } else {
            parser.body_limit(limit);
            message.body().limit = limit;
          }
        }
        if (refusal) {
          logger()->debug("{} {} {} (body not read)", std::string_view(message.method_string()),
                          path, refusal->status);
          co_await refuse(link, caller, std::move(*refusal));
          break;
        }
        if (!body_left_unread) {
          // However slow the upload, it holds no database connection.
          request->close_session();
          // Marked before the client is invited, so that a body's rate
          // counts from when it was asked for.
          message.body().store = &body_store;
          message.body().reservation = &reservation;
          connection->body_received = 0;
          connection->body_start = Clock::now().time_since_epoch().count();
          connection->in_body = true;
          connection->moved();
          if (version >= 11 && beast::iequals(message[bhttp::field::expect], "100-continue")) {
            bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version};
            co_await write_message(link, proceed, false);
          }
          if (auto failure = co_await read_body(link, connection, buffer, parser, reservation,
                                                body_pace, body_totals)) {
            // Let go before the refusal goes to a client that may be slow to
            // take it, so that the bodies it made room for can grow.
            body_store.keep(std::move(message.body().bytes));
            reservation.release();
            if (failure->answer) co_await refuse(link, caller, std::move(*failure->answer));
            break;
          }
          request->set_body(std::move(message.body().bytes));
        }
      }

      // GCC 12 miscompiles a co_await inside a conditional expression.
      Response response;
      if (request) {
        response = co_await app.respond(*request, std::move(admission));
      } else {
        response = std::move(*admission.refusal);
      }
      // The body is done with: its share of the budget is free before the
      // answer goes to a client that may be slow to take it.
      if (request) body_store.keep(request->take_body_storage());
      request.reset();
      reservation.release();
      logger()->debug("{} {} {}", std::string_view(message.method_string()), path, response.status);
      // The connection's wait for its next request is counted from the
      // moment its answer is ready.
      connection->moved();
      const bool keep_alive =
          co_await write_response(link, caller, std::move(response), version,
                                  client_keeps_alive && !stopping && !body_left_unread, head, path);
      if (body_left_unread) {
        co_await linger(link);
        break;
      }
      if (!keep_alive) break;
    }
  } catch (const boost::system::system_error& error) {
    logger()->debug("A connection ended: {}", error.what());
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

void Server::Impl::stop() {
  if (stopping.exchange(true)) return;
  asio::post(strand, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    grace_timer.expires_after(options.stop_grace);
    grace_timer.async_wait([this](const beast::error_code& error) {
      if (error) return;
      logger()->warn("Closing the connections whose requests outlasted the stop's grace period");
      if (!options.at_grace_end) {
        close_all();
        return;
      }
      options.at_grace_end();
      // The requests whose work was just ended answer before their
      // connections close; the last connection to close cancels the wait.
      grace_timer.expires_after(kAnswerAfterGrace);
      grace_timer.async_wait([this](const beast::error_code& again) {
        if (!again) close_all();
      });
    });
    release_loop();
  });
  std::lock_guard lock(connections_mutex);
  for (const auto& [key, connection] : connections) {
    asio::post(connection->stream.get_executor(), [connection] {
      if (connection->idle) connection->stream.cancel();
    });
  }
}

void Server::Impl::close_all() {
  std::lock_guard lock(connections_mutex);
  for (const auto& [key, connection] : connections) {
    asio::post(connection->stream.get_executor(), [connection] {
      beast::error_code ignored;
      connection->stream.socket().close(ignored);
    });
  }
}

void Server::Impl::release_loop() {
  {
    std::lock_guard lock(connections_mutex);
    if (!connections.empty()) return;
  }
  grace_timer.cancel();
  if (signals) signals->cancel();
}

Server::Server(const Application& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

bool Server::run() {
  Impl& server = *impl_;
  if (server.options.handle_signals) {
    server.signals.emplace(server.strand, SIGINT, SIGTERM);
    // The first signal stops gracefully, the second at once.
    server.signals->async_wait([&server](const beast::error_code& error, int) {
      if (error) return;
      server.stop();
      server.signals->async_wait([&server](const beast::error_code& again, int) {
        if (again) return;
        logger()->warn("Stopping at once");
        server.stopped_at_once = true;
        server.ioc.stop();
      });
    });
  }
  asio::co_spawn(server.strand, server.accept_loop(), log_failure);

  const auto work = [&server] {
    for (;;) {
      try {
        server.ioc.run();
        return;
      } catch (const std::exception& error) {
        logger()->error("The request loop caught: {}", error.what());
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(server.threads - 1);
    for (unsigned i = 1; i < server.threads; ++i) helpers.emplace_back(work);
    work();
  }
  return !server.stopped_at_once;
}

void Server::stop() { impl_->stop(); }

BodyMemory Server::body_memory() const {
  return {impl_->body_budget.used(), impl_->body_store.held()};
}

BodyReading Server::body_reading() const {
  return {impl_->body_totals.bytes, impl_->body_totals.reads, impl_->body_totals.timer_changes};
}

}  // namespace velmo::http
