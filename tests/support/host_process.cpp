/*
 * Starts the host executable as a child process with a controlled environment, waits for it to
 * report its listening port in its log, and stops it again on destruction. The constructor blocks
 * until the log shows the port, the child exits, or 60 seconds pass; url() and
 * admin_authorization() rely on the port found there. stop_within() and the destructor share pid_,
 * which is set to -1 once the child has been reaped, so a finished process is not signalled again.
 */
#include "tests/support/host_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.hpp"

extern char** environ;

namespace velmo::testing {

HostProcess::HostProcess(Options options) {
  char pattern[] = "/tmp/velmo-host-test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  work_dir_ = pattern;
  log_path_ = work_dir_ + "/host.log";
  data_dir_ = options.data_dir.value_or(work_dir_ + "/data");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Inherited VELMO_ variables are dropped, so the caller's shell cannot change the host; only
    // the ones set below reach it.
    if (eq != std::string::npos && entry.rfind("VELMO_", 0) != 0) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  env["VELMO_DATA_DIR"] = data_dir_;
  if (!options.without_defaults) {
    // Port 0 lets the system choose a free port; the real one is read from the log further down.
    env["VELMO_LISTEN"] = "127.0.0.1:0";
    env["VELMO_PACK_PATH"] = VELMO_PACK_FILE;
    env["VELMO_ADMIN_PASSWORD"] = kAdminPassword;
    env["VELMO_THREADS"] = "2";
  }
  if (options.database_url) env["VELMO_DATABASE_URL"] = *options.database_url;
  // Entries of options.environment are applied last, so they override both the defaults and the
  // database URL.
  for (const auto& [name, value] : options.environment) env[name] = value;

  std::vector<std::string> env_strings;
  // The map orders the variables by name and keeps one value per name. env_strings must outlive
  // posix_spawn because envp points into its buffers.
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // stderr is duplicated onto the log file opened as stdout, so both streams land in the one file
  // that output() reads.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string exe = VELMO_HOST_EXE;
  char* argv[] = {exe.data(), nullptr};
  int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + exe);

  const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const std::string text = output();
    // The whole log is reread on each 20 ms round until the listening line appears, and the first
    // match decides the port.
    if (std::regex_search(text, match, listening)) {
      port_ = std::stoi(match[1]);
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A child ended by a signal is reported in the shell's style, 128 plus the signal number;
      // for example, 143 for SIGTERM.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (options.start_may_fail) return;
      throw std::runtime_error("velmo-host exited during start-up:\n" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("velmo-host did not start in time:\n" + output());
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Polls up to 500 times at 10 ms, about five seconds, for an exit after SIGTERM, and only then
    // sends SIGKILL and waits without a bound.
    for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code ignored;
  // Errors are ignored because a destructor must not throw. Only work_dir_ is removed, which holds
  // the log and the default data folder.
  std::filesystem::remove_all(work_dir_, ignored);
}

bool HostProcess::stop_within(std::chrono::seconds bound) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    // On timeout pid_ is kept, so the destructor later sends SIGTERM again and, if needed,
    // SIGKILL.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return true;
}

std::string HostProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HostProcess::output() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string HostProcess::admin_authorization() const {
  auto answer = http_request("POST", url("/api/v1/login/access-token"),
                             std::string("username=admin&password=") + kAdminPassword,
                             {"Content-Type: application/x-www-form-urlencoded"});
  if (answer.status != 200) throw std::runtime_error("admin login failed: " + answer.body);
  // The login answer must be JSON with an access_token string; at() and get() throw when it is
  // not.
  return "Authorization: Bearer " +
         nlohmann::json::parse(answer.body).at("access_token").get<std::string>();
}

}  // namespace velmo::testing
