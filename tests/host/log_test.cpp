// Log records as every logger writes them: one line each, whatever the values
// interpolated into them hold.
#include "host/log.hpp"
#include "host/log_throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

TEST(LogLines, ControlCharactersOfValuesAreEscapedAndFixedTextsKept) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"未找到用户: alice", "未找到用户: alice"},
      {"未找到用户: eve\n2026-01-01 [info] 用户认证成功: admin",
       "未找到用户: eve\\n2026-01-01 [info] 用户认证成功: admin"},
      {"dn: a\r\nb", "dn: a\\r\\nb"},
      {"name\tx", "name\\tx"},
      {"\x1b[2Jwiped", "\\x1b[2Jwiped"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"Ünïcödé \xc2\xa0 kept", "Ünïcödé \xc2\xa0 kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    velmo::LogCapture capture;
    velmo::get_logger("velmo.test.log")->warn(c.text);
    velmo::get_logger("tavlen_velmo.test.log")->info("{}", c.text);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, c.logged);
    EXPECT_EQ(records[1].text, c.logged);
  }
}

TEST(LogThrottle, OneLinePerIntervalWithTheCountSinceTheLast) {
  using std::chrono::seconds;
  velmo::LogThrottle throttle(seconds(10));
  const auto start = std::chrono::steady_clock::now();
  const struct {
    seconds at;
    std::uint64_t line_count;  // 0: no line
  } occurrences[] = {
      {seconds(0), 1},  {seconds(1), 0},  {seconds(9), 0},  {seconds(10), 3},
      {seconds(15), 0}, {seconds(19), 0}, {seconds(40), 3}, {seconds(41), 0},
  };
  for (const auto& o : occurrences) {
    EXPECT_EQ(throttle.note(start + o.at), o.line_count) << o.at.count();
  }
}

}  // namespace
