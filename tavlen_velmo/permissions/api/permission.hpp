// The rule-group HTTP interface: routes under "/rowguard", all POST, that
// list, read, save and delete the rule groups of the caller's workspace with
// their permission records. The pack builds this router but does not mount
// it; the host decides where.
//
// Every group is scoped to the caller's workspace: a group of another
// workspace is treated exactly like a missing one. The routes refuse a caller
// without a workspace with HTTP 400 ("i18n_login.no_associated_ws"), after
// their path and body are read. A save and a delete each
// run in one transaction, so a failure leaves nothing half-written, and the
// saves and deletes of one workspace take turns: a save never writes into a
// group that a delete took away under it. The functions run their database
// work synchronously on the given session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/db/session.hpp"
#include "host/http/router.hpp"
#include "host/i18n/trans.hpp"
#include "host/security/tokens.hpp"
#include "tavlen_velmo/permissions/models/guardset.hpp"
#include "tavlen_velmo/permissions/models/rowguard.hpp"

namespace tavlen_velmo::permissions::api::permission {

using models::guardset::Guardset;
using models::guardset::RuleDTO;
using models::rowguard::PermissionDTO;
using models::rowguard::Rowguard;
using velmo::security::CurrentUser;

// Built on first use: "/save", "/delete/{id}", "/list", "/get/{id}", in that
// order, tag "rowguard".
velmo::http::Router& router();

// POST "/save": stores the group of `ruleDTO` with its records in the caller's
// workspace and answers the stored group (no `permissions`, no `users`).
// New records (no id, or an id that no group of the workspace lists) get new
// ids; the group lists the record ids in request order; records that an
// existing group no longer lists are deleted. Throws HttpError 500 with
// trans("i18n_ds_name_exist") when another group of the workspace has the
// name, 404 when `ruleDTO.id` names no group of the workspace (also one
// deleted while the save waited for its turn), 422 (first of
// all) when a text is longer than its column or holds a NUL character, or a
// record's `expression_tree` or `permissions` does not read as its model
// (PermissionDTO::check_stored_texts); nothing is written then.
Guardset save_rule(velmo::db::Session& session, const velmo::i18n::Trans& trans,
                   const CurrentUser& user, const RuleDTO& ruleDTO);

// POST "/delete/{id}": deletes the group and every record that it lists (also
// records that another group lists). A group that the workspace does not
// have is left alone. Throws RuntimeError, deleting nothing, when the stored
// id list does not read as a JSON array of integers.
void delete_(velmo::db::Session& session, const CurrentUser& user, std::int64_t id);

// POST "/list": the workspace's groups by name, each read out, as the JSON
// text of their list: byte for byte the dump of each one's
// transRule2DTO(...).to_json(). Throws RuntimeError where the read-out fails.
std::string p_list(velmo::db::Session& session, const CurrentUser& user);

// POST "/get/{id}": one group read out. Throws HttpError 404 when the
// workspace has no such group.
RuleDTO get(velmo::db::Session& session, const CurrentUser& user, std::int64_t id);

// The read-out of a stored group: its fields, `users` parsed from
// `user_list`, and `permissions` from the records that `permission_list`
// names (each once, newest first, those without a creation time before all
// others; ids of missing records skipped). Throws RuntimeError when a stored
// JSON text does not parse.
RuleDTO transRule2DTO(velmo::db::Session& session, const Guardset& rule);

// The read-out of a stored record: its fields, `tree` and `permission_list`
// parsed from `expression_tree` and `permissions`, and the names of its
// datasource and table (none when there is no such row).
PermissionDTO transRecord2DTO(velmo::db::Session& session, const Rowguard& record);

// Throws HttpError 500 with trans("i18n_ds_name_exist") when another group of
// the caller's workspace has `ruleDTO.name` (exact, case-sensitive match).
void checkName(velmo::db::Session& session, const velmo::i18n::Trans& trans,
               const CurrentUser& user, const RuleDTO& ruleDTO);

// Updates the stored record of `permission.id`, or inserts `permission` as a
// new record (the database picks the id, the creation time is now) when there
// is none. Answers `permission`, its id then that of the stored record.
Rowguard& save_permission(velmo::db::Session& session, Rowguard& permission);

}  // namespace tavlen_velmo::permissions::api::permission
