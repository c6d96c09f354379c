/*
 * Builds the process settings from optional VELMO_* environment variables, each validated, keeping
 * Settings' defaults for those unset; settings() loads them once on first use. Relative paths are
 * made absolute against the working directory. The pack path, when unset, is found by searching
 * beside the executable, the host library and the build tree. prepare_data_dir must run before
 * tokens are signed: it creates the data folders with owner-only mode and, when SECRET_KEY is
 * empty, reads or creates a persistent key in the data folder, publishing a new one with link().
 */
#include "host/settings.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/rand.h>

#include "host/errors.hpp"
#include "host/http/cors.hpp"
#include "host/log.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackFileName = "libtavlen_velmo.so";

// An empty value counts as unset, so VELMO_X= behaves like leaving VELMO_X out.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Every message begins with the variable's name, so a bad setting is named in the error.
[[noreturn]] void invalid(std::string_view variable, std::string_view reason) {
  throw InvalidValueError(std::string(variable) + ": " + std::string(reason));
}

template <class Int>
Int parse_number(const char* variable, const std::string& text, Int min, Int max) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: " 5", "+5" and "5s" are refused, and from_chars'
  // out-of-range result refuses overflow. Example: VELMO_THREADS=2000 fails with "expected an
  // integer from 0 to 1024, got \"2000\"".
  if (ec != std::errc() || ptr != end || value < min || value > max) {
    invalid(variable, "expected an integer from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", got \"" + text + "\"");
  }
  return value;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // All-whitespace text becomes empty.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> parse_origins(const std::string& text) {
  std::vector<std::string> origins;
  std::string_view rest = text;
  while (!rest.empty()) {
    // npos is clamped to the size, so the last item needs no trailing comma.
    const auto comma = std::min(rest.find(','), rest.size());
    const std::string origin = trimmed(std::string(rest.substr(0, comma)));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    // Empty items are skipped: "a, ,b," yields two origins.
    if (origin.empty()) continue;
    try {
      origins.push_back(http::cors::canonical_origin(origin));
    } catch (const InvalidValueError& error) {
      invalid("VELMO_CORS_ORIGINS", std::string(error.what()) +
                                        " (expected origins such as https://app.example.org)");
    }
  }
  return origins;
}

void parse_listen(const std::string& text, Settings& out) {
  constexpr const char* kVariable = "VELMO_LISTEN";
  // rfind, so that colons inside an IPv6 address stay in the host: "[::1]:8080" gives host "::1"
  // and port 8080. Both sides must be non-empty; port 0 is accepted.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    invalid(kVariable, "expected host:port, got \"" + text + "\"");
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    // At least one character between the brackets: "[]" is refused.
    if (host.size() < 3 || host.back() != ']') {
      invalid(kVariable, "expected [address]:port, got \"" + text + "\"");
    }
    host = host.substr(1, host.size() - 2);
  }
  out.LISTEN_HOST = std::move(host);
  out.LISTEN_PORT = parse_number<std::uint16_t>(kVariable, text.substr(colon + 1), 0, 65535);
}

fs::path executable_dir() {
  std::error_code ec;
  // Falls back to the working directory when /proc/self/exe cannot be read.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// The folder of the shared library that holds this code: installed, the pack
// sits beside it.
std::optional<fs::path> host_library_dir() {
  Dl_info info{};
  // dladdr on a function of this file names the object that holds it: the host library, or the
  // executable itself when linked in statically. That name may be relative, hence fs::absolute.
  if (dladdr(reinterpret_cast<void*>(&load_settings_from_env), &info) == 0 ||
      info.dli_fname == nullptr) {
    return std::nullopt;
  }
  return fs::absolute(fs::path(info.dli_fname)).parent_path();
}

// Installed, the pack lies beside the executable or the host library; in the
// build tree, in the pack's own output folder.
std::string default_pack_path() {
  const fs::path exe_dir = executable_dir();
  std::vector<fs::path> candidates{exe_dir / kPackFileName};
  if (auto lib_dir = host_library_dir()) candidates.push_back(*lib_dir / kPackFileName);
  candidates.push_back(exe_dir.parent_path() / "tavlen_velmo" / kPackFileName);
  // The first candidate that exists wins, in this order. When none does, the one beside the
  // executable is returned, so the load error names that place.
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.lexically_normal().string();
  }
  return candidates.front().string();
}

std::string absolute_path(const std::string& path) {
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

// Each byte gives two hex digits: 32 bytes make a 64-character key.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw RuntimeError("cannot draw random bytes for the secret key");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char c : raw) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0f]);
  }
  return hex;
}

