// Stored files of the pack (appearance pictures): upload, find, check, drop;
// and how every file that the pack stores is written: for the host's user
// alone (files 0600, the folders made for them 0700).
//
// A stored file lives in the host's upload folder (settings UPLOAD_DIR) under
// its id: 32 lower-case hex digits of a fresh random number, followed by the
// uploaded name's extension in lower case when it has a plain one (".png").
// Only texts of that form are ids: any other text (with "..", "/", or
// anything else) names no file, so no caller can reach outside the folder.
//
// An uploaded part of an appearance save carries the setting it is for in its
// file name: "<picture name>,<flag>", for example "sunset.png,login_bg". The
// flag follows the last ",".
//
// Static operations only, no state; every operation may run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/http/request.hpp"

namespace tavlen_velmo::file_utils {

// Writes `content` to the file `path` for the host's user alone (0600),
// making its folder as velmo::make_private_dir does. A reader never sees half a
// file: it is written beside and then renamed. Throws RuntimeError.
void write_private_file(const std::string& path, std::string_view content);

class TavlenFileUtils {
 public:
  TavlenFileUtils() = delete;

  // The checks of check_file when it is given only the file.
  static const std::vector<std::string>& default_file_types();  // .jpg .jpeg .png .svg
  static constexpr std::size_t DEFAULT_LIMIT_FILE_SIZE = 10 * 1024 * 1024;

  // Splits "<picture name>,<flag>" at its last "," into (picture name, flag).
  // Throws HttpError 400 when there is no "," or either side is empty.
  static std::pair<std::string, std::string> split_filename_and_flag(std::string_view filename);

  // Accepts a file whose name ends in one of `file_types` (compared without
  // regard to case) and whose size is at most `limit_file_size` bytes; the
  // defaults above when not given. Throws HttpError 400 with the reason
  // otherwise.
  static void check_file(const velmo::http::UploadFile& file,
                         const std::optional<std::vector<std::string>>& file_types = std::nullopt,
                         std::optional<std::size_t> limit_file_size = std::nullopt);

  // Stores the file's content under a new id and answers the id. The file is
  // written on a worker thread and appears whole or not at all. Throws
  // RuntimeError when it cannot be written.
  static boost::asio::awaitable<std::string> upload(const velmo::http::UploadFile& file);

  // The local path of the file with that id; the empty text for a text that
  // is not an id. Nothing need exist at the path.
  static std::string get_file_path(std::string_view file_id);

  // True when `file_id` is an id and its file exists.
  static bool is_stored(std::string_view file_id);

  // Removes the file with that id. A text that is not an id, or an id whose
  // file is gone, is left alone. Throws RuntimeError when the file exists but
  // cannot be removed.
  static void delete_file(std::string_view file_id);
};

}  // namespace tavlen_velmo::file_utils
