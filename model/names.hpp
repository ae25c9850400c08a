#pragma once
// The names of the model's quantities, in one place: the ions, the pathways
// and directions of the flux tables, the data file's 25 values with their
// groups, the columns of time courses and of steady rows, and the keys of
// the steady and fit JSON objects. Every reader, writer, header, message and
// binding takes its names from here. Where a format has an order of its own
// (the data file gives Cl before Li, a course's pathway columns in, out and
// net), that order is the format's view of these tables, made from them.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cb {

// ----------------------------------------------------------------- fields

// What a value of the data file describes. The constants (pump, channels,
// carriers) are what a fit may change; a stage of an experiment may change
// them and the medium, not the initial cell nor the output.
enum class FieldGroup { kMedium, kInitialCell, kPump, kChannels, kCarriers, kOutput };

// Units are those of the data file: c its concentration, t its time.
struct FieldName {
  std::string_view name;   // as the tools name it
  std::string_view alias;  // the shorter name of the data file's header line, or ""
  FieldGroup group;
  std::string_view unit;
  std::string_view meaning;
};

// The data file's 25 values in reading order: 24 reals, then the integer hp.
inline constexpr auto kFieldNames = std::to_array<FieldName>({
    {"na0", "", FieldGroup::kMedium, "c", "external Na"},
    {"k0", "", FieldGroup::kMedium, "c", "external K"},
    {"cl0", "", FieldGroup::kMedium, "c", "external Cl"},
    {"l0", "", FieldGroup::kMedium, "c", "external Li"},
    {"B0", "", FieldGroup::kMedium, "c", "external impermeant solute"},
    {"kv", "", FieldGroup::kInitialCell, "1",
     "factor applied to the four initial cell concentrations"},
    {"na_init", "na", FieldGroup::kInitialCell, "c", "initial cell Na"},
    {"k_init", "k", FieldGroup::kInitialCell, "c", "initial cell K"},
    {"l_init", "l", FieldGroup::kInitialCell, "c", "initial cell Li"},
    {"cl_init", "cl", FieldGroup::kInitialCell, "c", "initial cell Cl"},
    {"alpha", "", FieldGroup::kPump, "1/t", "pump rate constant, Li mode"},
    {"beta", "", FieldGroup::kPump, "1/t", "pump rate constant, Na mode"},
    {"gamma", "", FieldGroup::kPump, "1", "pump stoichiometry: Na or Li out per K in"},
    {"pna", "", FieldGroup::kChannels, "1/t", "Na channel permeability"},
    {"pk", "", FieldGroup::kChannels, "1/t", "K channel permeability"},
    {"pl", "", FieldGroup::kChannels, "1/t", "Li channel permeability"},
    {"pcl", "", FieldGroup::kChannels, "1/t", "Cl channel permeability"},
    {"inc", "", FieldGroup::kCarriers, "1/(c t)", "Na-Cl cotransport rate constant"},
    {"ikc", "", FieldGroup::kCarriers, "1/(c t)", "K-Cl cotransport rate constant"},
    {"ilc", "", FieldGroup::kCarriers, "1/(c t)", "Li-Cl cotransport rate constant"},
    {"inkcc", "", FieldGroup::kCarriers, "1/(c^3 t)", "Na-K-2Cl cotransport rate constant"},
    {"ilkcc", "", FieldGroup::kCarriers, "1/(c^3 t)", "Li-K-2Cl cotransport rate constant"},
    {"kln", "", FieldGroup::kCarriers, "1/(c t)", "Li-Na exchange constant"},
    {"knn", "", FieldGroup::kCarriers, "1/(c t)", "Na-Na exchange constant"},
    {"hp", "", FieldGroup::kOutput, "steps", "time steps between two printed rows"},
});
inline constexpr int kFieldCount = static_cast<int>(kFieldNames.size());
inline constexpr int kHpField = kFieldCount - 1;  // the one integer
// The values on the data file's first value line; header line 2 stands
// before the rest.
inline constexpr int kFirstLineValues = 15;

constexpr bool is_constant(FieldGroup group) {
  return group == FieldGroup::kPump || group == FieldGroup::kChannels ||
         group == FieldGroup::kCarriers;
}
// A fit may change the constants, and only them.
constexpr bool is_fittable(int field) {
  return is_constant(kFieldNames[static_cast<std::size_t>(field)].group);
}
// A stage may change the medium and the constants.
constexpr bool stage_may_change(int field) {
  const FieldGroup group = kFieldNames[static_cast<std::size_t>(field)].group;
  return group == FieldGroup::kMedium || is_constant(group);
}

// The field of a name or an alias; nothing when it names none.
constexpr std::optional<int> field_named(std::string_view name) {
  for (int field = 0; field < kFieldCount; ++field) {
    const FieldName& f = kFieldNames[static_cast<std::size_t>(field)];
    if (name == f.name || (!f.alias.empty() && name == f.alias)) return field;
  }
  return std::nullopt;
}

