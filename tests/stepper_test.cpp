// The model's stepper and its observer convention: the observer sees the
// state after n steps, its own potential solved on demand and reused by the
// next step, and the batch run is the same with or without an observer.
#include <gtest/gtest.h>

#include <vector>

#include "run/run.hpp"
#include "test_support.hpp"

namespace {

struct Seen {
  long steps;
  double t, na, start_of_step_U, potential;
};

TEST(Stepper, ObserverSeesEveryStateWithItsOwnPotential) {
  const std::string data = cbtest::read_file(cbtest::example_data());
  std::string plain_results;
  const cb::RunOutcome plain = cb::run_cell_in_memory(data, plain_results);

  std::vector<Seen> seen;
  cb::RunOptions options;
  options.observer = [&](cb::EulerStepper& stepper) {
    const cb::CellState& s = stepper.state();
    seen.push_back(
        {stepper.steps(), s.t.value(), s.na.value(), s.U.value(), stepper.potential().value()});
  };
  std::string results;
  const cb::RunOutcome observed = cb::run_cell_in_memory(data, results, options);

  // Asking for every state's potential changes no byte of the run.
  EXPECT_EQ(results, plain_results);
  ASSERT_EQ(observed.end.kind, cb::RunEndKind::kNormal);
  const long hp = observed.params.hp;
  ASSERT_EQ(static_cast<long>(seen.size()), (observed.rows_printed - 1) * hp + 1);
  for (std::size_t n = 0; n < seen.size(); ++n) {
    EXPECT_EQ(seen[n].steps, static_cast<long>(n));
    // The next step is taken with the potential solved for this state.
    if (n + 1 < seen.size()) {
      ASSERT_EQ(seen[n + 1].start_of_step_U, seen[n].potential) << n;
    }
  }
  // The last state is the run's final one.
  EXPECT_EQ(seen.back().na, observed.state.na.value());
  EXPECT_EQ(seen.back().t, observed.state.t.value());
}

}  // namespace
