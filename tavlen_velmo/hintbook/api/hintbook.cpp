/*
 * Serves the prompt routes: a page of prompts, create or update, delete by ids, workbook export,
 * an example template and workbook import. Every data route takes the workspace from the caller's
 * user and passes it to the curd layer. Workbooks are built on worker threads and streamed back in
 * 64 KiB pieces. An import checks the upload's name, reserves a slot from the module's session
 * factory, gives back the request's connection, stores the upload under a tagged name in the
 * module's folder, then runs ImportJob on a worker with its own session, writing an error workbook
 * beside the upload when rows fail.
 */
#include "tavlen_velmo/hintbook/api/hintbook.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>

#include "host/errors.hpp"
#include "host/excel/writer.hpp"
#include "host/http/worker.hpp"
#include "host/log.hpp"
#include "host/log_throttle.hpp"
#include "host/settings.hpp"
#include "tavlen_velmo/codec/number.hpp"
#include "tavlen_velmo/codec/utf8.hpp"
#include "tavlen_velmo/file_utils.hpp"
#include "tavlen_velmo/hintbook/api/prompt_workbook.hpp"
#include "tavlen_velmo/hintbook/curd/hintbook.hpp"

namespace tavlen_velmo::hintbook::api::hintbook {
namespace {

using boost::asio::awaitable;
using velmo::HttpError;
using velmo::Json;
using velmo::ValidationError;
using velmo::http::Request;
using velmo::http::Response;
namespace curd = curd::hintbook;
namespace hintrow = models::hintrow;

constexpr std::string_view kXlsxMediaType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// Matched as endings without the dot, so "promptsxlsx" passes allowed_name and is refused later by
// checked_upload_name.
constexpr std::array<std::string_view, 2> ALLOWED_EXTENSIONS = {"xlsx", "xls"};
constexpr std::size_t kStreamPiece = 64 * 1024;
// A stored upload name must stay a valid file name.
constexpr std::size_t kMaxStoredName = 255;

// Declared ahead so that ModuleState's member initialiser can call it.
velmo::http::Router build_router();

// Module state, built once, in this order.
struct ModuleState {
  velmo::http::Router router = build_router();
  // Copied once when the state is built; later changes to the settings do not reach this module.
  std::string path = velmo::settings().EXCEL_PATH;
  ThreadSessionFactory session_maker;
};

// Defined below build_router; the handlers and ImportJob reach the shared state through it.
ModuleState& state();

HintbookTypeEnum hintbook_type_of(const Request& request) {
  static const std::vector<std::string_view> values = hintrow::enum_values();
  // from_value is dereferenced unchecked; it relies on path_choice having accepted only values
  // listed by enum_values.
  return *hintrow::from_value(request.path_choice("hintbook_type", values));
}

std::int64_t workspace_of(const Request& request) {
  // The dereference relies on a user in a workspace carrying an oid.
  return *request.current_user_in_workspace().oid;
}

// The error and the errors nested in it, outermost first.
std::string trace_of(const std::exception& error) {
  std::string trace = error.what();
  try {
    // Rethrows only when the error holds a nested exception; the recursion follows the chain,
    // giving "a; caused by: b; caused by: c".
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    trace += "; caused by: " + trace_of(cause);
  } catch (...) {
    trace += "; caused by an unknown error";
  }
  return trace;
}

// A client can have its page requests refused as fast as it sends them: the
// trace goes to the log at error level, at most one line per interval, with
// the number of failures since the last line. The text is cut, as a refused
// query can be long.
void log_trace(const std::exception& error) {
  static velmo::LogThrottle throttle(std::chrono::seconds(10));
  const std::uint64_t failures = throttle.note();
  // A zero from note() means no line is due, so this failure is only counted.
  if (failures == 0) return;
  constexpr std::size_t kMaxTrace = 1000;
  const std::string trace = codec::cut_marked(trace_of(error), kMaxTrace);
  static const auto logger = velmo::get_logger("tavlen_velmo.hintbook.api.hintbook");
  logger->error("Traceback (pager), {} failed page request(s) since the last line: {}", failures,
                trace);
}

// The bytes move into a shared string that the producer owns with its offset; each call yields up
// to 64 KiB, then nullopt, so 150 KiB goes out as 64, 64 and 22 KiB.
Response workbook_response(std::string bytes) {
  auto content = std::make_shared<std::string>(std::move(bytes));
  auto offset = std::make_shared<std::size_t>(0);
  return velmo::http::streaming_response(
      [content, offset]() -> std::optional<std::string> {
        if (*offset >= content->size()) return std::nullopt;
        const std::size_t length = std::min(kStreamPiece, content->size() - *offset);
        std::string piece = content->substr(*offset, length);
        *offset += length;
        return piece;
      },
      std::string(kXlsxMediaType));
}

// The workbook writer refuses what no cell can hold; the user learns why.
template <class Build>
std::string building_workbook(const velmo::i18n::Trans& trans, Build&& build) {
  try {
    return build();
  } catch (const velmo::excel::CellTooLongError&) {
    // Only this error becomes a 400; any other error from build passes through unchanged.
    throw HttpError(400, trans("i18n_excel_export.cell_too_long"));
  }
}

std::string random_tag() {
  std::array<unsigned char, 16> uuid{};
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) {
    throw velmo::RuntimeError("no random bytes for an upload name");
  }
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // A version-4 UUID is hashed and only the first 5 digest bytes are kept, giving 10 lower-case
  // hex digits.
  SHA256(uuid.data(), uuid.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag;
  for (std::size_t i = 0; i < 5; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 15]);
  }
  return tag;
}