std::string read_secret_file(const fs::path& path) {
  struct stat info {};
  // Only warns when group or other permission bits are set. A failing stat is passed over and left
  // to the open below to report.
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    get_logger("velmo.settings")
        ->warn("the secret key file {} can be read by other users; chmod 600 it", path.string());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeError("cannot read the secret key file " + path.string());
  std::stringstream content;
  content << in.rdbuf();
  // Trimmed, so the newline that load_or_create_secret writes is not part of the key.
  std::string key = trimmed(content.str());
  if (key.empty()) throw RuntimeError("the secret key file " + path.string() + " is empty");
  return key;
}

// The key is complete on disk before it gets its name: written to a private
// temporary file, synced, then linked into place. link() never replaces an
// existing file, so of two processes starting at once the first to link wins
// and the other reads that key, never a half-written one.
std::string load_or_create_secret(const fs::path& path) {
  std::error_code ec;
  // A key already on disk is always reused, so tokens signed before a restart stay valid.
  if (fs::exists(path, ec)) return read_secret_file(path);
  const std::string key = random_hex(32);
  std::string temp = (path.parent_path() / ".secret_key.XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    throw RuntimeError("cannot create the secret key file " + path.string() + ": " +
                       std::strerror(errno));
  }
  const std::string line = key + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Linked only when the whole key reached the disk.
  const bool linked = written && synced && ::link(temp.c_str(), path.c_str()) == 0;
  // Saved at once: unlink below may change errno.
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (!written || !synced) throw RuntimeError("cannot write the secret key file " + path.string());
  if (!linked) {
    // EEXIST means another process linked first; its key is read so that both use the same one.
    if (link_error == EEXIST) return read_secret_file(path);
    throw RuntimeError("cannot create the secret key file " + path.string() + ": " +
                       std::strerror(link_error));
  }
  return key;
}

}  // namespace

Settings load_settings_from_env() {
  Settings out;
  // Order matters: DATA_DIR is set before the defaults derived from it, and MAX_BODY_BYTES before
  // BODY_BUDGET_BYTES, which uses it as a minimum.
  if (auto listen = env("VELMO_LISTEN")) parse_listen(*listen, out);
  out.DATA_DIR = absolute_path(env("VELMO_DATA_DIR").value_or("./data"));
  const fs::path data(out.DATA_DIR);
  out.DATABASE_URL = env("VELMO_DATABASE_URL").value_or("sqlite:" + (data / "velmo.db").string());
  // Left empty here; prepare_data_dir then loads or creates the key.
  out.SECRET_KEY = env("VELMO_SECRET_KEY").value_or("");
  out.ADMIN_PASSWORD = env("VELMO_ADMIN_PASSWORD");
  if (auto pack = env("VELMO_PACK_PATH")) {
    out.PACK_PATH = *pack;
  } else {
    out.PACK_PATH = default_pack_path();
  }
  // An override that is relative resolves against the working directory, not DATA_DIR.
  out.SCRIPT_DIR = absolute_path(env("VELMO_SCRIPT_DIR").value_or((data / "scripts").string()));
  out.EXCEL_PATH = absolute_path(env("VELMO_EXCEL_PATH").value_or((data / "excel").string()));
  out.UPLOAD_DIR = absolute_path(env("VELMO_UPLOAD_DIR").value_or((data / "uploads").string()));
  if (auto minutes = env("VELMO_ACCESS_TOKEN_EXPIRE_MINUTES")) {
    // A year at most keeps "now + validity" far from any overflow.
    out.ACCESS_TOKEN_EXPIRE_MINUTES =
        parse_number<int>("VELMO_ACCESS_TOKEN_EXPIRE_MINUTES", *minutes, 1, 366 * 24 * 60);
  }
  if (auto bytes = env("VELMO_MAX_BODY_BYTES")) {
    out.MAX_BODY_BYTES = parse_number<std::size_t>("VELMO_MAX_BODY_BYTES", *bytes, 1,
                                                   std::numeric_limits<std::size_t>::max());
  }
  if (auto threads = env("VELMO_THREADS")) {
    out.THREADS = parse_number<unsigned>("VELMO_THREADS", *threads, 0, 1024);
  }
  if (auto bytes = env("VELMO_BODY_BUDGET_BYTES")) {
    // The budget may not be smaller than one body: with MAX_BODY_BYTES=1000,
    // VELMO_BODY_BUDGET_BYTES=500 is refused.
    out.BODY_BUDGET_BYTES =
        parse_number<std::size_t>("VELMO_BODY_BUDGET_BYTES", *bytes, out.MAX_BODY_BYTES,
                                  std::numeric_limits<std::size_t>::max());
  } else {
    // An unset budget is raised to MAX_BODY_BYTES when that is larger.
    out.BODY_BUDGET_BYTES = std::max(out.BODY_BUDGET_BYTES, out.MAX_BODY_BYTES);
  }
  if (auto seconds = env("VELMO_STOP_GRACE_SECONDS")) {
    out.STOP_GRACE_SECONDS = parse_number<int>("VELMO_STOP_GRACE_SECONDS", *seconds, 0, 3600);
  }
  if (auto connections = env("VELMO_MAX_CONNECTIONS")) {
    out.MAX_CONNECTIONS =
        parse_number<std::size_t>("VELMO_MAX_CONNECTIONS", *connections, 1, 1000000);
  }
  if (auto connections = env("VELMO_MAX_CONNECTIONS_PER_ADDRESS")) {
    out.MAX_CONNECTIONS_PER_ADDRESS =
        parse_number<std::size_t>("VELMO_MAX_CONNECTIONS_PER_ADDRESS", *connections, 0, 1000000);
  }
  if (auto bytes = env("VELMO_MAX_ANSWER_BYTES")) {
    out.MAX_ANSWER_BYTES = parse_number<std::size_t>("VELMO_MAX_ANSWER_BYTES", *bytes, 1,
                                                     std::numeric_limits<std::int64_t>::max());
  }
  if (auto logins = env("VELMO_SSO_PENDING_LOGINS")) {
    out.SSO_PENDING_LOGINS =
        parse_number<std::size_t>("VELMO_SSO_PENDING_LOGINS", *logins, 1, 10000000);
  }
  if (auto seconds = env("VELMO_BODY_TIMEOUT_SECONDS")) {
    out.BODY_TIMEOUT_SECONDS = parse_number<int>("VELMO_BODY_TIMEOUT_SECONDS", *seconds, 1, 86400);
  }
  if (auto rate = env("VELMO_BODY_MIN_RATE")) {
    out.BODY_MIN_RATE =
        parse_number<std::size_t>("VELMO_BODY_MIN_RATE", *rate, 0, std::size_t{1} << 40);
  }
  if (auto seconds = env("VELMO_BODY_RATE_GRACE_SECONDS")) {
    out.BODY_RATE_GRACE_SECONDS =
        parse_number<int>("VELMO_BODY_RATE_GRACE_SECONDS", *seconds, 0, 3600);
  }
  if (auto exchanges = env("VELMO_MAX_EXCHANGES_PER_PROVIDER")) {
    out.MAX_EXCHANGES_PER_PROVIDER =
        parse_number<std::size_t>("VELMO_MAX_EXCHANGES_PER_PROVIDER", *exchanges, 1, 100000);
  }
  if (auto url = env("VELMO_PUBLIC_URL")) {
    // Only the scheme is checked; the rest of the address is kept as given.
    if (!url->starts_with("http://") && !url->starts_with("https://")) {
      invalid("VELMO_PUBLIC_URL", "expected an http or https address, got \"" + *url + "\"");
    }
    out.PUBLIC_URL = *url;
  }
  if (auto origins = env("VELMO_CORS_ORIGINS")) out.CORS_ORIGINS = parse_origins(*origins);
  return out;
}