// The names of the fields `keep` takes, in reading order, for messages:
// "na0 k0 cl0 ...".
std::string field_names(bool (*keep)(int field));
// Every name field_named takes: the 25 names, then the aliases ("(na k l cl
// for na_init k_init l_init cl_init)").
std::string field_names_and_aliases();
// The text of header line 1 or 2 of a data file made from values alone: the
// names of the values on the line after it, aliases where they have one.
std::string data_file_header(int line);

// ------------------------------------------------------------------- ions

// The ions in the order of the flux tables' rows.
enum class Ion { kNa, kK, kLi, kCl };

struct IonName {
  std::string_view symbol;    // "Na": the flux tables' rows, the pathway columns
  std::string_view name;      // "na": its cell concentration
  std::string_view net_flux;  // "jna"
  std::string_view rate;      // "prna": the rate of change of its cell concentration
  std::string_view mu;        // "mun": its electrochemical potential difference
  int medium_field;           // its concentration in the medium, a field
  int initial_field;          // its initial cell concentration, a field
  int channel_field;          // its channel permeability, a field
};

inline constexpr auto kIonNames = std::to_array<IonName>({
    {"Na", "na", "jna", "prna", "mun", 0, 6, 13},
    {"K", "k", "jk", "prk", "muk", 1, 7, 14},
    {"Li", "l", "jl", "prl", "mul", 3, 8, 15},
    {"Cl", "cl", "jcl", "prcl", "mucl", 2, 9, 16},
});
inline constexpr int kIons = static_cast<int>(kIonNames.size());
// The ions in that order, for range loops.
inline constexpr std::array<Ion, kIons> kAllIons = [] {
  std::array<Ion, kIons> ions{};
  for (int i = 0; i < kIons; ++i)
    ions[static_cast<std::size_t>(i)] = static_cast<Ion>(i);
  return ions;
}();

// Each ion's fields are named after it: na0, na_init (alias na), pna.
static_assert([] {
  for (const IonName& ion : kIonNames) {
    const FieldName& medium = kFieldNames[static_cast<std::size_t>(ion.medium_field)];
    const FieldName& initial = kFieldNames[static_cast<std::size_t>(ion.initial_field)];
    if (medium.group != FieldGroup::kMedium || medium.name.substr(0, ion.name.size()) != ion.name ||
        medium.name.substr(ion.name.size()) != "0")
      return false;
    if (initial.group != FieldGroup::kInitialCell || initial.alias != ion.name ||
        initial.name.substr(0, ion.name.size()) != ion.name ||
        initial.name.substr(ion.name.size()) != "_init")
      return false;
    const FieldName& channel = kFieldNames[static_cast<std::size_t>(ion.channel_field)];
    if (channel.group != FieldGroup::kChannels || channel.name.substr(0, 1) != "p" ||
        channel.name.substr(1) != ion.name)
      return false;
  }
  return true;
}());

constexpr const IonName& names_of(Ion ion) {
  return kIonNames[static_cast<std::size_t>(ion)];
}

// ---------------------------------------------------------------- pathways

// The columns of the flux tables.
enum class Pathway {
  kPumpNa,
  kPumpLi,
  kChannel,
  kNaCl,
  kLiCl,
  kLiNa,
  kNaNa,
  kKCl,
  kNaK2Cl,
  kLiK2Cl,
};

struct PathwayName {
  std::string_view name;    // the net table's title: the name in columns and keys
  std::string_view influx;  // the influx table's title
  std::string_view efflux;  // the efflux table's title
  std::string_view meaning;
  bool in_results_file;  // a column of the batch program's three tables
};

inline constexpr auto kPathwayNames = std::to_array<PathwayName>({
    {"PUMPN", "PUMPN", "PUMPN", "pump, Na mode", true},
    {"PUMPL", "PUMPL", "PUMPL", "pump, Li mode", true},
    {"Channel", "IChannel", "EChannel", "electrodiffusion", true},
    {"NC", "INC", "ENC", "Na-Cl cotransport", true},
    {"LC", "ILC", "ELC", "Li-Cl cotransport", true},
    {"LN", "ILN", "ELN", "Li-Na exchange", true},
    {"NN", "INN", "ENN", "Na-Na exchange", true},
    {"KC", "IKC", "EKC", "K-Cl cotransport", true},
    {"NKCC", "INKCC", "ENKCC", "Na-K-2Cl cotransport", true},
    {"LKCC", "ILKCC", "ELKCC", "Li-K-2Cl cotransport", true},
});
inline constexpr int kPathways = static_cast<int>(kPathwayNames.size());

constexpr const PathwayName& names_of(Pathway pathway) {
  return kPathwayNames[static_cast<std::size_t>(pathway)];
}