// Case-insensitive ending check: "PROMPTS.XLSX" passes.
bool allowed_name(std::string_view filename) {
  std::string lower(filename);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(),
                     [&lower](std::string_view ending) { return lower.ends_with(ending); });
}

awaitable<Response> pager(Request& request) {
  // Only pager logs its failures here; it rethrows so the request still fails with the same error.
  try {
    auto& session = request.session();
    const auto hintbook_type = hintbook_type_of(request);
    const auto current_page = request.path_int("current_page");
    const auto page_size = request.path_int("page_size");
    // page and size may come back empty and are answered as null.
    auto [page, size, total_count, total_pages, data] =
        curd::page_hintbook(session, hintbook_type, current_page, page_size, request.query("name"),
                            workspace_of(request), request.query("dslist"));
    Json items = Json::array();
    for (const auto& item : data) items.push_back(item.to_json());
    const auto or_null = [](const std::optional<std::int64_t>& value) {
      return value ? Json(*value) : Json(nullptr);
    };
    co_return velmo::http::json_response(Json{{"current_page", or_null(page)},
                                              {"page_size", or_null(size)},
                                              {"total_count", total_count},
                                              {"total_pages", total_pages},
                                              {"data", std::move(items)}});
  } catch (const std::exception& error) {
    log_trace(error);
    throw;
  }
}

awaitable<Response> create_or_update(Request& request) {
  const auto info = hintrow::HintbookInfo::from_json(request.json());
  const std::int64_t oid = workspace_of(request);
  auto& session = request.session();
  // A missing id or an id of 0 creates; any other id updates.
  if (info.id && *info.id != 0) {
    co_return velmo::http::json_response(
        curd::update_hintbook(session, info, oid, request.trans()));
  }
  co_return velmo::http::json_response(curd::create_hintbook(session, info, oid, request.trans()));
}

// Deletes only within the caller's workspace: an id list alone must not
// reach another workspace's prompts.
awaitable<Response> delete_(Request& request) {
  const Json body = request.json();
  std::vector<std::int64_t> id_list;
  // The body must be a bare array of whole numbers that fit in 64 bits; the first bad element is
  // named by its index, such as "id_list.2".
  if (!body.is_array()) throw ValidationError("id_list: the body must be an array of integers");
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto id = codec::whole_number(body[i]);
    if (!id) {
      throw ValidationError("id_list." + std::to_string(i) +
                            ": must be an integer of at most 64 bits");
    }
    id_list.push_back(*id);
  }
  const std::int64_t oid = workspace_of(request);
  curd::delete_hintbook(request.session(), id_list, oid);
  co_return velmo::http::json_response(nullptr);
}

awaitable<Response> export_excel(Request& request) {
  const auto hintbook_type = hintbook_type_of(request);
  const std::int64_t oid = workspace_of(request);
  const auto name = request.query("name");
  const auto trans = request.trans();
  auto& session = request.session();
  // The request's values are copied in, but the session is captured by reference, which holds
  // while this coroutine waits for the worker.
  auto inner = [&session, hintbook_type, name, oid, trans] {
    return building_workbook(trans, [&] {
      return export_workbook(curd::get_all_hintbook(session, hintbook_type, name, oid), trans);
    });
  };
  std::string bytes = co_await velmo::http::to_thread(inner);
  co_return workbook_response(std::move(bytes));
}

awaitable<Response> export_template(Request& request) {
  const auto trans = request.trans();
  // The token check borrowed a connection; this route needs none.
  request.close_session();
  auto inner = [trans] { return template_workbook(trans); };
  std::string bytes = co_await velmo::http::to_thread(inner);
  co_return workbook_response(std::move(bytes));
}

// What an import's worker needs, fixed before it starts.
struct ImportJob {
  std::string save_path;
  std::string base_filename;
  std::string folder;
  std::int64_t oid;
  velmo::i18n::Trans trans;
  HintbookTypeEnum hintbook_type;

  Json operator()() const {
    // The scope is held for the whole job, around the session the module's factory hands out.
    ThreadSessionFactory::ImportScope scope;
    auto& session = state().session_maker();
    // A workbook that cannot be read, or a sheet too narrow, throws HttpError 400 here before
    // batch_create_hintbook stores anything.
    const auto import_data = read_import_entries(save_path, hintbook_type, trans);
    const auto result = curd::batch_create_hintbook(session, import_data, oid, trans);
    Json error_excel_filename = nullptr;
    if (!result.failed_records.empty()) {
      // Named after the stored upload's base name and written in the same folder, so
      // "prompts.xlsx" with tag "3fa9c01b2e" gives "prompts_3fa9c01b2e_error.xlsx".
      const std::string error_name = base_filename + "_error.xlsx";
      write_error_workbook((std::filesystem::path(folder) / error_name).string(),
                           result.failed_records, trans);
      error_excel_filename = error_name;
    }
    return Json{{"success_count", result.success_count},
                {"failed_count", result.failed_records.size()},
                {"duplicate_count", result.duplicate_count},
                {"original_count", result.original_count},
                {"error_excel_filename", std::move(error_excel_filename)}};
  }
};

