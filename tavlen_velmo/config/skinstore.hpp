// The settings store: groups of key-value rows in sys_arg, read by group flag
// and replaced by key. Keys are "<group flag>.<setting>". Rows of kind "file"
// name a picture stored through TavlenFileUtils; replacing such a row drops its
// picture, and a save that names a picture no longer stored is refused. No
// state beyond the lock that makes saves run one at a time.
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

// Throws HttpError 409 when a row of kind "file" in `sys_args` carries a value
// that names no stored file (TavlenFileUtils::get_file_path gives "" or nothing
// exists there) and its key is not in `uploaded_keys`, the keys that get a new
// file in the same save: the form that the row came from was read before its
// picture was replaced. The detail names the first such row's setting. Rows
// with an empty value pass: they remove their setting.
void check_pictures_stored(const std::vector<model::SysArgModel>& sys_args,
                           const std::set<std::string>& uploaded_keys);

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
// key goes only for a picture row that names a stored picture, for a row of
// another kind, or when the key is left without a row.
// REQUIRES: no transaction open on `session`; in a co_await expression,
// `sys_args` and `file_mapping` are named objects (GCC 12). Throws HttpError
// 409 as check_pictures_stored does, checked under the lock; what the database
// or TavlenFileUtils::delete_file throws. A failure before the commit changes
// no row and removes no picture.
boost::asio::awaitable<void> save_group_args(velmo::db::Session& session,
                                             const std::vector<model::SysArgModel>& sys_args,
                                             const std::optional<FileMapping>& file_mapping);

}  // namespace tavlen_velmo::config::skinstore
