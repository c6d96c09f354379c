// Failure texts that are safe to log or print. SOCI's soci_error::what()
// appends the values bound to the failed statement (password hashes, private
// keys, identity-provider secrets), and PostgreSQL's message adds DETAIL lines
// that quote them again ("Failing row contains (...)"). describe_error keeps
// neither, for every error in a chain of nested causes.
#pragma once

#include <exception>
#include <string>

namespace velmo::db {

// The message of `error` followed by " (caused by: ...)" for each error nested
// in it (std::throw_with_nested). A soci_error contributes only the first line
// of its own message: no statement, no bound values, no row details.
std::string describe_error(const std::exception& error);

}  // namespace velmo::db
