// The import workers' sessions: one connection per import, given back when
// the import ends, and a bound on imports at once.
#include "tavlen_velmo/hintbook/api/session_maker.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "tests/host/support/db_fixture.hpp"

namespace {

using tavlen_velmo::hintbook::api::ThreadSessionFactory;

class SessionMakerTest : public velmo::testing::DialectTest {};

long long prompt_count(velmo::db::Engine& engine) {
  velmo::db::Session session(engine);
  long long count = 0;
  session.sql() << "SELECT COUNT(*) FROM hintbook", soci::into(count);
  return count;
}

TEST_P(SessionMakerTest, AnImportHoldsOneConnectionAndRollsBackWhatItLeftOpen) {
  ThreadSessionFactory factory;
  try {
    ThreadSessionFactory::ImportScope scope;
    auto& session = factory();
    EXPECT_EQ(&factory(), &session);  // the same session within the import
    session.begin();
    session.sql() << "INSERT INTO hintbook (oid, name) VALUES (1, 'half done')";
    throw std::runtime_error("the import fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(prompt_count(engine()), 0);
  // Every connection of the pool is free again.
  std::vector<std::unique_ptr<velmo::db::Session>> all;
  for (std::size_t i = 0; i < engine().pool_size(); ++i) {
    all.push_back(std::make_unique<velmo::db::Session>(engine()));
  }
}

TEST_P(SessionMakerTest, ImportsAtOnceAreBounded) {
  ThreadSessionFactory factory;  // the pool of the fixture has 4 connections: one import
  auto first = factory.try_reserve();
  ASSERT_TRUE(first);
  EXPECT_FALSE(factory.try_reserve());
  EXPECT_EQ(factory.running(), 1u);
  first.reset();
  EXPECT_TRUE(factory.try_reserve());
  EXPECT_EQ(factory.running(), 0u);
}

VELMO_INSTANTIATE_DIALECTS(SessionMakerTest);

}  // namespace
