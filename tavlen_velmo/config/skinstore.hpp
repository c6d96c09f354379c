// The settings store: groups of key-value rows in sys_arg, read by group flag
// and replaced by key. Rows of kind "file" name a picture stored through
// TavlenFileUtils; replacing such a row drops its picture. No state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/db/session.hpp"
#include "tavlen_velmo/config/model.hpp"

namespace tavlen_velmo::config::skinstore {

// Full key -> id of a file stored during the same save.
using FileMapping = std::map<std::string, std::string>;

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
// Saves run one after another, so that a key never ends with the rows of two
// saves. REQUIRES: no transaction open on `session`; in a co_await
// expression, `sys_args` and `file_mapping` are named objects (GCC 12). Throws what the database
// or TavlenFileUtils::delete_file throws; a failure before the commit changes
// no row and removes no picture.
boost::asio::awaitable<void> save_group_args(velmo::db::Session& session,
                                             const std::vector<model::SysArgModel>& sys_args,
                                             const std::optional<FileMapping>& file_mapping);

}  // namespace tavlen_velmo::config::skinstore