// The pathways of the results file's tables, in their order.
inline constexpr int kResultsFilePathways = [] {
  int n = 0;
  for (const PathwayName& w : kPathwayNames)
    n += w.in_results_file ? 1 : 0;
  return n;
}();
inline constexpr std::array<Pathway, kResultsFilePathways> kResultsFilePathwayOrder = [] {
  std::array<Pathway, kResultsFilePathways> order{};
  std::size_t n = 0;
  for (int w = 0; w < kPathways; ++w)
    if (kPathwayNames[static_cast<std::size_t>(w)].in_results_file)
      order[n++] = static_cast<Pathway>(w);
  return order;
}();

// -------------------------------------------------------------- directions

// The three flux tables.
enum class FluxDirection { kNet, kIn, kOut };

struct DirectionName {
  std::string_view name;   // in a pathway column: "net", "in", "out"
  std::string_view table;  // the table's key: "net", "influx", "efflux"
};

inline constexpr auto kDirectionNames = std::to_array<DirectionName>({
    {"net", "net"},
    {"in", "influx"},
    {"out", "efflux"},
});
inline constexpr int kDirections = static_cast<int>(kDirectionNames.size());

constexpr const DirectionName& names_of(FluxDirection direction) {
  return kDirectionNames[static_cast<std::size_t>(direction)];
}

// ----------------------------------------------------------------- columns

// The quantities of a state, as columns and keys name them; the cell
// concentrations and net fluxes are the ions' names.
namespace names {
inline constexpr std::string_view kTime = "t";
inline constexpr std::string_view kStage = "stage";
inline constexpr std::string_view kPotential = "U";  // in RT/F units
inline constexpr std::string_view kPotentialMv = "U_mV";
inline constexpr std::string_view kVolume = "VA";               // the relative volume V/A
inline constexpr std::string_view kVolumeTimes1000 = "VA1000";  // as the results file prints it
inline constexpr std::string_view kImpermeant = "AV";  // the impermeant anion's concentration
inline constexpr std::string_view kCharge = "z";       // the impermeant's charge
inline constexpr std::string_view kOsor = "osor";
inline constexpr std::string_view kIndex = "index";  // a sweep's variant
// The lab's observables: the volume over the volume at the start, and an
// ion's amount per impermeant anion as its concentration's name and this.
inline constexpr std::string_view kRelativeVolume = "V_rel";
inline constexpr std::string_view kAmountSuffix = "_amount";
}  // namespace names

// A time course's columns before its pathway columns.
inline constexpr std::array<std::string_view, 14> kCourseColumns = {
    names::kTime,          names::kStage,         names::kPotentialMv,   kIonNames[0].name,
    kIonNames[1].name,     kIonNames[2].name,     kIonNames[3].name,     names::kVolume,
    names::kCharge,        names::kImpermeant,    kIonNames[0].net_flux, kIonNames[1].net_flux,
    kIonNames[2].net_flux, kIonNames[3].net_flux,
};

// A course's pathway columns follow, ION.PATHWAY.DIRECTION, ion by ion,
// pathway by pathway, each in, out and net.
inline constexpr std::array<FluxDirection, 3> kCourseDirections = {
    FluxDirection::kIn, FluxDirection::kOut, FluxDirection::kNet};
inline constexpr int kPathwayColumns = kIons * kPathways * kDirections;
// "Na.PUMPN.in".
std::string pathway_column(Ion ion, Pathway pathway, FluxDirection direction);
// The place of a pathway column among the pathway columns.
constexpr int pathway_column_index(Ion ion, Pathway pathway, FluxDirection direction) {
  int d = 0;
  while (kCourseDirections[static_cast<std::size_t>(d)] != direction)
    ++d;
  return (static_cast<int>(ion) * kPathways + static_cast<int>(pathway)) * kDirections + d;
}

// The printed trajectory table's columns, as the tools name them.
inline constexpr std::array<std::string_view, 15> kPrintedRowColumns = {
    names::kTime,      names::kPotentialMv, kIonNames[0].name,       kIonNames[1].name,
    kIonNames[2].name, kIonNames[3].name,   names::kVolumeTimes1000, kIonNames[0].mu,
    kIonNames[1].mu,   kIonNames[2].mu,     kIonNames[3].mu,         kIonNames[0].rate,
    kIonNames[1].rate, kIonNames[2].rate,   kIonNames[3].rate,
};

// A trajectory of the batch run, state by state.
inline constexpr std::array<std::string_view, 8> kTrajectoryColumns = {
    names::kTime,      names::kPotential, kIonNames[0].name, kIonNames[1].name,
    kIonNames[2].name, kIonNames[3].name, names::kVolume,    names::kCharge,
};

// ------------------------------------------------------------ sweep rows

