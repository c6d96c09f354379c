/*
 * Serves a minimal LDAP over TCP on a loopback port for tests. A background acceptor thread starts
 * one session thread per connection, and each session reassembles BER messages from the stream and
 * answers bind and search requests according to the mode. Bind names, credentials and the
 * connection count are recorded under one mutex, so tests can read them while sessions run. A pipe
 * serves as the stop signal: every blocking wait also polls its read end, so one byte written by
 * the destructor wakes the acceptor and all sessions before they are joined.
 */
#include "tests/support/ldap_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace velmo::testing {
namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kBindRequest = 0x60;
constexpr unsigned char kUnbindRequest = 0x42;
constexpr unsigned char kSearchRequest = 0x63;

std::string ber_length(std::size_t length) {
  // Lengths below 128 take a single byte. Longer ones use 0x81 or 0x82 followed by one or two
  // length bytes; for example, 300 becomes 82 01 2C.
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  if (length < 0x100) return std::string{'\x81', static_cast<char>(length)};
  return std::string{'\x82', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
}

std::string tlv(unsigned char tag, std::string_view content) {
  // Emits tag, encoded length and content; nesting tlv() calls yields constructed elements with
  // correct outer lengths.
  return std::string(1, static_cast<char>(tag)) + ber_length(content.size()) + std::string(content);
}

// A whole message: the client's message id (as it sent it) and one operation.
std::string message(std::string_view message_id, std::string_view operation) {
  return tlv(kSequence, tlv(0x02, message_id) + std::string(operation));
}

// resultCode success, empty matchedDN, empty diagnosticMessage.
std::string success(unsigned char tag) {
  return tlv(tag, std::string("\x0a\x01\x00\x04\x00\x04\x00", 7));
}

// One BER element read from `data` at `at`: its tag and content; none when
// `data` does not hold it whole yet.
struct Element {
  unsigned char tag;
  std::string_view content;
  std::size_t end;
};

std::optional<Element> element_at(std::string_view data, std::size_t at) {
  // A tag and a first length byte must both be present before anything can be read.
  if (at + 2 > data.size()) return std::nullopt;
  const auto tag = static_cast<unsigned char>(data[at]);
  std::size_t length = static_cast<unsigned char>(data[at + 1]);
  std::size_t start = at + 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    // Long-form lengths of one to three bytes are accepted. Zero length bytes or more than three
    // give none, just as incomplete data does.
    if (bytes == 0 || bytes > 3 || start + bytes > data.size()) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      length = (length << 8) | static_cast<unsigned char>(data[start + i]);
    }
    start += bytes;
  }
  // Only an element held whole is returned. end points just past its content, where the next
  // element begins.
  if (start + length > data.size()) return std::nullopt;
  return Element{tag, data.substr(start, length), start + length};
}

}  // namespace

struct LdapStub::Impl {
  Mode mode;
  std::string entry_dn;
  int listener = -1;
  // A byte on the write end makes wait_readable() return false in every thread polling the read
  // end.
  int stop_pipe[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::thread> sessions;
  std::vector<int> sockets;
  int accepted = 0;
  std::vector<StubBind> binds;

  // Waits for `fd` to be readable; false once the stub stops.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    // Blocks with no timeout and simply retries whenever poll fails, for example on EINTR.
    while (::poll(fds, 2, -1) < 0) {
    }
    // The stop signal takes precedence: a pending stop byte ends the wait even when fd is also
    // readable. The byte is never read, so every later wait sees it too.
    return (fds[1].revents & POLLIN) == 0;
  }

  void accept_loop() {
    while (wait_readable(listener)) {
      const int socket = ::accept(listener, nullptr, nullptr);
      if (socket < 0) continue;
      // The counter, socket list and thread list change together under the mutex, which the
      // destructor also takes before taking the threads out.
      const std::lock_guard lock(mutex);
      ++accepted;
      sockets.push_back(socket);
      sessions.emplace_back([this, socket] { serve(socket); });
    }
  }

  void serve(int socket) {
    std::string received;
    char chunk[4096];
    while (wait_readable(socket)) {
      const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      // Silent mode consumes and discards input, so clients can connect and send but never get an
      // answer.
      if (mode == Mode::kSilent) continue;
      received.append(chunk, static_cast<std::size_t>(got));
      // One chunk may hold several messages, and one message may span chunks. Whole elements are
      // answered and cut off the front, while a partial remainder waits for the next recv.
      while (const auto whole = element_at(received, 0)) {
        if (!answer(socket, whole->content)) return;
        received.erase(0, whole->end);
      }
    }
  }

  // Answers one message; false when the client said goodbye.
  bool answer(int socket, std::string_view content) {
    // content is the body of the outer sequence: the message id comes first, then the operation
    // element.
    const auto id = element_at(content, 0);
    if (!id) return false;
    const auto operation = element_at(content, id->end);
    if (!operation) return false;
    std::string reply;
    if (operation->tag == kUnbindRequest) return false;
    if (operation->tag == kBindRequest) {
      const auto version = element_at(operation->content, 0);
      // A bind's fields are read in the order version, name, credentials; a missing one leaves the
      // later ones empty in the recorded bind.
      const auto name = version ? element_at(operation->content, version->end) : std::nullopt;
      const auto credentials = name ? element_at(operation->content, name->end) : std::nullopt;
      {
        const std::lock_guard lock(mutex);
        binds.push_back({name ? std::string(name->content) : std::string(),
                         credentials ? std::string(credentials->content) : std::string()});
      }
      reply = message(id->content, success(0x61));
    } else if (operation->tag == kSearchRequest && mode == Mode::kBindsOnly) {
      return true;
    } else if (operation->tag == kSearchRequest) {
      // A search gets one entry holding entry_dn with an empty attribute list, then a done
      // message, both under the client's message id.
      reply = message(id->content, tlv(0x64, tlv(0x04, entry_dn) + tlv(kSequence, ""))) +
              message(id->content, success(0x65));
    } else {
      return true;  // abandon and the like need no answer
    }
    // A short or failed send ends the session. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE in the test process.
    return ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(reply.size());
  }
};

LdapStub::LdapStub(Mode mode, std::string entry_dn) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->entry_dn = std::move(entry_dn);
  if (::pipe(impl_->stop_pipe) != 0) throw std::runtime_error("LdapStub: no pipe");
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (impl_->listener < 0 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("LdapStub: cannot listen");
  }
  impl_->port = ntohs(address.sin_port);
  // The thread captures the raw Impl pointer; impl_ keeps the object alive until the destructor
  // has joined the thread.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

LdapStub::~LdapStub() {
  const char stop = 1;
  // One byte is enough: it is never consumed, so the acceptor and every session see the pipe
  // readable and stop.
  [[maybe_unused]] const auto written = ::write(impl_->stop_pipe[1], &stop, 1);
  impl_->acceptor.join();
  std::vector<std::thread> sessions;
  {
    const std::lock_guard lock(impl_->mutex);
    // The threads are swapped out under the lock. accept_loop has already ended, so no session can
    // be added after this.
    sessions.swap(impl_->sessions);
  }
  for (auto& session : sessions) session.join();
  // Sockets are closed only after every session has been joined, so no session reads from a closed
  // descriptor.
  for (const int socket : impl_->sockets) ::close(socket);
  ::close(impl_->listener);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
}

std::string LdapStub::url() const { return "ldap://127.0.0.1:" + std::to_string(impl_->port); }

int LdapStub::connections() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::vector<StubBind> LdapStub::binds() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->binds;
}

}  // namespace velmo::testing
