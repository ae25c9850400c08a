// A stop reaches the call whose token it is, and no other: two runs at once,
// one stopped in the middle, the other written to its end as if alone; and
// a source stops with its parent, never the other way round.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "run/run.hpp"
#include "test_support.hpp"

namespace {

std::string slow_cell() {
  return cbtest::read_file(cbtest::test_data_path() / "robust" / "slow_cell.txt");
}

TEST(StopToken, StopsItsOwnRunAlone) {
  const std::string data = slow_cell();
  std::string alone;
  ASSERT_EQ(cb::run_cell_in_memory(data, alone).end.kind, cb::RunEndKind::kNormal);

  // The second run is held at its first step until the first was stopped;
  // the first is held at its first step until its stop was requested.
  std::promise<void> first_stepping, second_stepping, first_stopped, requested;
  cb::StopSource first_stop, second_stop;
  cb::RunOptions first_options, second_options;
  first_options.stop = first_stop.token();
  second_options.stop = second_stop.token();
  bool first_held = false, second_held = false;
  std::shared_future<void> go_on = requested.get_future().share();
  first_options.observer = [&](cb::EulerStepper& stepper) {
    if (stepper.steps() == 1 && !first_held) {
      first_held = true;
      first_stepping.set_value();
      go_on.wait();
    }
  };
  std::shared_future<void> stopped = first_stopped.get_future().share();
  second_options.observer = [&](cb::EulerStepper& stepper) {
    if (stepper.steps() == 1 && !second_held) {
      second_held = true;
      second_stepping.set_value();
      stopped.wait();
    }
  };

  std::string second_results;
  cb::RunOutcome second;
  std::thread second_thread(
      [&] { second = cb::run_cell_in_memory(data, second_results, second_options); });
  second_stepping.get_future().wait();
  std::string first_results;
  cb::RunOutcome first;
  std::thread first_thread([&] {
    first = cb::run_cell_in_memory(data, first_results, first_options);
    first_stopped.set_value();
  });
  first_stepping.get_future().wait();
  first_stop.request();
  requested.set_value();
  first_thread.join();
  second_thread.join();

  EXPECT_EQ(first.end.kind, cb::RunEndKind::kInterrupted);
  EXPECT_EQ(first.end.status, 255);
  EXPECT_LT(first_results.size(), alone.size());
  EXPECT_EQ(alone.compare(0, first_results.size(), first_results), 0);
  EXPECT_EQ(second.end.kind, cb::RunEndKind::kNormal);
  EXPECT_EQ(second_results, alone);
}

TEST(StopToken, ASourceStopsWithItsParentOnly) {
  cb::StopSource parent;
  cb::StopSource child(parent.token());
  cb::StopSource sibling(parent.token());
  const cb::StopToken never;
  EXPECT_FALSE(never.requested());
  EXPECT_NO_THROW(never.poll());

  child.request();
  EXPECT_TRUE(child.token().requested());
  EXPECT_THROW(child.token().poll(), cb::RunInterrupted);
  EXPECT_FALSE(parent.requested());
  EXPECT_FALSE(sibling.requested());

  parent.request();
  EXPECT_TRUE(sibling.token().requested());
}

}  // namespace
