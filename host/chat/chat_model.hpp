// Column descriptors of tabular answers and workbooks.
#pragma once

#include <string>

namespace velmo::chat {

// One column: `name` is the header text shown, `value` the key under which
// each row holds the column's value.
struct AxisObj {
  std::string name;
  std::string value;
};

}  // namespace velmo::chat
