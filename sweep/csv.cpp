#include "sweep/csv.hpp"

#include "model/flux_law.hpp"
#include "sweep/variant.hpp"

namespace cb::sweep {

std::string csv_header(const std::vector<std::string>& varied_columns) {
  std::string header = "index";
  for (const std::string& column : varied_columns) {
    header += ',';
    header += csv_field(column);
  }
  header += ",end,rows,t,U_mV,na,k,l,cl,VA,z,AV,jna,jk,jl,jcl,osor,t_low,na_low";
  return header;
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
  const double millivolts = s.U.value() * kMillivoltsPerUnit.value();
  for (double x : {s.t.value(), millivolts, s.na.value(), s.k.value(), s.l.value(), s.cl.value(),
                   s.VA.value(), s.z.value(), s.AV.value()})
    add(exact_text(x));

  // A run that ended on a fault may have stopped in a state where the fluxes
  // themselves fault; those stay empty.
  std::string fluxes = ",,,,";
  try {
    const NetFluxes<Real> j = net_fluxes(outcome.params, s, s.U);
    fluxes.clear();
    for (Real x : {j.jna, j.jk, j.jl, j.jcl}) {
      fluxes += ',';
      fluxes += exact_text(x.value());
    }
  } catch (const RunFault&) {
  }
  row += fluxes;

  add(outcome.osor.defined ? exact_text(outcome.osor.value.value()) : "");
  const bool low = outcome.low_sodium.low_na_seen;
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