Settings& settings() {
  // A function-local static: loaded on the first call, once, even with several threads. If loading
  // throws, the next call tries again. The reference is mutable, so that prepare_data_dir can fill
  // SECRET_KEY.
  static Settings instance = load_settings_from_env();
  return instance;
}

void make_private_dir(const std::string& path) {
  fs::path made;
  // Each level is made with mode 0700; levels that already exist are kept with their own mode.
  // Example: "/a/b" skips the root "/", then makes /a and /a/b. The empty last part of a path with
  // a trailing slash is skipped.
  for (const auto& part : fs::path(path).lexically_normal()) {
    made /= part;
    if (part.empty() || part == made.root_path()) continue;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      throw RuntimeError("cannot create the folder " + made.string() + ": " + std::strerror(errno));
    }
  }
}

void prepare_data_dir(Settings& s) {
  // Made first and alone with mkdir's own mode: no moment at which another
  // local user could open it.
  std::error_code ignored;  // what fails here fails the mkdir below
  // The parent folders get the default mode; only DATA_DIR itself is made private.
  fs::create_directories(fs::path(s.DATA_DIR).parent_path(), ignored);
  if (::mkdir(s.DATA_DIR.c_str(), 0700) != 0 && errno != EEXIST) {
    throw RuntimeError("cannot create the folder " + s.DATA_DIR + ": " + std::strerror(errno));
  }
  // These may lie outside DATA_DIR, so each gets its own private chain of folders.
  for (const auto* dir : {&s.SCRIPT_DIR, &s.EXCEL_PATH, &s.UPLOAD_DIR}) {
    make_private_dir(*dir);
  }
  // Done last, once DATA_DIR exists to hold the key file.
  if (s.SECRET_KEY.empty())
    s.SECRET_KEY = load_or_create_secret(fs::path(s.DATA_DIR) / "secret_key");
}

}  // namespace velmo
