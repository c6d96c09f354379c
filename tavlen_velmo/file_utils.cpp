/*
 * Names, checks and writes the pack's stored files. An upload's id is 16 random bytes as 32
 * lower-case hex digits plus the upload name's lower-cased extension when that passes
 * is_extension. get_file_path accepts only text of that exact form before joining it to
 * UPLOAD_DIR, and is_stored and delete_file both go through it, so other text reaches no path.
 * Every write goes through write_private_file, which fills a 0600 sibling file named with ".part"
 * appended and renames it onto the target only after the whole content was written and the file
 * closed.
 */
#include "tavlen_velmo/file_utils.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/errors.hpp"
#include "host/http/worker.hpp"
#include "host/settings.hpp"

namespace tavlen_velmo::file_utils {
namespace {

namespace fs = std::filesystem;

// Two hex digits per random byte, so new_file_id draws 16 bytes and is_file_id checks exactly this
// many leading characters.
constexpr std::size_t kRandomHexDigits = 32;
constexpr std::size_t kMaxExtensionLength = 10;  // the characters after the "."

// Each byte goes through unsigned char, so bytes above 0x7F reach tolower as non-negative values;
// only single bytes are folded, never multi-byte letters.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Accepts "." and then 1 to 10 lower-case ASCII letters or digits: ".png" passes, while ".PNG",
// "." and ".tar.gz" fail, the last because its second dot is neither.
bool is_extension(std::string_view text) {
  return text.size() >= 2 && text.size() <= kMaxExtensionLength + 1 && text.front() == '.' &&
         std::all_of(text.begin() + 1, text.end(),
                     [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'z'); });
}

bool is_file_id(std::string_view text) {
  // Anything after the 32 hex digits must be empty or an extension, so upper-case hex, a "/", or
  // ".." after the digits never match.
  if (text.size() < kRandomHexDigits) return false;
  const std::string_view digits = text.substr(0, kRandomHexDigits);
  const bool hex = std::all_of(digits.begin(), digits.end(), [](unsigned char c) {
    return std::isdigit(c) || (c >= 'a' && c <= 'f');
  });
  const std::string_view extension = text.substr(kRandomHexDigits);
  return hex && (extension.empty() || is_extension(extension));
}

// The extension that the id keeps, so that the stored file tells its kind
// ("x.SVG" -> ".svg"); none when the name has no plain one.
std::string id_extension(std::string_view filename) {
  // Only the last path component counts, so a dot in a folder name ("a.b/c") gives no extension.
  const std::string name = fs::path(std::string(filename)).filename().string();
  const auto dot = name.rfind('.');
  // A name that starts with its only dot (".bashrc") gives no extension.
  if (dot == std::string::npos || dot == 0) return {};
  // Lower-cased before the check, so "x.SVG" keeps ".svg" and "x.tar.gz" is tested as ".gz".
  const std::string extension = lower(std::string_view(name).substr(dot));
  return is_extension(extension) ? extension : std::string();
}

std::string new_file_id(std::string_view filename) {
  unsigned char bytes[kRandomHexDigits / 2];
  // A failed draw throws; no id is made without the random bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw velmo::RuntimeError("cannot draw a file id");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char byte : bytes) {
    // High nibble first: byte 0x3c becomes "3c".
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0F]);
  }
  return id + id_extension(filename);
}

// write may take fewer bytes than asked, so the loop resends the rest; EINTR retries, and any
// other error or a zero-byte write answers false.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t wrote = ::write(fd, content.data(), content.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

void write_private_file(const std::string& path, std::string_view content) {
  const fs::path target(path);
  // The folder is made first so the open below also works where the folder is new.
  velmo::make_private_dir(target.parent_path().string());
  // The sibling sits in the target's folder, so the rename replaces the target in one step and a
  // reader sees the old or the new file.
  const std::string partial = path + ".part";
  // O_TRUNC empties a leftover .part; the 0600 mode argument applies only when the file is
  // created.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw velmo::RuntimeError("cannot write the file: " + std::string(std::strerror(errno)));
  // A leftover of an earlier failed write may have another mode.
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, content);
  // Close is checked too, since a failed write can first be reported there.
  const bool closed = ::close(fd) == 0;
  std::error_code error;
  if (written && closed) fs::rename(partial, target, error);
  // On any failure the partial file is removed, ignoring that removal's own error, and the target
  // keeps whatever it held before.
  if (!written || !closed || error) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw velmo::RuntimeError("cannot write the file " + target.filename().string());
  }
}

