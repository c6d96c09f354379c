// A real `velmo-host` process for end-to-end tests: its own data folder, a
// free port, the pack from this build, SQLite unless a database URL is given.
// Stopped with SIGTERM (and its folder removed) when the object goes.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace velmo::testing {

class HostProcess {
 public:
  struct Options {
    std::optional<std::string> database_url;          // default: SQLite in the data folder
    std::map<std::string, std::string> environment;  // extra VELMO_* variables
  };

  explicit HostProcess(Options options);
  HostProcess() : HostProcess(Options{}) {}
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  std::string url(const std::string& path) const;  // "http://127.0.0.1:PORT" + path
  const std::string& data_dir() const { return data_dir_; }
  static constexpr const char* kAdminPassword = "test-admin-password";

  // A bearer header for the first administrator ("Authorization: Bearer ...").
  std::string admin_authorization() const;

  // Everything the process wrote to stdout and stderr so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string data_dir_;
  std::string log_path_;
};

}  // namespace velmo::testing
