#include "host/outgoing.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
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

// How an exchange ended: libcurl's result, or the reason it was never started.
struct Outcome {
  CURLcode code = CURLE_OK;
  std::optional<std::string> refusal;
};

// Called on the engine's thread when an exchange ends or is refused.
using Completion = std::function<void(Outcome)>;

// Whether cancel_all has run; read from any thread.
std::atomic<bool> stopping_flag{false};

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

// One multi handle and the event loop that drives it. libcurl says which
// sockets it waits on and when it next needs time (the socket and timer
// callbacks); the loop waits on exactly those and tells libcurl what
// happened. Everything here runs on the engine's one thread, as libcurl's
// multi handle is not thread-safe; so does the count of exchanges per peer
// and the queue of those waiting for a slot, which therefore need no lock.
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
  void start(std::shared_ptr<Transfer> transfer, std::chrono::milliseconds slot_wait,
             Completion done) {
    asio::post(
        io_, [this, transfer = std::move(transfer), slot_wait, done = std::move(done)]() mutable {
          if (cancelled_) {
            done(Outcome{CURLE_OK, std::string(kStoppingText)});
            return;
          }
          const std::string peer_name = transfer->peer();
          Peer& peer = peers_[peer_name];
          const std::size_t cap = settings().MAX_EXCHANGES_PER_PROVIDER;
          if (peer.running < cap) {
            launch(peer_name, peer, std::move(transfer), std::move(done));
            forget_if_idle(peer_name);
            return;
          }
          if (peer.waiting.size() >= cap * kWaitersPerSlot) {
            const std::size_t running = peer.running;
            forget_if_idle(peer_name);
            done(Outcome{CURLE_OK, std::to_string(running) + " exchanges to " + peer_name +
                                       " are in flight and as many requests wait already"});
            return;
          }
          auto waiter = std::make_shared<Waiter>(io_, std::move(transfer), std::move(done));
          peer.waiting.push_back(waiter);
          waiter->timer.expires_after(slot_wait);
          waiter->timer.async_wait([this, waiter, peer_name](const boost::system::error_code&) {
            if (waiter->settled) return;
            waiter->settled = true;
            Peer& waited = peers_[peer_name];
            std::erase(waited.waiting, waiter);
            const std::size_t running = waited.running;
            forget_if_idle(peer_name);
            waiter->done(Outcome{CURLE_OK, std::to_string(running) + " exchanges to " + peer_name +
                                               " stayed in flight for as long as a request waits"});
          });
        });
  }

  // Thread-safe.
  void cancel_all() {
    asio::post(io_, [this] {
      cancelled_ = true;
      std::map<CURL*, Running> ended;
      ended.swap(running_);
      std::map<std::string, Peer> peers;
      peers.swap(peers_);
      for (auto& [handle, running] : ended) {
        curl_multi_remove_handle(multi_, handle);
        running.done(Outcome{CURLE_ABORTED_BY_CALLBACK, std::nullopt});
      }
      for (auto& [name, peer] : peers) {
        for (const auto& waiter : peer.waiting) {
          waiter->settled = true;
          waiter->timer.cancel();
          waiter->done(Outcome{CURLE_OK, std::string(kStoppingText)});
        }
      }
    });
  }

 private:
  static constexpr std::string_view kStoppingText =
      "the host is stopping: no new outgoing exchange";

  struct Running {
    std::shared_ptr<Transfer> transfer;
    Completion done;
    std::string peer;
  };

  // A request waiting for a slot of its peer, until its timer ends the wait.
  struct Waiter {
    Waiter(asio::io_context& io, std::shared_ptr<Transfer> transfer, Completion done)
        : transfer(std::move(transfer)), done(std::move(done)), timer(io) {}
    std::shared_ptr<Transfer> transfer;
    Completion done;
    asio::steady_timer timer;
    bool settled = false;  // started, refused or cancelled: the timer has nothing to do
  };

  struct Peer {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;  // first come, first served
  };

  // Starts the exchange in a slot of `peer`. The caller forgets the peer when
  // it stays idle (the exchange could not start).
  void launch(const std::string& peer_name, Peer& peer, std::shared_ptr<Transfer> transfer,
              Completion done) {
    CURL* handle = transfer->handle();
    if (curl_multi_add_handle(multi_, handle) != CURLM_OK) {
      done(Outcome{CURLE_FAILED_INIT, std::nullopt});
      return;
    }
    ++peer.running;
    running_.emplace(handle, Running{std::move(transfer), std::move(done), peer_name});
  }

  // An exchange to `peer_name` ended: its slot goes to the longest waiting.
  void release(const std::string& peer_name) {
    const auto found = peers_.find(peer_name);
    if (found == peers_.end()) return;
    Peer& peer = found->second;
    if (peer.running > 0) --peer.running;
    const std::size_t cap = settings().MAX_EXCHANGES_PER_PROVIDER;
    while (peer.running < cap && !peer.waiting.empty()) {
      const std::shared_ptr<Waiter> next = std::move(peer.waiting.front());
      peer.waiting.pop_front();
      next->settled = true;
      next->timer.cancel();
      launch(peer_name, peer, std::move(next->transfer), std::move(next->done));
    }
    forget_if_idle(peer_name);
  }

  void forget_if_idle(const std::string& peer_name) {
    const auto found = peers_.find(peer_name);
    if (found != peers_.end() && found->second.running == 0 && found->second.waiting.empty())
      peers_.erase(found);
  }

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
      release(ended.peer);
      ended.done(Outcome{result, std::nullopt});
    }
  }

  // Declared first, destroyed last: the descriptors and the timer belong to it.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::steady_timer timer_{io_};
  CURLM* multi_;
  std::map<curl_socket_t, std::unique_ptr<Watched>> sockets_;
  std::map<CURL*, Running> running_;
  std::map<std::string, Peer> peers_;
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

namespace {

CURLcode result_of(const Outcome& outcome) {
  if (outcome.refusal) throw OutgoingBusyError(*outcome.refusal);
  return outcome.code;
}

}  // namespace

boost::asio::awaitable<CURLcode> perform(std::shared_ptr<Transfer> transfer,
                                         std::chrono::milliseconds slot_wait) {
  Engine& driver = engine();
  const Outcome outcome =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
          [&driver, slot_wait](auto handler, std::shared_ptr<Transfer> owned) {
            // The caller resumes on its own executor, never on the engine's thread.
            auto caller = asio::prefer(asio::get_associated_executor(handler),
                                       asio::execution::outstanding_work.tracked);
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            driver.start(std::move(owned), slot_wait, [held, caller](Outcome ended) {
              asio::post(caller, [held, ended = std::move(ended)]() mutable {
                auto resume = std::move(*held);
                std::move(resume)(std::move(ended));
              });
            });
          },
          asio::use_awaitable, std::move(transfer));
  co_return result_of(outcome);
}

CURLcode perform_blocking(std::shared_ptr<Transfer> transfer) {
  auto ended = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = ended->get_future();
  engine().start(std::move(transfer), kSlotWait,
                 [ended](Outcome outcome) { ended->set_value(std::move(outcome)); });
  return result_of(result.get());
}

void cancel_all() {
  stopping_flag = true;
  engine().cancel_all();
}

bool stopping() { return stopping_flag; }

std::size_t max_answer_bytes() {
  static const std::size_t limit = settings().MAX_ANSWER_BYTES;
  return limit;
}

}  // namespace velmo::outgoing