// What a column of a sweep's row holds; an empty cell is where the run or the
// solver gave nothing for it.
enum class ColumnHolds { kText, kInteger, kReal };
struct RowColumn {
  std::string_view name;
  ColumnHolds holds;
  bool can_be_empty;
};

// A batch run's row of a sweep, after the index and the swept fields: how it
// ended, the rows printed, whether it stopped near a steady state, its last
// printed row, z and AV, the net fluxes, OSOR and the low-sodium line.
inline constexpr std::array<RowColumn, 19> kRunRowColumns = {{
    {"end", ColumnHolds::kText, false},
    {"rows", ColumnHolds::kInteger, false},
    {"steady", ColumnHolds::kText, true},
    {names::kTime, ColumnHolds::kReal, true},
    {names::kPotentialMv, ColumnHolds::kReal, true},
    {kIonNames[0].name, ColumnHolds::kReal, true},
    {kIonNames[1].name, ColumnHolds::kReal, true},
    {kIonNames[2].name, ColumnHolds::kReal, true},
    {kIonNames[3].name, ColumnHolds::kReal, true},
    {names::kVolume, ColumnHolds::kReal, true},
    {names::kCharge, ColumnHolds::kReal, true},
    {names::kImpermeant, ColumnHolds::kReal, true},
    {kIonNames[0].net_flux, ColumnHolds::kReal, true},
    {kIonNames[1].net_flux, ColumnHolds::kReal, true},
    {kIonNames[2].net_flux, ColumnHolds::kReal, true},
    {kIonNames[3].net_flux, ColumnHolds::kReal, true},
    {names::kOsor, ColumnHolds::kReal, true},
    {"t_low", ColumnHolds::kReal, true},
    {"na_low", ColumnHolds::kReal, true},
}};

// --------------------------------------------------------- the steady JSON

namespace steady_key {
inline constexpr std::string_view kConverged = "converged";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kStable = "stable";
inline constexpr std::string_view kEulerStable = "euler_stable";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kOsor = names::kOsor;
inline constexpr std::string_view kEigenvalues = "eigenvalues";
inline constexpr std::string_view kSlowestTime = "slowest_time";
inline constexpr std::string_view kDropped = "dropped";
inline constexpr std::string_view kIon = "ion";
inline constexpr std::string_view kReason = "reason";
inline constexpr std::string_view kIterations = "iterations";
inline constexpr std::string_view kAttempts = "attempts";
inline constexpr std::string_view kSteps = "steps";
inline constexpr std::string_view kMethod = "method";
inline constexpr std::string_view kMaxScaledResidual = "max_scaled_residual";
inline constexpr std::string_view kBalanceResidual = "balance_residual";
inline constexpr std::string_view kLabOsor = "lab_osor";
inline constexpr std::string_view kObservables = "observables";

// The state object's keys, in the order written; the flux tables follow
// under their directions' table keys, then ions, then pathways.
inline constexpr std::array<std::string_view, 9> kStateKeys = {
    kIonNames[0].name, kIonNames[1].name,  kIonNames[2].name,
    kIonNames[3].name, names::kPotential,  names::kPotentialMv,
    names::kVolume,    names::kImpermeant, names::kCharge,
};
}  // namespace steady_key

// A steady state's row of a sweep, after the index and the swept fields: the
// steady JSON's values, the state in the course's order.
inline constexpr std::array<RowColumn, 20> kSteadyRowColumns = {{
    {steady_key::kConverged, ColumnHolds::kText, false},
    {steady_key::kStable, ColumnHolds::kText, true},
    {steady_key::kEulerStable, ColumnHolds::kText, true},
    {steady_key::kSlowestTime, ColumnHolds::kReal, true},
    {kIonNames[0].name, ColumnHolds::kReal, true},
    {kIonNames[1].name, ColumnHolds::kReal, true},
    {kIonNames[2].name, ColumnHolds::kReal, true},
    {kIonNames[3].name, ColumnHolds::kReal, true},
    {names::kPotentialMv, ColumnHolds::kReal, true},
    {names::kVolume, ColumnHolds::kReal, true},
    {names::kCharge, ColumnHolds::kReal, true},
    {names::kImpermeant, ColumnHolds::kReal, true},
    {kIonNames[0].net_flux, ColumnHolds::kReal, true},
    {kIonNames[1].net_flux, ColumnHolds::kReal, true},
    {kIonNames[2].net_flux, ColumnHolds::kReal, true},
    {kIonNames[3].net_flux, ColumnHolds::kReal, true},
    {steady_key::kOsor, ColumnHolds::kReal, true},
    {steady_key::kIterations, ColumnHolds::kInteger, true},
    {steady_key::kMaxScaledResidual, ColumnHolds::kReal, true},
    {steady_key::kError, ColumnHolds::kText, true},
}};

}  // namespace cb