// The bare name of an accepted upload; throws HttpError 400 for one that is
// not a workbook's or that cannot be stored.
std::string checked_upload_name(const std::string& filename) {
  if (!allowed_name(filename)) throw HttpError(400, "Only support .xlsx/.xls");
  std::string bare = filename;
  // Both "/" and "\" count as separators, so "C:\x\prompts.xlsx" and "a/prompts.xlsx" both give
  // "prompts.xlsx".
  if (const auto slash = bare.find_last_of("/\\"); slash != std::string::npos) {
    bare.erase(0, slash + 1);
  }
  // A control character (a NUL above all) would cut or bend the stored path.
  if (std::any_of(bare.begin(), bare.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7F; })) {
    throw HttpError(400, "The file name holds a control character");
  }
  // "promptsxlsx" has the ending but no extension to keep.
  if (bare.find('.') == std::string::npos) throw HttpError(400, "Only support .xlsx/.xls");
  return bare;
}

// Stores the upload under a new unique name.
ImportJob store_upload(const std::string& bare, const std::string& content, ImportJob job) {
  // The base is the text before the first dot: "prompts.xlsx" gives extension "xlsx" and base
  // "prompts" plus "_" and the tag.
  const auto first_dot = bare.find('.');
  const auto second_dot = bare.find('.', first_dot + 1);
  const std::string extension =
      bare.substr(first_dot + 1,
                  second_dot == std::string::npos ? std::string::npos : second_dot - first_dot - 1);

  // The folder is made before the length check and the write, so a refused name can still leave it
  // in place.
  velmo::make_private_dir(job.folder);
  job.base_filename = bare.substr(0, first_dot) + "_" + random_tag();
  const std::string stored_name = job.base_filename + "." + extension;
  // The error workbook's name is the base plus "_error.xlsx", 11 characters, so the longer of the
  // two names must fit 255.
  if (std::max(stored_name.size(), job.base_filename.size() + 11) > kMaxStoredName) {
    throw HttpError(400, "The file name is too long");
  }
  job.save_path = (std::filesystem::path(job.folder) / stored_name).string();
  file_utils::write_private_file(job.save_path, content);
  return job;
}

ThreadSessionFactory::Slot import_slot(const velmo::i18n::Trans& trans) {
  // No slot means none is free; the caller gets 503 before anything is stored.
  auto slot = state().session_maker.try_reserve();
  if (!slot) throw HttpError(503, trans("i18n_excel_import.busy"));
  return std::move(*slot);
}

// Malformed parameters are refused first, then a name that is not a
// workbook's, then a caller without a workspace, then an import too many.
awaitable<Response> upload_excel(Request& request) {
  const HintbookTypeEnum hintbook_type = hintbook_type_of(request);
  const auto files = request.form().files_named("file");
  if (files.empty()) throw ValidationError("The form field \"file\" is required");
  const velmo::http::UploadFile& file = *files.front();
  const std::string bare = checked_upload_name(file.filename);
  const std::int64_t oid = workspace_of(request);
  // Reserved before the connection is given back and the upload stored, and held in this frame
  // until the worker returns.
  const auto slot = import_slot(request.trans());
  // The token check borrowed a connection; the worker takes its own.
  request.close_session();
  // save_path and base_filename start empty; store_upload fills both from the bare name and the
  // module's folder.
  const ImportJob job = store_upload(
      bare, file.content, ImportJob{"", "", state().path, oid, request.trans(), hintbook_type});
  // The job runs on a worker thread, which opens its own session through state().
  const Json answer = co_await velmo::http::to_thread(job);
  co_return velmo::http::json_response(answer);
}

velmo::http::Router build_router() {
  // The paths below are relative to this prefix.
  velmo::http::Router r("/system/hintbook", {"Hintbook"});
  r.get("/{hintbook_type}/page/{current_page}/{page_size}", "pager", pager);
  r.put("", "create_or_update", create_or_update);
  r.del("", "delete", delete_);
  r.get("/{hintbook_type}/export", "export_excel", export_excel);
  // The template route reuses the name "export_excel".
  r.get("/template", "export_excel", export_template);
  r.post("/{hintbook_type}/uploadExcel", "upload_excel", upload_excel);
  return r;
}

ModuleState& state() {
  // Function-local static: built on the first call, once even when first calls come from several
  // threads at the same time.
  static ModuleState instance;
  return instance;
}

}  // namespace

velmo::http::Router& router() { return state().router; }

const std::string& path() { return state().path; }

ThreadSessionFactory& session_maker() { return state().session_maker; }

}  // namespace tavlen_velmo::hintbook::api::hintbook
