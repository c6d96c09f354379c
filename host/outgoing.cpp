#include "host/outgoing.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/errors.hpp"
#include "host/settings.hpp"

namespace velmo::outgoing {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// libcurl sets itself up once per process, before any handle exists.
void global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw HttpTransportError("cannot start libcurl");
}

// Called on the engine's thread when an exchange ends.
using Completion = std::function<void(CURLcode)>;

// "scheme://host:port" of `url` in lower case, without user information.
std::string peer_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", authority_start), url.size());
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string peer(url.substr(0, authority_start));
  peer += authority;
  for (char& c : peer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return peer;
}

// The exchanges in flight to each peer, and whether the process is stopping.
class Admission {
 public:
  // Counts an exchange to `peer`; throws OutgoingBusyError when it may not start.
  void enter(const std::string& peer) {
    std::lock_guard lock(mutex_);
    if (closed_) throw OutgoingBusyError("the host is stopping: no new outgoing exchange");
    std::size_t& running = in_flight_[peer];
    if (running >= settings().MAX_EXCHANGES_PER_PROVIDER) {
      throw OutgoingBusyError(std::to_string(running) + " exchanges to " + peer +
                              " are in flight already");
    }
    ++running;
  }

  void leave(const std::string& peer) {
    std::lock_guard lock(mutex_);
    const auto found = in_flight_.find(peer);
    if (found != in_flight_.end() && --found->second == 0) in_flight_.erase(found);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::size_t> in_flight_;
  bool closed_ = false;
};

Admission& admission() {
  static Admission instance;
  return instance;
}

// `done`, preceded by the end of the exchange's count.
Completion leaving(const std::string& peer, Completion done) {
  return [peer, done = std::move(done)](CURLcode code) {
    admission().leave(peer);
    done(code);
  };
}

// One multi handle and the event loop that drives it. libcurl says which
// sockets it waits on and when it next needs time (the socket and timer
// callbacks); the loop waits on exactly those and tells libcurl what
// happened. Everything here runs on the engine's one thread, as libcurl's
// multi handle is not thread-safe.
class Engine {
 public:
  Engine() : multi_(curl_multi_init()) {
    if (multi_ == nullptr) throw HttpTransportError("cannot start the outgoing HTTP engine");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Engine() {
    work_.reset();
    io_.stop();
    thread_.join();
    // The sockets are libcurl's to close.
    for (auto& [fd, watched] : sockets_) watched->descriptor.release();
    sockets_.clear();
    for (auto& [handle, running] : running_) curl_multi_remove_handle(multi_, handle);
    running_.clear();
    curl_multi_cleanup(multi_);
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Thread-safe.
  void start(std::shared_ptr<Transfer> transfer, Completion done) {
    asio::post(io_, [this, transfer = std::move(transfer), done = std::move(done)]() mutable {
      if (cancelled_) {
        done(CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      CURL* handle = transfer->handle();
      if (curl_multi_add_handle(multi_, handle) != CURLM_OK) {
        done(CURLE_FAILED_INIT);
        return;
      }
      running_.emplace(handle, Running{std::move(transfer), std::move(done)});
    });
  }

  // Thread-safe.
  void cancel_all() {
    asio::post(io_, [this] {
      cancelled_ = true;
      std::map<CURL*, Running> ended;
      ended.swap(running_);
      for (auto& [handle, running] : ended) {
        curl_multi_remove_handle(multi_, handle);
        running.done(CURLE_ABORTED_BY_CALLBACK);
      }
    });
  }

 private:
  struct Running {
    std::shared_ptr<Transfer> transfer;
    Completion done;
  };

  // A socket that libcurl waits on. The generation tells a socket from a later
  // one that got the same descriptor number.
  struct Watched {
    Watched(asio::io_context& io, std::uint64_t generation)
        : descriptor(io), generation(generation) {}
    Descriptor descriptor;
    std::uint64_t generation;
    int action = CURL_POLL_NONE;
    bool reading = false;
    bool writing = false;
  };

  static int on_socket(CURL*, curl_socket_t fd, int action, void* engine, void*) {
    static_cast<Engine*>(engine)->watch(fd, action);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* engine) {
    static_cast<Engine*>(engine)->schedule(timeout_ms);
    return 0;
  }

  void watch(curl_socket_t fd, int action) {
    if (action == CURL_POLL_REMOVE) {
      const auto found = sockets_.find(fd);
      if (found == sockets_.end()) return;
      // libcurl closes the socket itself, after this call.
      found->second->descriptor.release();
      sockets_.erase(found);
      return;
    }
    auto& watched = sockets_[fd];
    if (!watched) {
      watched = std::make_unique<Watched>(io_, ++generations_);
      boost::system::error_code ignored;
      watched->descriptor.assign(fd, ignored);
    }
    watched->action = action;
    arm(fd, *watched);
  }

  void arm(curl_socket_t fd, Watched& watched) {
    if ((watched.action & CURL_POLL_IN) != 0 && !watched.reading) {
      watched.reading = true;
      wait(fd, watched, CURL_CSELECT_IN);
    }
    if ((watched.action & CURL_POLL_OUT) != 0 && !watched.writing) {
      watched.writing = true;
      wait(fd, watched, CURL_CSELECT_OUT);
    }
  }

  Watched* find(curl_socket_t fd, std::uint64_t generation) {
    const auto found = sockets_.find(fd);
    return found != sockets_.end() && found->second->generation == generation ? found->second.get()
                                                                              : nullptr;
  }

  // Queuing a wait re-reads the socket's readiness, so readiness that came
  // before the wait, or data that libcurl left unread, is not missed.
  void wait(curl_socket_t fd, Watched& watched, int direction) {
    const bool in = direction == CURL_CSELECT_IN;
    watched.descriptor.async_wait(
        in ? Descriptor::wait_read : Descriptor::wait_write,
        [this, fd, generation = watched.generation, in](const boost::system::error_code& error) {
          Watched* current = find(fd, generation);
          if (current == nullptr) return;
          (in ? current->reading : current->writing) = false;
          if (error == asio::error::operation_aborted) return;
          if ((current->action & (in ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
          act(fd, error ? CURL_CSELECT_ERR : (in ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
          if (error) return;
          if (Watched* still = find(fd, generation)) arm(fd, *still);
        });
  }

  void schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      const CURLcode result = message->data.result;
      curl_multi_remove_handle(multi_, handle);
      const auto found = running_.find(handle);
      if (found == running_.end()) continue;
      Running ended = std::move(found->second);
      running_.erase(found);
      ended.done(result);
    }
  }

  // Declared first, destroyed last: the descriptors and the timer belong to it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::steady_timer timer_{io_};
  CURLM* multi_;
  std::map<curl_socket_t, std::unique_ptr<Watched>> sockets_;
  std::map<CURL*, Running> running_;
  std::uint64_t generations_ = 0;
  bool cancelled_ = false;
  std::thread thread_;
};

Engine& engine() {
  global_init();
  static Engine instance;
  return instance;
}

}  // namespace

Transfer::Transfer(std::string_view url)
    : handle_((global_init(), curl_easy_init())), peer_(peer_of(url)) {
  if (handle_ == nullptr) throw HttpTransportError("cannot start an HTTP exchange");
}

Transfer::~Transfer() { curl_easy_cleanup(handle_); }

boost::asio::awaitable<CURLcode> perform(std::shared_ptr<Transfer> transfer) {
  Engine& driver = engine();
  admission().enter(transfer->peer());
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(
      [&driver](auto handler, std::shared_ptr<Transfer> owned) {
        // The caller resumes on its own executor, never on the engine's thread.
        auto caller = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        const std::string peer = owned->peer();
        driver.start(std::move(owned), leaving(peer, [held, caller](CURLcode code) {
                       asio::post(caller, [held, code] {
                         auto resume = std::move(*held);
                         std::move(resume)(code);
                       });
                     }));
      },
      asio::use_awaitable, std::move(transfer));
}

CURLcode perform_blocking(std::shared_ptr<Transfer> transfer) {
  auto ended = std::make_shared<std::promise<CURLcode>>();
  std::future<CURLcode> result = ended->get_future();
  Engine& driver = engine();
  admission().enter(transfer->peer());
  const std::string peer = transfer->peer();
  driver.start(std::move(transfer),
               leaving(peer, [ended](CURLcode code) { ended->set_value(code); }));
  return result.get();
}

void cancel_all() {
  admission().close();
  engine().cancel_all();
}

std::size_t max_answer_bytes() {
  static const std::size_t limit = settings().MAX_ANSWER_BYTES;
  return limit;
}

}  // namespace velmo::outgoing
