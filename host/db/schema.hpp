// The host's tables, for SQLite and PostgreSQL alike. The pack reads and
// writes some of them (identity-provider settings, user links, appearance
// rows, the key-pair row, datasources and their tables) by these names:
//
//   sys_workspace       id, name, create_time                 (workspace 1 always exists)
//   sys_user            id, account (unique), name, email, password (hash or NULL),
//                       oid (current workspace, NULL: none), status (1: enabled),
//                       origin (0: local, else the identity-provider origin number),
//                       create_time (epoch ms), is_admin (administrator rights)
//   sys_user_ws         uid, oid                              (workspace membership)
//   sys_user_platform   id, origin, platform_uid, uid         (external account links)
//   sys_authentication  id (= origin number), name, config (JSON text), enable, create_time
//   sys_arg             id, pkey, pval, ptype, sort_no        (appearance and other settings)
//   sys_rsa             id, private_key, public_key, salt, create_time, update_time
//                       (times as epoch ms; only row 1 is used)
//   core_datasource     id, name, oid
//   core_table          id, ds_id, table_name
//
// Columns named `id` are generated identities except in sys_authentication and
// sys_rsa, whose keys the writer chooses. `enable` is a BOOLEAN (0/1 in SQLite).
#pragma once

#include <string_view>

#include "host/db/session.hpp"

namespace velmo::db {

namespace table {
inline constexpr std::string_view kWorkspace = "sys_workspace";
inline constexpr std::string_view kUser = "sys_user";
inline constexpr std::string_view kUserWorkspace = "sys_user_ws";
inline constexpr std::string_view kUserPlatform = "sys_user_platform";
inline constexpr std::string_view kAuthentication = "sys_authentication";
inline constexpr std::string_view kSysArg = "sys_arg";
inline constexpr std::string_view kRsa = "sys_rsa";
inline constexpr std::string_view kDatasource = "core_datasource";
inline constexpr std::string_view kTable = "core_table";
}  // namespace table

// The column definition of a generated 64-bit primary key named `id`, for
// CREATE TABLE statements of either dialect.
std::string_view identity_column(Dialect dialect);

// Creates the tables above when missing and makes sure workspace 1 exists.
// Idempotent and safe when several processes start at once (PostgreSQL takes
// an advisory lock). Runs in its own transaction: REQUIRES that `session` has
// none open. Throws what the database throws.
void create_host_tables(Session& session);

}  // namespace velmo::db
