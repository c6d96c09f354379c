#include "tavlen_velmo/config/skinroute.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "tavlen_velmo/codec/number.hpp"
#include "tavlen_velmo/codec/utf8.hpp"
#include "tavlen_velmo/config/model.hpp"
#include "tavlen_velmo/config/skinstore.hpp"
#include "tavlen_velmo/db.hpp"
#include "tavlen_velmo/file_utils.hpp"

namespace tavlen_velmo::config::skinroute {
namespace {

using boost::asio::awaitable;
using file_utils::TavlenFileUtils;
using model::SysArgModel;
using velmo::Json;
using velmo::ValidationError;
using velmo::http::Request;
using velmo::http::Response;

// Big enough to keep the socket busy, small enough that a picture never sits
// whole in memory.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kMaxKeyLength = 255;  // sys_arg.pkey
constexpr std::size_t kMaxTypeLength = 64;  // sys_arg.ptype
constexpr int kMaxDataDepth = 8;            // rows of plain values need three levels
// Far above any real set of appearance settings, far below the bound
// parameters that one statement of either database takes.
constexpr std::size_t kMaxRows = 1000;
constexpr std::size_t kLoginBgLimit = 5242880;

// A stored picture may be an SVG, and SVG can carry scripts: opened on its
// own, it must not run them with the application's origin.
constexpr const char* kPictureSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; sandbox";

std::string key_prefix() { return std::string(arg_flag) + "."; }

// The file is opened when the body is first pulled and closed when it is
// exhausted or when the answer goes (the sending stopped).
class PictureSource {
 public:
  explicit PictureSource(std::string path) : path_(std::move(path)) {}

  std::optional<std::string> next() {
    if (!file_) {
      if (done_) return std::nullopt;
      file_.reset(std::fopen(path_.c_str(), "rb"));
      if (!file_) throw velmo::RuntimeError("the picture cannot be opened");
    }
    std::string piece(kPieceBytes, '\0');
    const std::size_t got = std::fread(piece.data(), 1, piece.size(), file_.get());
    if (got == 0) {
      const bool failed = std::ferror(file_.get()) != 0;
      file_.reset();
      done_ = true;
      if (failed) throw velmo::RuntimeError("the picture cannot be read");
      return std::nullopt;
    }
    piece.resize(got);
    return piece;
  }

