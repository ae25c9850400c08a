/*
 * Holds the table that ties each kind of file to its recogniser and its drawing function, and
 * looks files up in it. A lookup asks the recognisers in table order and the first to accept wins,
 * so an entry whose test is broad belongs after narrower ones.
 */
#include "plot/kinds.hpp"

#include "plot/course_figure.hpp"
#include "plot/course_reader.hpp"
#include "plot/figure.hpp"
#include "plot/fit_figure.hpp"
#include "plot/sensitivity_figure.hpp"
#include "plot/steady_figure.hpp"
#include "plot/sweep_figure.hpp"
#include "plot/sweep_reader.hpp"

namespace cbplot {

const std::vector<Kind>& kinds() {
  // Built on the first call and kept to the end of the program, so the pointers kind_of hands out
  // stay good.
  static const std::vector<Kind> all = {
      {"results", "results files of cellbalance (resp1.txt)", looks_like_results, false,
       draw_results},
      {"course", "time courses of cellbalance-experiment (several overlaid, pathway fluxes too)",
       looks_like_course, true, draw_courses},
      {"steady", "steady states of cellbalance-steady --json", looks_like_steady, false,
       draw_steady},
      {"sweep", "sweeps of cellbalance-sweep (one swept field as lines, two as a map)",
       looks_like_sweep, false, draw_sweep},
      {"fit", "fits of cellbalance-fit --json", looks_like_fit, false, draw_fit},
      {"sensitivity",
       "sensitivities of cellbalance-sensitivity --json (local or global, as a heat map)",
       looks_like_sensitivity, false, draw_sensitivity},
  };
  return all;
}

const Kind* kind_of(std::string_view text) {
  for (const Kind& kind : kinds())
    if (kind.recognises(text)) return &kind;
  return nullptr;
}

std::string kinds_list() {
  std::string out;
  const auto& all = kinds();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += i + 1 == all.size() ? " and " : ", ";
    out += all[i].what;
  }
  return out;
}

// Blanks are skipped only before the brace of JSON; "index," must be the very first bytes.
bool may_be_long(std::string_view head) {
  const std::size_t first = head.find_first_not_of(" \t\r\n");
  return (first != std::string_view::npos && head[first] == '{') || looks_like_course(head) ||
         head.starts_with("index,");
}

}  // namespace cbplot
