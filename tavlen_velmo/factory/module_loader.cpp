#include "tavlen_velmo/factory/module_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace tavlen_velmo::factory {
namespace {

using Entry = void (*)(ModuleBuilder&);

class ModuleTable {
 public:
  void put(std::shared_ptr<OverrideModule> module) {
    std::lock_guard lock(mutex_);
    const std::string name = module->name();
    modules_.insert_or_assign(name, std::move(module));
  }
  std::shared_ptr<const OverrideModule> find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto found = modules_.find(name);
    return found == modules_.end() ? nullptr : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<OverrideModule>, std::less<>> modules_;
};

ModuleTable& module_table() {
  static ModuleTable table;
  return table;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail_with_errno(std::string_view what) {
  throw velmo::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

void copy_contents(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return;
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_with_errno("cannot read the module");
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        fail_with_errno("cannot copy the module");
      }
      done += put;
    }
  }
}

// An empty file under a name never used before in this process, removed when
// this goes away. Modules are loaded from such a copy: the dynamic loader
// hands back the already loaded object for a path (or a file) it has seen, so
// loading the operator's file itself would not run changed code after a
// reload. The loaded image stays mapped after the copy is removed.
class PrivateCopy {
 public:
  PrivateCopy() {
    static std::atomic<unsigned long> sequence{0};
    const auto pattern =
        std::filesystem::temp_directory_path() /
        fmt::format("tavlen_velmo-override-{}-XXXXXX{}", ++sequence, kOverrideModuleSuffix);
    std::string path = pattern.string();
    fd_ = ::mkostemps(path.data(), static_cast<int>(kOverrideModuleSuffix.size()), O_CLOEXEC);
    if (fd_ < 0) fail_with_errno("cannot create a private copy of the module");
    path_ = std::move(path);
  }
  ~PrivateCopy() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  const std::string& path() const { return path_; }

  void fill_from(const std::string& file) {
    const FileDescriptor source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) fail_with_errno("cannot open the module");
    copy_contents(source.get(), fd_);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The loader's reason without the name of the private copy, which means
// nothing to the operator ("<copy>: invalid ELF header" -> "invalid ELF header").
std::string loader_reason(const std::string& copy_path) {
  const char* error = ::dlerror();
  std::string_view reason = error != nullptr ? error : "unknown loader error";
  if (reason.starts_with(copy_path) && reason.substr(copy_path.size()).starts_with(": ")) {
    reason.remove_prefix(copy_path.size() + 2);
  }
  return std::string(reason);
}

}  // namespace

bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::optional<ModuleSpec> make_module_spec(std::string module_name, std::string path) {
  if (!std::string_view(path).ends_with(kOverrideModuleSuffix)) return std::nullopt;
  return ModuleSpec{std::move(module_name), std::move(path)};
}

std::shared_ptr<OverrideModule> create_module(const ModuleSpec& spec) {
  return std::make_shared<OverrideModule>(spec.name, spec.origin);
}

void register_module(std::shared_ptr<OverrideModule> module) {
  module_table().put(std::move(module));
}

void run_module(OverrideModule& module) {
  Entry entry = nullptr;
  {
    PrivateCopy copy;
    copy.fill_from(module.file());
    void* handle = ::dlopen(copy.path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw velmo::Error(loader_reason(copy.path()));
    module.set_image(handle);
    ::dlerror();
    void* symbol = ::dlsym(handle, kOverrideModuleEntry);
    if (symbol == nullptr) throw velmo::Error(loader_reason(copy.path()));
    entry = reinterpret_cast<Entry>(symbol);
  }
  ModuleBuilder builder(module);
  entry(builder);
}

std::shared_ptr<const OverrideModule> loaded_module(std::string_view module_name) {
  return module_table().find(module_name);
}

}  // namespace tavlen_velmo::factory
