#pragma once
// Runs the variants of a sweep in parallel, in process, and writes the CSV in
// variant order as they finish; merges the CSVs of slices.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/stop_token.hpp"
#include "run/tool_data.hpp"
#include "sweep/description.hpp"
#include "sweep/fingerprint.hpp"
#include "sweep/variant.hpp"

namespace cb::sweep {

struct Variant {
  std::string name;  // its folder under --keep
  std::vector<std::string> varied;
  std::string data_text;  // a grid's variant: its data file in memory
  // A grid's variant asked for as numbers: what reading its data file
  // gives (else its data_text is formed).
  std::optional<ModelParams> params;
  std::string data_path;       // a case: its data file, run as it stands
  std::vector<double> values;  // a grid's or a protocol sweep's variant: one per axis
};

// How a grid's variant is wanted: as the data file a run reads, or as the
// parameters read from it (a steady state, or only its varied texts). Other
// sources give their variants one way.
enum class VariantForm { kText, kNumbers };

struct VariantSource {
  std::uint64_t count = 0;
  std::vector<std::string> columns;
  // Builds variant `index`; called from several threads at once.
  std::function<void(std::uint64_t index, Variant& out, VariantForm form)> make;
  Fingerprint fingerprint;            // of the whole sweep (slice 1/1)
  std::vector<std::string> warnings;  // what was left out, and why
};

VariantSource grid_source(const BaseData& base, const Sweep& sweep, const std::string& base_digest,
                          const std::string& description_digest);
// Every sub-folder of `dir` that holds a datap1.txt (a file of any kind, or
// a link, even a dangling one), in name order. A folder whose name holds a
// line break is left out with a warning.
bool cases_source(const std::string& dir, VariantSource& out, std::string& error);

struct SweepOptions {
  unsigned jobs = 1;
  std::uint64_t shard = 0;  // 0-based slice
  std::uint64_t shards = 1;
  std::string csv_path;
  std::string keep_dir;
  bool resume = false;
  bool quiet = false;
  bool terminal = false;  // progress as a bar
  bool steady = false;    // a steady state per variant instead of a batch run
  // Where set, each variant's row (and whether it ended early) instead of a
  // run, under this header; nothing when `stop` ended it.
  std::function<std::optional<std::pair<std::string, bool>>(std::uint64_t index,
                                                            const Variant& variant, StopToken stop)>
      row;
  std::string header;
  // Called on the calling thread whenever the progress is shown, with the
  // variants run so far in this pass; for callers that show it their way.
  std::function<void(std::uint64_t ran)> progress;
  // Ends the sweep as interrupted: runs in progress stop at their next step,
  // a blocked case file or output gives up its wait.
  StopToken stop;
};

enum class SweepStatus { kComplete, kInterrupted, kBadInput, kFailed };

struct SweepReport {
  SweepStatus status = SweepStatus::kComplete;
  std::string error;
  std::vector<std::string> warnings;
  std::uint64_t in_shard = 0;  // variants of this slice
  std::uint64_t ran = 0;       // run in this pass
  std::uint64_t skipped = 0;   // found finished in the CSV
  std::uint64_t ended_early = 0;
};

SweepReport run_sweep(const VariantSource& source, const SweepOptions& options);

struct MergeReport {
  SweepStatus status = SweepStatus::kComplete;
  std::string error;
  std::vector<std::string> warnings;
};

// Merges the CSVs of slices of one sweep into one, in variant order, through
// a temporary file beside `output`. Refuses slices of different sweeps, an
// output that is also an input, overlaps and broken rows, and gaps unless
// `allow_gaps`.
MergeReport merge_csv(const std::vector<std::string>& inputs, const std::string& output,
                      bool allow_gaps, StopToken stop = {});

unsigned default_jobs();

}  // namespace cb::sweep
