// Logging: one named spdlog logger per module ("tavlen_velmo.factory.swapforge"
// and so on), all writing through one shared sink. Thread-safe.
//
// The level comes from VELMO_LOG_LEVEL (trace, debug, info, warn, error,
// critical, off; info by default). A value that names no level counts as info,
// and the first logger made says so in a warning on "velmo.log". Tests see
// what was logged through a LogCapture.
//
// A record is always one line: control characters in its text (line breaks,
// tabs, terminal escapes, C1 controls) are written as escapes ("\n", "\x1b",
// "\u0085") before any sink sees it, so a value interpolated into a message
// cannot forge lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace velmo {

// Whether `text` holds a character that escape_controls rewrites.
bool needs_escape(std::string_view text);

// `text` with its control characters written as escapes, as every log record is.
std::string escape_controls(std::string_view text);

// The logger named `name`, created on first use. Never null.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

struct LogRecord {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// While alive, records every log record of every logger at debug level and
// above (lowering the loggers' level to debug, and restoring it afterwards).
// One capture at a time; not copyable.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, in order. `logger` empty means every logger.
  std::vector<LogRecord> records(std::string_view logger = {}) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velmo