const std::vector<std::string>& TavlenFileUtils::default_file_types() {
  static const std::vector<std::string> types{".jpg", ".jpeg", ".png", ".svg"};
  return types;
}

std::pair<std::string, std::string> TavlenFileUtils::split_filename_and_flag(
    std::string_view filename) {
  const auto comma = filename.rfind(',');
  // The last comma splits, so "a,b.png,flag" gives ("a,b.png", "flag"); a leading or trailing
  // comma leaves a side empty and is refused.
  if (comma == std::string_view::npos || comma == 0 || comma + 1 == filename.size()) {
    throw velmo::HttpError(400, "The file name must be \"<picture name>,<setting name>\"");
  }
  return {std::string(filename.substr(0, comma)), std::string(filename.substr(comma + 1))};
}

void TavlenFileUtils::check_file(const velmo::http::UploadFile& file,
                                 const std::optional<std::vector<std::string>>& file_types,
                                 std::optional<std::size_t> limit_file_size) {
  // A given but empty list matches nothing, so every file is refused with an empty "allowed" list.
  const std::vector<std::string>& types = file_types ? *file_types : default_file_types();
  const std::string name = lower(file.filename);
  const bool type_fits = std::any_of(types.begin(), types.end(), [&](const std::string& type) {
    // Both sides are lower-cased, so a listed ".PNG" matches "x.png".
    const std::string suffix = lower(type);
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  });
  if (!type_fits) {
    std::string allowed;
    for (const auto& type : types) allowed += (allowed.empty() ? "" : ", ") + type;
    throw velmo::HttpError(400, "Unsupported file type; allowed: " + allowed);
  }
  // Size is the content's byte count; a file of exactly the limit passes.
  const std::size_t limit = limit_file_size.value_or(DEFAULT_LIMIT_FILE_SIZE);
  if (file.content.size() > limit) {
    throw velmo::HttpError(400, "The file is larger than " + std::to_string(limit) + " bytes");
  }
}

boost::asio::awaitable<std::string> TavlenFileUtils::upload(const velmo::http::UploadFile& file) {
  // The id carries the name's extension, so "Photo.PNG" is stored under 32 hex digits and ".png".
  std::string id = new_file_id(file.filename);
  const fs::path target = fs::path(velmo::settings().UPLOAD_DIR) / id;
  // The lambda captures by reference; that holds because this coroutine waits for the worker to
  // finish.
  co_await velmo::http::to_thread([&] { write_private_file(target.string(), file.content); });
  co_return id;
}

std::string TavlenFileUtils::get_file_path(std::string_view file_id) {
  // Refusing non-ids here keeps is_stored and delete_file inside UPLOAD_DIR.
  if (!is_file_id(file_id)) return {};
  return (fs::path(velmo::settings().UPLOAD_DIR) / std::string(file_id)).string();
}

bool TavlenFileUtils::is_stored(std::string_view file_id) {
  const std::string path = get_file_path(file_id);
  std::error_code error;
  // With an error_code, exists answers false on failure (a permission error, say), so such a file
  // counts as not stored.
  return !path.empty() && fs::exists(path, error);
}

void TavlenFileUtils::delete_file(std::string_view file_id) {
  const std::string path = get_file_path(file_id);
  if (path.empty()) return;
  std::error_code error;
  // remove with an error_code sets no error for a missing file, so only a real failure throws.
  fs::remove(path, error);
  if (error) throw velmo::RuntimeError("cannot remove a stored file: " + error.message());
}

}  // namespace tavlen_velmo::file_utils
