#include "host/log.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace velmo {
namespace {

std::mutex g_registry_mutex;

struct ConfiguredLevel {
  spdlog::level::level_enum level = spdlog::level::info;
  std::optional<std::string> unknown;  // a VELMO_LOG_LEVEL that names no level
};

// spdlog reads a name it does not know as "off": taken as it is, a typo would
// silence every log, errors included.
const ConfiguredLevel& configured() {
  static const ConfiguredLevel instance = [] {
    ConfiguredLevel out;
    const char* text = std::getenv("VELMO_LOG_LEVEL");
    if (text == nullptr || *text == '\0') return out;
    const auto level = spdlog::level::from_str(text);
    if (level == spdlog::level::off && std::string_view(text) != "off") {
      out.unknown = text;
    } else {
      out.level = level;
    }
    return out;
  }();
  return instance;
}

// A log record is one line: a line break or terminal control that a value
// brought in (a login name, a DN, a peer's answer) would let it forge lines
// or rewrite the screen. So every control character of the finished text is
// written as an escape; the fixed texts hold none, and stay as they are.
class EscapingSink final : public spdlog::sinks::dist_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!needs_escape(payload)) {
      dist_sink::sink_it_(msg);
      return;
    }
    const std::string escaped = escape_controls(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = escaped;
    dist_sink::sink_it_(copy);
  }
};

}  // namespace

bool needs_escape(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && at + 1 < text.size() &&
               static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++at]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

// Every logger writes through this sink; a capture attaches itself to it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static const auto sink = [] {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<EscapingSink>();
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    // A capture lowers the loggers' level; the console keeps the configured one.
    console->set_level(configured().level);
    dist->add_sink(console);
    return dist;
  }();
  return sink;
}

spdlog::level::level_enum g_level = configured().level;

std::shared_ptr<spdlog::logger> find_or_make_logger(std::string_view name) {
  std::lock_guard lock(g_registry_mutex);
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, shared_sink());
  logger->set_level(g_level);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void report_unknown_level() {
  if (const auto& unknown = configured().unknown) {
    find_or_make_logger("velmo.log")
        ->warn(
            "VELMO_LOG_LEVEL: unknown level \"{}\" (expected trace, debug, info, warn, error, "
            "critical or off); logging at info",
            *unknown);
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
  auto logger = find_or_make_logger(name);
  static std::once_flag reported;
  std::call_once(reported, report_unknown_level);
  return logger;
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records(std::string_view logger) {
    std::lock_guard lock(mutex_);
    std::vector<LogRecord> out;
    for (const auto& record : records_) {
      if (logger.empty() || record.logger == logger) out.push_back(record);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(LogRecord{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                 msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  std::lock_guard lock(g_registry_mutex);
  shared_sink()->add_sink(sink_);
  spdlog::apply_all(
      [](const std::shared_ptr<spdlog::logger>& l) { l->set_level(spdlog::level::debug); });
  g_level = spdlog::level::debug;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(g_registry_mutex);
  shared_sink()->remove_sink(sink_);
  g_level = configured().level;
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(g_level); });
}

std::vector<LogRecord> LogCapture::records(std::string_view logger) const {
  return sink_->records(logger);
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace velmo
