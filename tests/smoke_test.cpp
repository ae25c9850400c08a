/*
 * Runs one cell from CR LF data text held in memory and expects status 0, 11 printed rows and
 * non-empty results.
 */
#include <gtest/gtest.h>

#include "run/run.hpp"

TEST(Smoke, ExampleRunsInMemory) {
  std::string results;
  const auto outcome = cb::run_cell_in_memory(
      "h\r\n140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01\r\nh\r\n0.001 0.002 0 "
      "0.00001 0 0.0000003 0.00000001 0.0001 0.0001 5\r\n",
      results);
  EXPECT_EQ(outcome.end.status, 0);
  EXPECT_EQ(outcome.rows_printed, 11);
  EXPECT_FALSE(results.empty());
}
