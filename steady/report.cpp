#include "steady/report.hpp"

#include <cmath>
#include <sstream>

#include "model/observe.hpp"
#include "run/explain.hpp"
#include "run/number_text.hpp"
#include "run/results_layout.hpp"

namespace cb::steady {

namespace {

constexpr const char* kDirectionKeys[3] = {"net", "influx", "efflux"};

nlohmann::json tables_json(const FluxTables<double>& t, FluxDirection d) {
  nlohmann::json table = nlohmann::json::object();
  for (int ion = 0; ion < kIons; ++ion) {
    nlohmann::json row = nlohmann::json::object();
    for (int w = 0; w < kPathways; ++w) {
      const double value = t(d, static_cast<Ion>(ion), static_cast<Pathway>(w));
      row[std::string(layout::kPathwayNames[w])] = value == 0.0 ? 0.0 : value;  // no -0
    }
    table[ion_name(static_cast<Ion>(ion))] = row;
  }
  return table;
}

std::string fixed(double x, int width, int decimals) {
  return format_fixed(x == 0.0 ? 0.0 : x, width, decimals);
}

std::string general(double x) {
  std::ostringstream out;
  out.precision(6);
  out << x;
  return out.str();
}

nlohmann::json number_or_null(double x) {
  return std::isfinite(x) ? nlohmann::json(x == 0.0 ? 0.0 : x) : nlohmann::json(nullptr);
}

// The lab's OSOR: the K influx ouabain removes over what it leaves.
constexpr const char* kLabOsor = "K.in[-ouabain]/K.in[ouabain]";

double lab_value(const char* name, const BasicModelParams<double>& p,
                 const BasicCellState<double>& s) {
  return observe(*observable_named(name, standard_blocks()), p, s, s.VA);
}

}  // namespace

nlohmann::json steady_json(const SteadyState& r, const ModelParams* params) {
  nlohmann::json j;
  const bool converged = r.outcome == Outcome::kConverged;
  j["converged"] = converged;
  if (!converged) j["error"] = r.error;
  j["stable"] = converged && r.stable;
  j["euler_stable"] = converged && r.euler_stable;
  if (converged) {
    const auto& s = r.state;
    j["state"] = {{"na", s.na}, {"k", s.k},   {"l", s.l},
                  {"cl", s.cl}, {"U", s.U},   {"U_mV", s.U * kMillivoltsPerUnit.value()},
                  {"VA", s.VA}, {"AV", s.AV}, {"z", s.z}};
    for (int d = 0; d < 3; ++d)
      j[kDirectionKeys[d]] = tables_json(r.tables, static_cast<FluxDirection>(d));
    j["osor"] = r.osor.defined ? nlohmann::json(r.osor.value) : nlohmann::json(nullptr);
    nlohmann::json eigen = nlohmann::json::array();
    for (const auto& lambda : r.eigenvalues)
      eigen.push_back({lambda.real(), lambda.imag()});
    j["eigenvalues"] = eigen;
    j["slowest_time"] = r.slowest_time ? nlohmann::json(*r.slowest_time) : nlohmann::json(nullptr);
  } else {
    j["state"] = nullptr;
    j["osor"] = nullptr;
    j["eigenvalues"] = nlohmann::json::array();
    j["slowest_time"] = nullptr;
  }
  if (params != nullptr) {
    const BasicModelParams<double> p = params_as<double>(*params);
    nlohmann::json lab = nullptr;
    if (converged) {
      lab = nlohmann::json::object();
      for (const Observable& o : lab_observables(standard_blocks()))
        lab[o.name] = number_or_null(observe(o, p, r.state, r.state.VA));
    }
    j["lab_osor"] = converged ? number_or_null(lab_value(kLabOsor, p, r.state)) : nullptr;
    j["observables"] = lab;
  }
  nlohmann::json dropped = nlohmann::json::array();
  for (const DroppedIon& d : r.problem.dropped)
    dropped.push_back({{"ion", ion_name(d.ion)}, {"reason", drop_reason_text(d.reason)}});
  j["dropped"] = dropped;
  j["iterations"] = r.summary.iterations;
  j["attempts"] = r.summary.attempts;
  j["steps"] = r.summary.steps;
  j["method"] = r.summary.method;
  j["max_scaled_residual"] = r.summary.max_scaled_residual;
  j["balance_residual"] = r.summary.balance_residual;
  return j;
}

std::string steady_report(const SteadyState& r, const std::string& source,
                          const ModelParams* params) {
  std::ostringstream out;
  out << "Steady state of " << escape_control_bytes(source) << "\n";
  if (r.outcome != Outcome::kConverged) {
    out << "  " << r.error << "\n";
    return out.str();
  }
  const auto& s = r.state;
  out << "\n     Na       K       Li      Cl     U/mV  (V/A)*1000     z      A/V\n"
      << fixed(s.na, 7, 3) << fixed(s.k, 8, 3) << fixed(s.l, 8, 4) << fixed(s.cl, 8, 3)
      << fixed(s.U * kMillivoltsPerUnit.value(), 9, 3) << fixed(s.VA * 1000.0, 12, 4)
      << fixed(s.z, 8, 4) << fixed(s.AV, 9, 3) << "\n\n";
  for (int d = 0; d < 3; ++d) {
    out << layout::kFluxTitles[d] << "\n";
    for (int ion = 0; ion < kIons; ++ion) {
      out << layout::kFluxRowLabels[ion];
      for (int w = 0; w < kPathways; ++w)
        out << fixed(
            r.tables(static_cast<FluxDirection>(d), static_cast<Ion>(ion), static_cast<Pathway>(w)),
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
    const double removed = lab_value("K.in[-ouabain]", p, s),
                 left = lab_value("K.in[ouabain]", p, s);
    out << "OSOR " << (r.osor.defined ? general(r.osor.value) : std::string("undefined"))
        << " by the pathways (the pump's K influx in its Na mode over the K influx of the "
           "others); lab OSOR "
        << general(removed / left) << " (the K influx ouabain removes, " << general(removed)
        << ", over what it leaves, " << general(left)
        << ", each at this composition with its own potential)\n\n";
  }

  out << "Stability: " << (r.stable ? "stable" : "not stable");
  if (r.slowest_time) out << ", slowest relaxation time " << general(*r.slowest_time);
  out << "; the batch program's Euler step of 0.1 is " << (r.euler_stable ? "stable" : "not stable")
      << " here\n";
  out << "Eigenvalues (the conserved quantities' zeros left out):";
  if (r.eigenvalues.empty()) out << " none";
  for (const auto& lambda : r.eigenvalues) {
    out << " " << general(lambda.real());
    if (lambda.imag() != 0.0)
      out << (lambda.imag() > 0 ? "+" : "-") << general(std::fabs(lambda.imag())) << "i";
  }
  out << "\n";
  for (const DroppedIon& d : r.problem.dropped)
    out << "Dropped: " << ion_name(d.ion) << ", " << drop_reason_text(d.reason) << "\n";
  out << "Found in " << r.summary.iterations << " iterations (" << r.summary.method
      << "); largest scaled residual " << general(r.summary.max_scaled_residual) << "\n";
  return out.str();
}

}  // namespace cb::steady
