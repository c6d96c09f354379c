#include "host/db/error_text.hpp"

#include <algorithm>

#include <soci/soci.h>

namespace velmo::db {
namespace {

std::string own_message(const std::exception& error) {
  const auto* database = dynamic_cast<const soci::soci_error*>(&error);
  if (database == nullptr) return error.what();
  // get_error_message() leaves out the statement and its bound values; the
  // backend's lines after the first (DETAIL, HINT, CONTEXT) may quote them.
  std::string message = database->get_error_message();
  message.erase(std::min(message.find('\n'), message.size()));
  const auto end = message.find_last_not_of(" \t\r");
  message.erase(end == std::string::npos ? 0 : end + 1);
  return message;
}

}  // namespace

std::string describe_error(const std::exception& error) {
  std::string text = own_message(error);
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += " (caused by: " + describe_error(cause) + ")";
  } catch (...) {
    text += " (caused by a non-standard exception)";
  }
  return text;
}

}  // namespace velmo::db
