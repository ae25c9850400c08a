#include "sweep/csv.hpp"

#include "model/flux_law.hpp"
#include "model/stepper.hpp"
#include "sweep/variant.hpp"

namespace cb::sweep {

std::string csv_header(const std::vector<std::string>& varied_columns) {
  std::string header = "index";
  for (const std::string& column : varied_columns) {
    header += ',';
    header += csv_field(column);
  }
  header += ",end,rows,steady,t,U_mV,na,k,l,cl,VA,z,AV,jna,jk,jl,jcl,osor,t_low,na_low";
  return header;
}

std::string steady_csv_header(const std::vector<std::string>& varied_columns) {
  std::string header = "index";
  for (const std::string& column : varied_columns) {
    header += ',';
    header += csv_field(column);
  }
  header +=
      ",converged,stable,euler_stable,slowest_time,na,k,l,cl,U_mV,VA,z,AV,jna,jk,jl,jcl,osor,"
      "iterations,max_scaled_residual,error";
  return header;
}

std::string steady_csv_row(std::uint64_t index, const std::vector<std::string>& varied,
                           const steady::SteadyState* r, const std::string& error) {
  std::string row = std::to_string(index);
  auto add = [&row](const std::string& field) {
    row += ',';
    row += field;
  };
  for (const std::string& value : varied)
    add(value);
  const bool converged = r != nullptr && r->outcome == steady::Outcome::kConverged;
  add(converged ? "yes" : "no");
  if (converged) {
    const auto& s = r->state;
    add(r->stable ? "yes" : "no");
    add(r->euler_stable ? "yes" : "no");
    add(r->slowest_time ? exact_text(*r->slowest_time) : "");
    for (double x : {s.na, s.k, s.l, s.cl, s.U * kMillivoltsPerUnit.value(), s.VA, s.z, s.AV,
                     r->net.jna, r->net.jk, r->net.jl, r->net.jcl})
      add(exact_text(x));
    add(r->osor.defined ? exact_text(r->osor.value) : "");
    add(std::to_string(r->iterations));
    add(exact_text(r->max_scaled_residual));
    add("");
  } else {
    row += std::string(18, ',');
    add(csv_field(r != nullptr ? r->error : error));
  }
  return row;
}

std::string end_text(const RunOutcome& outcome) {
  switch (outcome.end.kind) {
    case RunEndKind::kNormal:
      return "normal";
    case RunEndKind::kSearchFailed:
      return "diapazon not found";
    case RunEndKind::kInterrupted:
      return "interrupted";
    case RunEndKind::kFatalError:
      break;
  }
  return std::to_string(outcome.end.status);
}

std::string csv_row(std::uint64_t index, const std::vector<std::string>& varied,
                    const RunOutcome& outcome) {
  const CellState& s = outcome.state;
  std::string row = std::to_string(index);
  auto add = [&row](const std::string& field) {
    row += ',';
    row += field;
  };
  for (const std::string& value : varied)
    add(value);
  add(csv_field(end_text(outcome)));
  add(std::to_string(outcome.rows_printed));
  // A finished run formed this test after every row without a fault.
  add(outcome.finished ? (near_steady_state(s) ? "yes" : "no") : "");

  if (outcome.rows_printed > 0) {
    const RowRecord& last = outcome.last_row;
    const double millivolts = last.U.value() * kMillivoltsPerUnit.value();
    for (double x : {last.t.value(), millivolts, last.na.value(), last.k.value(), last.l.value(),
                     last.cl.value(), last.VA.value()})
      add(exact_text(x));
  } else {
    row += ",,,,,,,";
  }
  if (outcome.finished) {
    add(exact_text(s.z.value()));
    add(exact_text(s.AV.value()));
  } else {
    row += ",,";
  }

  // A finished run printed its fluxes, so forming them again cannot fault.
  std::string fluxes = ",,,,";
  if (outcome.finished) {
    try {
      const NetFluxes<Real> j = net_fluxes(outcome.params, s, s.U);
      fluxes.clear();
      for (Real x : {j.jna, j.jk, j.jl, j.jcl}) {
        fluxes += ',';
        fluxes += exact_text(x.value());
      }
    } catch (const RunFault&) {
    }
  }
  row += fluxes;

  add(outcome.finished && outcome.osor.defined ? exact_text(outcome.osor.value.value()) : "");
  const bool low = outcome.finished && outcome.low_sodium.low_na_seen;
  add(low ? exact_text(outcome.low_sodium.t_low.value()) : "");
  add(low ? exact_text(outcome.low_sodium.na_low.value()) : "");
  return row;
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::optional<std::uint64_t> row_index(std::string_view row) {
  std::uint64_t index = 0;
  std::size_t i = 0;
  for (; i < row.size() && row[i] >= '0' && row[i] <= '9' && i < 19; ++i)
    index = index * 10 + static_cast<std::uint64_t>(row[i] - '0');
  if (i == 0 || i >= row.size() || row[i] != ',') return std::nullopt;
  return index;
}

}  // namespace cb::sweep

namespace cb::sweep {

std::optional<std::size_t> field_count(std::string_view line) {
  std::size_t count = 1;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          ++i;
        } else {
          quoted = false;
          if (i + 1 < line.size() && line[i + 1] != ',') return std::nullopt;
        }
      }
    } else if (c == ',') {
      ++count;
    } else if (c == '"') {
      if (i > 0 && line[i - 1] != ',') return std::nullopt;
      quoted = true;
    }
  }
  if (quoted) return std::nullopt;
  return count;
}

std::optional<std::string> row_mismatch(std::string_view row, std::uint64_t index,
                                        const std::vector<std::string>& varied,
                                        std::size_t fields) {
  std::string prefix = std::to_string(index) + ",";
  if (!row.starts_with(prefix)) return "its index is not " + std::to_string(index);
  for (const std::string& value : varied)
    prefix += value + ",";
  if (!row.starts_with(prefix))
    return "its swept values are not those of variant " + std::to_string(index);
  const auto count = field_count(row);
  if (!count || *count != fields)
    return "it has " + (count ? std::to_string(*count) : std::string("badly quoted")) +
           " fields, not " + std::to_string(fields);
  return std::nullopt;
}

}  // namespace cb::sweep
