/*
 * Turns a finished search result into text for people or JSON for programs, computing nothing
 * about the steady state itself except the lab's observables. Both writers branch on the outcome:
 * a converged result gives its state, fluxes, OSOR and eigenvalues, any other gives its error. The
 * constants are optional, and with them the lab's values are observed afresh at the found state.
 * Small helpers turn negative zero into plain zero and non-finite numbers into null.
 */
#include "steady/report.hpp"

#include <cmath>
#include <sstream>

#include "model/observe.hpp"
#include "run/number_text.hpp"
#include "run/results_layout.hpp"
#include "text/numbers.hpp"
#include "text/quoting.hpp"

namespace cb::steady {

namespace {

// One direction's table as an object of ions, each an object of pathways, so readers look values
// up by name and not by position.
nlohmann::json tables_json(const FluxTables<double>& t, FluxDirection d) {
  nlohmann::json table = nlohmann::json::object();
  for (int ion = 0; ion < kIons; ++ion) {
    nlohmann::json row = nlohmann::json::object();
    for (int w = 0; w < kPathways; ++w) {
      const double value = t(d, static_cast<Ion>(ion), static_cast<Pathway>(w));
      row[kPathwayNames[w].name] = value == 0.0 ? 0.0 : value;  // no -0
    }
    table[kIonNames[ion].symbol] = row;
  }
  return table;
}

// Negative zero equals 0.0, so the comparison replaces it before formatting; a small negative
// value keeps its sign on the way to format_fixed.
std::string fixed(double x, int width, int decimals) {
  return format_fixed(x == 0.0 ? 0.0 : x, width, decimals);
}

// JSON has no literal for infinity or NaN, so a ratio with a zero denominator becomes null.
nlohmann::json number_or_null(double x) {
  return std::isfinite(x) ? nlohmann::json(x == 0.0 ? 0.0 : x) : nlohmann::json(nullptr);
}

// The lab's OSOR: the K influx ouabain removes over what it leaves.
constexpr std::string_view kOuabain = "ouabain";

// The lookup's result is dereferenced unchecked: the name must be one that standard_blocks()
// yields.
double lab_value(const std::string& name, const BasicModelParams<double>& p,
                 const BasicCellState<double>& s) {
  return observe(*observable_named(name, standard_blocks()), p, s, s.VA);
}

}  // namespace

// Without a converged state the flux tables are left out, while state, OSOR and slowest time stay
// as null and the eigenvalues as an empty array. The lab's two keys appear only when constants are
// given, and are null if the search failed.
nlohmann::json steady_json(const SteadyState& r, const ModelParams* params) {
  namespace key = steady_key;
  nlohmann::json j;
  const bool converged = r.outcome == Outcome::kConverged;
  j[key::kConverged] = converged;
  if (!converged) j[key::kError] = r.error;
  // Combined with the outcome, so that a failed search reads as false whatever the flags hold.
  j[key::kStable] = converged && r.stable;
  j[key::kEulerStable] = converged && r.euler_stable;
  if (converged) {
    const auto& s = r.state;
    // Must follow the order of kStateKeys: the assertion below compares only the counts, so two
    // swapped entries would compile and be written under each other's keys. U appears twice, as it
    // is and in millivolts.
    const double values[] = {s.na, s.k,  s.l, s.cl, s.U, s.U * kMillivoltsPerUnit.value(),
                             s.VA, s.AV, s.z};
    static_assert(std::size(values) == key::kStateKeys.size());
    nlohmann::json state = nlohmann::json::object();
    for (std::size_t i = 0; i < key::kStateKeys.size(); ++i)
      state[key::kStateKeys[i]] = values[i];
    j[key::kState] = state;
    for (int d = 0; d < kDirections; ++d)
      j[kDirectionNames[d].table] = tables_json(r.tables, static_cast<FluxDirection>(d));
    j[key::kOsor] = r.osor.defined ? nlohmann::json(r.osor.value) : nlohmann::json(nullptr);
    nlohmann::json eigen = nlohmann::json::array();
    // Each eigenvalue becomes a pair of real and imaginary part, so a real -2 is written as -2 and
    // 0.
    for (const auto& lambda : r.eigenvalues)
      eigen.push_back({lambda.real(), lambda.imag()});
    j[key::kEigenvalues] = eigen;
    j[key::kSlowestTime] =
        r.slowest_time ? nlohmann::json(*r.slowest_time) : nlohmann::json(nullptr);
  } else {
    j[key::kState] = nullptr;
    j[key::kOsor] = nullptr;
    j[key::kEigenvalues] = nlohmann::json::array();
    j[key::kSlowestTime] = nullptr;
  }
  if (params != nullptr) {
    const BasicModelParams<double> p = params_as<double>(*params);
    nlohmann::json lab = nullptr;
    if (converged) {
      lab = nlohmann::json::object();
      for (const Observable& o : lab_observables(standard_blocks()))
        lab[o.name] = number_or_null(observe(o, p, r.state, r.state.VA));
    }
    j[key::kLabOsor] =
        converged ? number_or_null(lab_value(influx_ratio_name(kOuabain), p, r.state)) : nullptr;
    j[key::kObservables] = lab;
  }
  nlohmann::json dropped = nlohmann::json::array();
  for (const DroppedIon& d : r.problem.dropped) {
    nlohmann::json entry = nlohmann::json::object();
    entry[key::kIon] = names_of(d.ion).symbol;
    entry[key::kReason] = drop_reason_text(d.reason);
    dropped.push_back(entry);
  }
  j[key::kDropped] = dropped;
  j[key::kIterations] = r.summary.iterations;
  j[key::kAttempts] = r.summary.attempts;
  j[key::kSteps] = r.summary.steps;
  j[key::kMethod] = r.summary.method;
  j[key::kMaxScaledResidual] = r.summary.max_scaled_residual;
  j[key::kBalanceResidual] = r.summary.balance_residual;
  return j;
}

std::string steady_report(const SteadyState& r, const std::string& source,
                          const ModelParams* params) {
  std::ostringstream out;
  out << "Steady state of " << escape_control_bytes(source) << "\n";
  // A failed search ends the report here, since there is no state for the sections below to
  // describe.
  if (r.outcome != Outcome::kConverged) {
    out << "  " << r.error << "\n";
    return out.str();
  }
  const auto& s = r.state;
  // The values follow the heading's order, with z before A/V, unlike the JSON keys' order. V/A is
  // scaled to keep its digits: 0.00125 prints as 1.2500.
  out << "\n     Na       K       Li      Cl     U/mV  (V/A)*1000     z      A/V\n"
      << fixed(s.na, 7, 3) << fixed(s.k, 8, 3) << fixed(s.l, 8, 4) << fixed(s.cl, 8, 3)
      << fixed(s.U * kMillivoltsPerUnit.value(), 9, 3) << fixed(s.VA * 1000.0, 12, 4)
      << fixed(s.z, 8, 4) << fixed(s.AV, 9, 3) << "\n\n";
  for (int d = 0; d < kDirections; ++d) {
    out << layout::kFluxTitles[d] << "\n";
    for (int ion = 0; ion < kIons; ++ion) {
      out << layout::kFluxRowLabels[ion];
      for (Pathway w : kResultsFilePathwayOrder)
        out << fixed(r.tables(static_cast<FluxDirection>(d), static_cast<Ion>(ion), w),
                     layout::kFluxEntry.width, layout::kFluxEntry.decimals);
      out << "\n";
    }
  }
  out << layout::kOsorLabel
      << (r.osor.defined ? fixed(r.osor.value, layout::kOsor.width, layout::kOsor.decimals)
                         : std::string(layout::kOsorUndefined))
      << "\n\n";
  if (params != nullptr) {
    // What a lab measures: the K influx ouabain removes and what it leaves,
    // each at this composition with its own potential.
    const BasicModelParams<double> p = params_as<double>(*params);
    const std::string k_in = total_name(Ion::kK, FluxDirection::kIn);
    const double removed = lab_value(blocked_name(k_in, kOuabain, BlockUse::kRemoved), p, s),
                 left = lab_value(blocked_name(k_in, kOuabain, BlockUse::kUnder), p, s);
    out << "OSOR " << (r.osor.defined ? significant_text(r.osor.value) : std::string("undefined"))
        << " by the pathways (the pump's K influx in its Na mode over the K influx of the "
           "others); lab OSOR "
        << significant_text(removed / left) << " (the K influx ouabain removes, "
        << significant_text(removed) << ", over what it leaves, " << significant_text(left)
        << ", each at this composition with its own potential)\n\n";
  }

  out << "Stability: " << (r.stable ? "stable" : "not stable");
  // Set only for a stable state with eigenvalues left: -0.5 and -4 give 1 / 0.5 = 2.
  if (r.slowest_time) out << ", slowest relaxation time " << significant_text(*r.slowest_time);
  // The 0.1 is plain text, while the verdict comes from dt in the stability analysis, so the two
  // must change together. At that step an eigenvalue of -15 passes, as |1 - 1.5| = 0.5, and -25
  // fails, as |1 - 2.5| = 1.5.
  out << "; the batch program's Euler step of 0.1 is " << (r.euler_stable ? "stable" : "not stable")
      << " here\n";
  out << "Eigenvalues (the conserved quantities' zeros left out):";
  if (r.eigenvalues.empty()) out << " none";
  for (const auto& lambda : r.eigenvalues) {
    out << " " << significant_text(lambda.real());
    // The sign is written apart from the magnitude to join the two parts, as in -0.5+2i; a real
    // eigenvalue gets no imaginary part.
    if (lambda.imag() != 0.0)
      out << (lambda.imag() > 0 ? "+" : "-") << significant_text(std::fabs(lambda.imag())) << "i";
  }
  out << "\n";
  for (const DroppedIon& d : r.problem.dropped)
    out << "Dropped: " << names_of(d.ion).symbol << ", " << drop_reason_text(d.reason) << "\n";
  out << "Found in " << r.summary.iterations << " iterations (" << r.summary.method
      << "); largest scaled residual " << significant_text(r.summary.max_scaled_residual) << "\n";
  return out.str();
}

}  // namespace cb::steady
