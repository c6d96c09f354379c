// The host's engine for outgoing HTTP: every exchange of the process (the
// pack's HTTP client, verify_url) runs on one libcurl multi handle, driven by
// an event loop of its own on one thread. An exchange that waits for its peer
// holds no thread, so a slow or hung identity provider delays only the
// callers that wait on it; the awaiting coroutine resumes on its own executor.
//
// A Transfer is a libcurl easy handle plus whatever its options point to:
// callers derive from it and keep their buffers (header lists, bodies, the
// answer) in the derived object. The engine keeps the transfer alive until the
// exchange ends, so a caller that goes away early leaves nothing dangling.
//
// Every transfer must set a time-out (CURLOPT_TIMEOUT_MS): the engine ends an
// exchange only when libcurl does, or when cancel_all() ends them all.
//
// At most MAX_EXCHANGES_PER_PROVIDER exchanges are in flight to one address
// (scheme, host and port) at a time. An exchange that finds them all taken
// waits for a slot, first come first served, for at most its slot wait
// (kSlotWait unless its caller gives another); at most kWaitersPerSlot times
// the cap wait at once. An exchange that would wait beyond that number, or
// whose wait runs out, is refused with OutgoingBusyError. So a burst of logins
// against a healthy provider is served, while a hung peer holds no more than
// the cap's exchanges and a bounded number of callers for a bounded time.
//
// Thread safety: perform and perform_blocking may be called from any thread;
// a Transfer is used by one exchange at a time and must not be touched while
// it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <boost/asio/awaitable.hpp>

namespace velmo::outgoing {

// The longest an exchange waits for a slot of its peer, unless its caller
// gives another wait.
inline constexpr std::chrono::seconds kSlotWait{5};
// How many exchanges may wait for a peer, per exchange that it may have in
// flight.
inline constexpr std::size_t kWaitersPerSlot = 4;

class Transfer {
 public:
  // `url`: the address the transfer goes to, which names its peer for the
  // cap. Throws HttpTransportError when libcurl cannot make a handle.
  explicit Transfer(std::string_view url);
  virtual ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }
  const std::string& peer() const { return peer_; }

 private:
  CURL* handle_;
  std::string peer_;  // scheme, host and port, in lower case
};

// Runs `transfer` and resumes the caller on its own executor with libcurl's
// result code (CURLE_OK when an answer was had, whatever its status;
// CURLE_ABORTED_BY_CALLBACK when cancel_all ended it). While it waits, for a
// slot or for the peer, the caller's executor counts the work as outstanding.
// Throws OutgoingBusyError when no slot of the peer's cap came free within
// `slot_wait` (see above), or cancel_all has run.
boost::asio::awaitable<CURLcode> perform(std::shared_ptr<Transfer> transfer,
                                         std::chrono::milliseconds slot_wait = kSlotWait);

// The same for callers that are not coroutines: blocks the calling thread
// until the exchange ends. REQUIRES: not called from a libcurl callback.
CURLcode perform_blocking(std::shared_ptr<Transfer> transfer);

// Ends every exchange in flight at once, refuses those waiting for a slot,
// and refuses new ones: a stopping process must not wait for its peers'
// time-outs. Thread-safe; returns before the callers have resumed.
void cancel_all();

// Whether cancel_all has run: a failure of an exchange then is the stop's,
// not the peer's. Thread-safe.
bool stopping();

// The largest answer body an exchange may read: the setting
// MAX_ANSWER_BYTES, read at first use.
std::size_t max_answer_bytes();

}  // namespace velmo::outgoing
