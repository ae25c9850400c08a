// Where the model's arithmetic faults: the code, the routine and the
// operation each fault reports, one row per way to reach it.
#include <gtest/gtest.h>

#include <functional>

#include "model/balance.hpp"
#include "model/flux_law.hpp"
#include "model/potential.hpp"
#include "model/stepper.hpp"
#include "model_fixtures.hpp"

namespace {

// One row: change spoils a freshly built cell, act then runs the routine under test on it, and the
// last three fields are what the caught fault must carry.
struct FaultCase {
  const char* what;
  std::function<void(cb::ModelParams&, cb::CellState&)> change;
  std::function<void(cb::ModelParams&, cb::CellState&)> act;
  int code;
  cb::Site site;
  cb::Operation operation;
};

// The overflow rows stay far inside a double's range: 1e30 * 1e30 is 1e60, so it is the model's
// own narrower real that reports them, not infinity.
TEST(ModelFaults, EachFaultNamesItsPlace) {
  using cb::Operation;
  using cb::Site;
  auto none = [](cb::ModelParams&, cb::CellState&) {};
  // The inner lambda copies u, because it is stored in the table and called long after balance_at
  // has returned.
  auto balance_at = [](double u) {
    return [u](cb::ModelParams& p, cb::CellState& s) { (void)cb::zero_current_balance(p, s, u); };
  };
  auto search = [](cb::ModelParams& p, cb::CellState& s) { cb::find_potential(p, s); };
  auto rates = [](cb::ModelParams& p, cb::CellState& s) { cb::compute_rates(p, s); };
  const FaultCase cases[] = {
      {"balance at U = 0", none, balance_at(0.0), cb::kDivisionByZero, Site::kBalance,
       Operation::kDivide},
      {"balance with gamma = 0", [](auto& p, auto&) { p.gamma = 0.0; }, balance_at(-1.0),
       cb::kDivisionByZero, Site::kBalance, Operation::kDivide},
      {"search with gamma = 0, at its first evaluation", [](auto& p, auto&) { p.gamma = 0.0; },
       search, cb::kDivisionByZero, Site::kBalance, Operation::kDivide},
      {"balance term beyond the range", [](auto& p, auto& s) { p.pk = 1e30, s.k = 1e30; },
       balance_at(-1.0), cb::kRealOverflow, Site::kBalance, Operation::kMultiply},
      {"rates with AV = 0",
       [](auto& p, auto& s) {
         // With B0 at zero and the cell holding exactly the medium's concentrations, both sides
         // sum to 140 + 5 + 110 + 0 = 255 and nothing is left to tell them apart.
         p.B0 = 0.0;
         s.na = p.na0, s.k = p.k0, s.cl = p.cl0, s.l = p.l0, s.U = -1.0;
       },
       rates, cb::kDivisionByZero, Site::kRates, Operation::kDivide},
      {"rates in an empty medium (S0 = 0)",
       [](auto& p, auto& s) {
         p.na0 = p.k0 = p.cl0 = p.l0 = p.B0 = 0.0;
         // A nonzero U keeps the potential itself from being a zero divisor, so the fault comes
         // from the medium.
         s.U = -1.0;
       },
       rates, cb::kDivisionByZero, Site::kRates, Operation::kDivide},
      {"rates with gamma = 0", [](auto& p, auto& s) { p.gamma = 0.0, s.U = -1.0; }, rates,
       cb::kDivisionByZero, Site::kRates, Operation::kDivide},
      {"Na-K-2Cl product beyond the range",
       [](auto&, auto& s) { s.na = 1e20, s.k = 1e20, s.U = -1.0; }, rates, cb::kRealOverflow,
       Site::kRates, Operation::kMultiply},
      {"initial state with AV = 0",
       [](auto& p, auto&) {
         p.B0 = 0.0, p.kv = 1.0;
         p.na_init = p.na0, p.k_init = p.k0, p.cl_init = p.cl0, p.l_init = p.l0;
       },
       [](auto& p, auto& s) { cb::init_cell_state(p, s); }, cb::kDivisionByZero,
       Site::kInitCellState, Operation::kDivide},
  };
  // Each row starts again from the constant-field cell, so no change carries over to the next.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    cb::ModelParams p;
    cb::CellState s;
    cbtest::constant_field_cell(p, s);
    c.change(p, s);
    try {
      c.act(p, s);
      // This failure is not fatal, so the remaining rows still run.
      ADD_FAILURE() << "no fault";
    } catch (const cb::RunFault& fault) {
      EXPECT_EQ(fault.code, c.code);
      EXPECT_EQ(fault.site, c.site);
      EXPECT_EQ(fault.operation, c.operation);
    }
  }
}

}  // namespace
