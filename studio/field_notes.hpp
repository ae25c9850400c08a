#pragma once
// The group, unit and meaning of each of the data file's 25 values, for the
// Cell panel. To be replaced by the model's table of names once it is there.

#include <array>
#include <string_view>

namespace cb::studio {

struct FieldNote {
  std::string_view name;
  std::string_view group;  // medium, initial cell, pump, channels, carriers, output
  std::string_view unit;   // c: the data file's concentration unit, t: its time unit
  std::string_view meaning;
};

inline constexpr std::array<FieldNote, 25> kFieldNotes = {{
    {"na0", "medium", "c", "external Na"},
    {"k0", "medium", "c", "external K"},
    {"cl0", "medium", "c", "external Cl"},
    {"l0", "medium", "c", "external Li"},
    {"B0", "medium", "c", "external impermeant solute"},
    {"kv", "initial cell", "1", "factor applied to the four initial cell concentrations"},
    {"na_init", "initial cell", "c", "initial cell Na"},
    {"k_init", "initial cell", "c", "initial cell K"},
    {"l_init", "initial cell", "c", "initial cell Li"},
    {"cl_init", "initial cell", "c", "initial cell Cl"},
    {"alpha", "pump", "1/t", "pump rate constant, Li mode"},
    {"beta", "pump", "1/t", "pump rate constant, Na mode"},
    {"gamma", "pump", "1", "pump stoichiometry: Na or Li out per K in"},
    {"pna", "channels", "1/t", "Na channel permeability"},
    {"pk", "channels", "1/t", "K channel permeability"},
    {"pl", "channels", "1/t", "Li channel permeability"},
    {"pcl", "channels", "1/t", "Cl channel permeability"},
    {"inc", "carriers", "1/(c t)", "Na-Cl cotransport rate constant"},
    {"ikc", "carriers", "1/(c t)", "K-Cl cotransport rate constant"},
    {"ilc", "carriers", "1/(c t)", "Li-Cl cotransport rate constant"},
    {"inkcc", "carriers", "1/(c^3 t)", "Na-K-2Cl cotransport rate constant"},
    {"ilkcc", "carriers", "1/(c^3 t)", "Li-K-2Cl cotransport rate constant"},
    {"kln", "carriers", "1/(c t)", "Li-Na exchange constant"},
    {"knn", "carriers", "1/(c t)", "Na-Na exchange constant"},
    {"hp", "output", "steps", "time steps between two printed rows"},
}};

}  // namespace cb::studio
