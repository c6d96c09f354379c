// A real `velmo-host` process for end-to-end tests: a free port, the pack from
// this build, its own data folder (or the caller's), SQLite unless a database
// URL is given. Stopped with SIGTERM when the object goes; its own folders
// are removed then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace velmo::testing {

class HostProcess {
 public:
  struct Options {
    std::optional<std::string> database_url;         // default: SQLite in the data folder
    std::map<std::string, std::string> environment;  // VELMO_* variables, over the defaults
    // A data folder of the caller's, kept afterwards; by default a new one.
    std::optional<std::string> data_dir;
    // Only the VELMO_* variables of `environment` (and data_dir), none of the defaults.
    bool without_defaults = false;
    // An exit during start-up is recorded (exit_code()) instead of thrown.
    bool start_may_fail = false;
  };

  static constexpr const char* kAdminPassword = "test-admin-password";

  explicit HostProcess(Options options);
  HostProcess() : HostProcess(Options{}) {}
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The exit code when the process ended during start-up; none while it serves.
  std::optional<int> exit_code() const { return exit_code_; }

  std::string url(const std::string& path) const;  // "http://127.0.0.1:PORT" + path
  const std::string& data_dir() const { return data_dir_; }

  // A bearer header for the first administrator ("Authorization: Bearer ...").
  std::string admin_authorization() const;

  // Everything the process wrote to stdout and stderr so far.
  std::string output() const;

  // Sends SIGTERM and waits at most `bound` for the process to end. Whether
  // it ended (it is then gone for good; when not, it goes at destruction).
  bool stop_within(std::chrono::seconds bound);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::optional<int> exit_code_;
  std::string work_dir_;  // removed at the end: the log, and the default data folder
  std::string data_dir_;
  std::string log_path_;
};

}  // namespace velmo::testing
