#include "tavlen_velmo/factory/module_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/sha.h>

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

// A module file as read once: its contents and what tells this version of
// the file from another (size, modification time, content hash).
struct ModuleFile {
  std::string contents;
  std::size_t size = 0;
  std::int64_t modified_ns = 0;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};

  bool same_version(const ModuleFile& other) const {
    return size == other.size && modified_ns == other.modified_ns && digest == other.digest;
  }
};

ModuleFile read_module_file(const std::string& path) {
  const FileDescriptor source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) fail_with_errno("cannot open the module");
  struct stat info {};
  if (::fstat(source.get(), &info) != 0) fail_with_errno("cannot read the module");
  ModuleFile file;
  file.modified_ns =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(source.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_with_errno("cannot read the module");
    }
    file.contents.append(buffer, static_cast<std::size_t>(got));
  }
  file.size = file.contents.size();
  SHA256(reinterpret_cast<const unsigned char*>(file.contents.data()), file.contents.size(),
         file.digest.data());
  return file;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      fail_with_errno("cannot copy the module");
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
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

  void fill_with(std::string_view contents) { write_all(fd_, contents); }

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

// Every image loaded in this process, by the file it was copied from. None is
// ever unloaded: code of it may still run (a thread, a callback, an exit
// handler that it set up). A file loaded again while unchanged reuses its
// image, so that repeated loads do not map copy after copy.
class ImageTable {
 public:
  void* find(const std::string& path, const ModuleFile& file) const {
    std::lock_guard lock(mutex_);
    const auto [first, last] = images_.equal_range(path);
    for (auto it = first; it != last; ++it) {
      if (it->second.file.same_version(file)) return it->second.handle;
    }
    return nullptr;
  }
  void put(const std::string& path, ModuleFile file, void* handle) {
    file.contents.clear();
    file.contents.shrink_to_fit();
    std::lock_guard lock(mutex_);
    images_.emplace(path, Image{std::move(file), handle});
  }

 private:
  struct Image {
    ModuleFile file;  // without its contents
    void* handle;
  };
  mutable std::mutex mutex_;
  std::multimap<std::string, Image> images_;
};

ImageTable& image_table() {
  static ImageTable table;
  return table;
}

// The image of `path` as it is now: the one loaded before when the file is
// unchanged, else a private copy loaded now.
void* load_image(const std::string& path) {
  ModuleFile file = read_module_file(path);
  if (void* handle = image_table().find(path, file)) return handle;
  PrivateCopy copy;
  copy.fill_with(file.contents);
  void* handle = ::dlopen(copy.path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw velmo::Error(loader_reason(copy.path()));
  // Kept even when the module turns out unusable: its initialisers have run.
  image_table().put(path, std::move(file), handle);
  return handle;
}

// Refuses an image built against another interface of the pack: its classes
// would be used through this pack's definitions of the stock classes.
void check_stamp(void* handle) {
  const auto* stamp = static_cast<const char*>(::dlsym(handle, kOverrideModuleStamp));
  if (stamp == nullptr) {
    throw velmo::Error(fmt::format(
        "the module carries no interface stamp; rebuild it against this pack's headers ({})",
        kOverrideStamp));
  }
  if (std::string_view(stamp) != kOverrideStamp) {
    throw velmo::Error(
        fmt::format("the module was built for \"{}\", this pack is \"{}\"; rebuild it against this "
                    "pack's headers",
                    stamp, kOverrideStamp));
  }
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
  void* handle = load_image(module.file());
  module.set_image(handle);
  void* symbol = ::dlsym(handle, kOverrideModuleEntry);
  if (symbol == nullptr)
    throw velmo::Error(fmt::format("undefined symbol: {}", kOverrideModuleEntry));
  check_stamp(handle);
  ModuleBuilder builder(module);
  reinterpret_cast<Entry>(symbol)(builder);
}

std::shared_ptr<const OverrideModule> loaded_module(std::string_view module_name) {
  return module_table().find(module_name);
}

}  // namespace tavlen_velmo::factory
