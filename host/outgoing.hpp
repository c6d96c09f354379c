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
// exchange only when libcurl does.
//
// Thread safety: perform and perform_blocking may be called from any thread;
// a Transfer is used by one exchange at a time and must not be touched while
// it runs.
#pragma once

#include <cstddef>
#include <memory>

#include <curl/curl.h>
#include <boost/asio/awaitable.hpp>

namespace velmo::outgoing {

class Transfer {
 public:
  // Throws HttpTransportError when libcurl cannot make a handle.
  Transfer();
  virtual ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const { return handle_; }

 private:
  CURL* handle_;
};

// Runs `transfer` and resumes the caller on its own executor with libcurl's
// result code (CURLE_OK when an answer was had, whatever its status). While
// it waits, the caller's executor counts the work as outstanding.
boost::asio::awaitable<CURLcode> perform(std::shared_ptr<Transfer> transfer);

// The same for callers that are not coroutines: blocks the calling thread
// until the exchange ends. REQUIRES: not called from a libcurl callback.
CURLcode perform_blocking(std::shared_ptr<Transfer> transfer);

// The largest answer body an exchange may read: the setting
// MAX_ANSWER_BYTES, read at first use.
std::size_t max_answer_bytes();

}  // namespace velmo::outgoing