 private:
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, Close> file_;
  bool done_ = false;
};

bool ends_with_svg(std::string path) {
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return path.ends_with(".svg");
}

awaitable<Response> picture(Request& request) {
  const std::string& file_id = request.path_param("file_id");
  if (!TavlenFileUtils::is_stored(file_id)) throw velmo::HttpError(404, "File not found");
  const std::string path = TavlenFileUtils::get_file_path(file_id);
  const char* media_type = ends_with_svg(path) ? "image/svg+xml" : "image/jpeg";
  auto iterfile = std::make_shared<PictureSource>(path);
  Response response =
      velmo::http::streaming_response([iterfile] { return iterfile->next(); }, media_type);
  response.set_header("Content-Security-Policy", kPictureSecurityPolicy);
  // Nor may a browser take it for a page because of what it holds.
  response.set_header("X-Content-Type-Options", "nosniff");
  co_return response;
}

std::string without_flag(std::string key) {
  const std::string prefix = key_prefix();
  for (auto at = key.find(prefix); at != std::string::npos; at = key.find(prefix, at)) {
    key.erase(at, prefix.size());
  }
  return key;
}

awaitable<Response> get_args(Request& request) {
  const std::vector<SysArgModel> rows =
      co_await skinstore::get_group_args(db::SessionDep(request), arg_flag);
  Json body = Json::array();
  for (SysArgModel row : rows) {
    row.pkey = without_flag(std::move(row.pkey));
    body.push_back(row.to_json());
  }
  co_return velmo::http::json_response(body);
}

// A text member that the database can hold: none, or a string without NUL.
std::optional<std::string> text_member(const Json& item, const char* name, std::size_t max_length) {
  const auto found = item.find(name);
  if (found == item.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw ValidationError(std::string("\"") + name + "\" must be a text");
  std::string text = found->get<std::string>();
  if (text.find('\0') != std::string::npos) {
    throw ValidationError(std::string("\"") + name + "\" must not hold a NUL character");
  }
  if (max_length != 0 && codec::characters(text) > max_length) {
    throw ValidationError(std::string("\"") + name + "\" is longer than " +
                          std::to_string(max_length) + " characters");
  }
  return text;
}

// A row from one item of "data": the item's members that are fields of a
// row, "pkey" made a full key; the stored row gets a new id.
SysArgModel build_row(const Json& item) {
  const Json& pkey = item.at("pkey");
  SysArgModel row;
  if (pkey.is_string()) {
    row.pkey = key_prefix() + pkey.get<std::string>();
  } else if (pkey.is_number()) {
    row.pkey = key_prefix() + pkey.dump();
  } else {
    throw ValidationError("\"pkey\" must be a text or a number");
  }
  if (row.pkey.find('\0') != std::string::npos || codec::characters(row.pkey) > kMaxKeyLength) {
    throw ValidationError("\"pkey\" must be a text of at most " +
                          std::to_string(kMaxKeyLength - key_prefix().size()) +
                          " characters without NUL");
  }
  row.pval = text_member(item, "pval", 0);
  row.ptype = text_member(item, "ptype", kMaxTypeLength);
  if (const auto sort_no = item.find("sort_no"); sort_no != item.end() && !sort_no->is_null()) {
    // Read whole first: 2^64 - 1 would otherwise come back as -1.
    const auto number = sort_no->is_number_integer() ? codec::whole_number(*sort_no) : std::nullopt;
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max()) {
      throw ValidationError("\"sort_no\" must be a 32-bit integer");
    }
    row.sort_no = static_cast<std::int32_t>(*number);
  }
  return row;
}

std::vector<SysArgModel> parse_rows(const std::optional<std::string>& data) {
  if (!data) throw ValidationError("The form needs a \"data\" part");
  Json items;
  try {
    items = velmo::parse_json_text(*data, kMaxDataDepth);
  } catch (const velmo::UnreadableJsonError& error) {
    throw ValidationError(std::string("\"data\" ") + error.what());
  }
  if (!items.is_array()) throw ValidationError("\"data\" must be a JSON array of rows");
  if (items.size() > kMaxRows) {
    throw ValidationError("\"data\" holds more than " + std::to_string(kMaxRows) + " rows");
  }
  std::vector<SysArgModel> rows;
  for (const Json& item : items) {
    if (!item.is_object()) throw ValidationError("Each row of \"data\" must be a JSON object");
    if (item.contains("pkey")) rows.push_back(build_row(item));
  }
  return rows;
}

void check_picture(const velmo::http::UploadFile& file, const std::string& flag) {
  if (flag == "web_logo" || flag == "login_logo") {
    TavlenFileUtils::check_file(file);
  } else if (flag == "login_bg") {
    static const std::vector<std::string> types{".jpg", ".jpeg", ".png", ".svg"};
    TavlenFileUtils::check_file(file, types, kLoginBgLimit);
  }
}

awaitable<Response> save_args(Request& request) {
  request.current_admin();
  velmo::http::Form& form = request.form();
  const std::vector<velmo::http::UploadFile*> files = form.files_named("files");
  const std::vector<SysArgModel> rows = parse_rows(form.field("data"));
  if (rows.empty()) co_return velmo::http::json_response(nullptr);

  // Every part, and the rows, are checked before any part is stored: a refused
  // request leaves no picture of its own behind.
  std::vector<std::string> flags;
  for (velmo::http::UploadFile* file : files) {
    auto [own_name, flag] = TavlenFileUtils::split_filename_and_flag(file->filename);
    file->filename = std::move(own_name);
    check_picture(*file, flag);
    flags.push_back(std::move(flag));
  }
  // A form read before one of its pictures was replaced is refused before it
  // leaves a new file behind; the store checks again under its lock.
  velmo::db::Session& session = db::SessionDep(request);
  std::set<std::string> uploaded_keys;
  for (const std::string& flag : flags) uploaded_keys.insert(key_prefix() + flag);
  const std::vector<SysArgModel> stored = co_await skinstore::get_group_args(session, arg_flag);
  skinstore::check_pictures_stored(rows, uploaded_keys, stored);
  std::optional<skinstore::FileMapping> file_mapping;
  if (!files.empty()) {
    file_mapping.emplace();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const velmo::http::UploadFile& file = *files[i];
      std::string id = co_await TavlenFileUtils::upload(file);
      (*file_mapping)[key_prefix() + flags[i]] = std::move(id);
    }
  }
  co_await skinstore::save_group_args(session, rows, file_mapping);
  co_return velmo::http::json_response(nullptr);
}

}  // namespace

velmo::http::Router& router() {
  static velmo::http::Router instance = [] {
    velmo::http::Router r("/system/appearance", {"system/appearance"});
    r.get("/picture/{file_id}", "picture", picture);
    r.get("/ui", "get_args", get_args);
    r.post("", "save_args", save_args, {.administrators_only = true});
    return r;
  }();
  return instance;
}

}  // namespace tavlen_velmo::config::skinroute
