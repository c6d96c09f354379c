// A real velmo-host serving a fresh database of the test's dialect
// (DialectTest), which the test also reads and writes through engine().
#pragma once

#include <memory>

#include "tests/host/support/db_fixture.hpp"
#include "tests/support/host_process.hpp"

namespace velmo::testing {

class DialectHostTest : public DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    HostProcess::Options options;
    options.database_url = database_->url();
    host_ = std::make_unique<HostProcess>(options);
  }

  std::unique_ptr<HostProcess> host_;  // stops before the database goes
};

}  // namespace velmo::testing
