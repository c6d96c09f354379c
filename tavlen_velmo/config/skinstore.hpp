// The settings store: groups of key-value rows in sys_arg, read by group flag
// and replaced by key. Keys are "<group flag>.<setting>". Rows of kind "file"
// name a picture stored through TavlenFileUtils; replacing such a row drops its
// picture, and a save from a form read before one of its pictures was replaced
// is refused. No state beyond the lock that makes saves run one at a time.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/db/session.hpp"
#include "tavlen_velmo/config/model.hpp"

namespace tavlen_velmo::config::skinstore {

// Full key -> id of a file stored during the same save.
using FileMapping = std::map<std::string, std::string>;

// The PostgreSQL advisory lock, at session level, that a save holds from
// before its first read until it has removed the pictures it replaced.
inline constexpr long long kSaveLockKey = 0x73797361726773;

// Throws HttpError 409 when a row of kind "file" in `sys_args` comes from a
// form read before its picture was replaced: its value is not empty, its key
// is not in `uploaded_keys` (the keys that get a new file in the same save),
// no row of its key in `stored_rows` (the rows stored now) holds that value,
// and it names no stored file (TavlenFileUtils::is_stored). The detail names
// the first such row's setting. A row with an empty value passes (it removes
// its setting), and so does the value stored now, whether its file is there
// or not: the form is as recent as the database, and a picture file lost
// with an upload folder must not lock the form for good.
void check_pictures_stored(const std::vector<model::SysArgModel>& sys_args,
                           const std::set<std::string>& uploaded_keys,
                           const std::vector<model::SysArgModel>& stored_rows);

// The rows whose key matches the LIKE pattern `flag` + "%" ("%" and "_" in the
// flag act as wildcards), letter case included on every database, ascending
// by sort_no (rows without one last). Writes nothing.
boost::asio::awaitable<std::vector<model::SysArgModel>> get_group_args(velmo::db::Session& session,
                                                                       std::string_view flag);

// Replaces the stored rows of every key in `sys_args` by the rows of
// `sys_args` that have a value, in one transaction: a row of kind "file"
// takes its value from `file_mapping` when that holds a non-empty id for its
// key; a row left without a value is dropped, and so is its setting. After the
// commit, the stored pictures of the replaced "file" rows are removed, except
// a picture that a new row names again (under its own key or another).
// Saves run one after another, from before their first read until their last
// picture is removed (kSaveLockKey on PostgreSQL, a lock of the process on
// SQLite), so that a key never ends with the rows of two saves, and the
// pictures that a save finds stored stay until it ends. So the picture of a
// key goes only for a picture row that names a stored picture or the value
// stored now, for a row of another kind, or when the key is left without a row.
// REQUIRES: no transaction open on `session`; in a co_await expression,
// `sys_args` and `file_mapping` are named objects (GCC 12). Throws HttpError
// 409 as check_pictures_stored does, checked under the lock against the rows
// stored then; what the database or TavlenFileUtils::delete_file throws. A
// failure before the commit changes no row and removes no picture.
boost::asio::awaitable<void> save_group_args(velmo::db::Session& session,
                                             const std::vector<model::SysArgModel>& sys_args,
                                             const std::optional<FileMapping>& file_mapping);

}  // namespace tavlen_velmo::config::skinstore
