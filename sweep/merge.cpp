// Merging the CSVs of slices: one slice file open at a time, checked against
// the fingerprints they carry, written through a temporary file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "cli/files.hpp"
#include "sweep/csv.hpp"
#include "sweep/files.hpp"
#include "sweep/protocol_sweep.hpp"
#include "sweep/runner.hpp"
#include "text/quoting.hpp"

namespace cb::sweep {

namespace {

// Rows gathered per round: the memory a merge needs whatever its size.
constexpr std::uint64_t kWindow = 65536;
// A fingerprint with cases carries a name for each variant, so it grows with the sweep and needs a
// far larger limit than its description alone would.
constexpr std::size_t kFingerprintLimit = std::size_t{1} << 30;
// Messages name at most this many missing variants or slices; the rest are only counted.
constexpr std::size_t kListed = 10;

// What the first pass learns about an input and the second pass uses up. `offset` and `next_index`
// belong together: whenever `next_index` holds a value, `offset` is a place from which reading on
// reaches that variant's row.
struct SliceFile {
  std::string path;
  Fingerprint fingerprint;
  std::uint64_t offset = 0;  // of its next row
  // Empty for a slice without usable rows, and again once the second pass has read the slice to
  // its end.
  std::optional<std::uint64_t> next_index;
  // Set only when gaps are allowed and the last block is incomplete; otherwise the second pass
  // reads to the end of the file.
  std::optional<std::uint64_t> end;  // where its rows end before a block cut short
};

// The varied columns each variant of a fingerprinted sweep must show.
class VariantTexts {
 public:
  // Must succeed before `of` is used. Axis lines of stages are first reduced to plain field lines,
  // because parse_sweep takes only those; the returned text is an error, and nothing means
  // success.
  std::optional<std::string> load(const Fingerprint& f) {
    fingerprint_ = &f;
    // With cases the variant's only varied column is its name, so there are no axes to parse.
    if (f.cases) return std::nullopt;
    std::string text;
    for (const std::string& axis : f.axes)
      text += plain_axis_line(axis) + "\n";
    if (const auto error = parse_sweep(text, sweep_))
      return "its fingerprint's axis " + std::to_string(error->line) + ": " + error->message;
    // The grid spanned by the axes must be as large as the stated number of variants; otherwise an
    // index below `variants` could fall outside the grid that `of` computes from.
    if (sweep_.size != f.variants) return "its fingerprint's axes do not give its variants";
    return std::nullopt;
  }
  // Recomputes the texts from the index with the same functions that protocol_source uses to make
  // them, so a row can be compared text by text. `index` must be below the fingerprint's variants.
  std::vector<std::string> of(std::uint64_t index) const {
    if (fingerprint_->cases) return {csv_field(fingerprint_->case_list[index].name)};
    return varied_texts(sweep_, variant_values(sweep_, index));
  }

 private:
  const Fingerprint* fingerprint_ = nullptr;
  Sweep sweep_;
};

// `values` may be only the beginning of the list, while `total` counts all of it: ten values with
// a total of 13 end in "and 3 more".
std::string listed(const std::vector<std::uint64_t>& values, std::uint64_t total) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i)
    text += (i > 0 ? ", " : "") + std::to_string(values[i]);
  if (total > values.size()) text += " and " + std::to_string(total - values.size()) + " more";
  return text;
}

// Device and inode together identify a file, so two spellings of a path, a hard link and a
// symbolic link followed by stat all count as the same file.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why a merge stops, with its status.
struct Refusal {
  Refusal(SweepStatus s, std::string e) : status(s), error(std::move(e)) {}
  SweepStatus status;
  std::string error;
};

// The variants no slice holds: the first few, and how many.
struct Gaps {
  std::vector<std::uint64_t> first;
  std::uint64_t count = 0;
  // Keeps counting after the list is full, so `count` can exceed `first.size()`; `listed` turns
  // the difference into "and N more".
  void note(std::uint64_t index) {
    if (first.size() < kListed) first.push_back(index);
    ++count;
  }
};

// Why `output` must not be written: it is one of the inputs.
std::optional<Refusal> output_is_input(const std::vector<std::string>& inputs,
                                       const std::string& output) {
  struct stat output_info {};
  // An output that does not exist yet has no inode to compare. The comparison of the path texts
  // below still catches an input given under the same name.
  const bool output_exists = ::stat(output.c_str(), &output_info) == 0;
  for (const std::string& path : inputs) {
    struct stat info {};
    if ((output_exists && ::stat(path.c_str(), &info) == 0 && same_file(info, output_info)) ||
        path == output)
      return Refusal(SweepStatus::kBadInput, "the output " + escape_control_bytes(output) +
                                                 " is also an input; name another output");
  }
  return std::nullopt;
}

// The first pass over one slice file: its fingerprint against the slices
// before it, and every row against the variant it claims to be. Appends the
// slice; notes the variants it lacks.
std::optional<Refusal> read_slice(const std::string& path, bool allow_gaps,
                                  std::vector<SliceFile>& slices,
                                  std::map<std::uint64_t, std::string>& slice_of,
                                  VariantTexts& texts, Gaps& gaps,
                                  std::vector<std::string>& warnings) {
  SliceFile slice;
  slice.path = path;
  const std::string shown = escape_control_bytes(path);
  const std::string print_path = fingerprint_path(path);
  const SmallFile print = read_small_file(print_path, kFingerprintLimit);
  if (!print.exists)
    return Refusal(SweepStatus::kFailed,
                   shown + " has no fingerprint " + escape_control_bytes(print_path) +
                       " beside it, so it cannot be told to be a slice of this sweep");
  if (!print.error.empty()) return Refusal(SweepStatus::kFailed, print.error);
  if (const auto bad = parse_fingerprint(print.text, slice.fingerprint))
    return Refusal(SweepStatus::kFailed, escape_control_bytes(print_path) + ": " + *bad);
  const Fingerprint& f = slice.fingerprint;
  // The first file read sets the standard: its fingerprint loads `texts`, and each later one is
  // compared with it, so the order of the inputs decides which file the messages call different.
  if (!slices.empty()) {
    const Fingerprint& first = slices.front().fingerprint;
    const std::vector<std::string> changes = fingerprint_changes(first, f, false);
    if (!changes.empty()) {
      std::string why;
      for (const std::string& change : changes)
        why += (why.empty() ? "" : "; ") + change;
      return Refusal(SweepStatus::kFailed, shown + " is a slice of another sweep than " +
                                               escape_control_bytes(slices.front().path) +
                                               ": against it, " + why);
    }
    if (f.shards != first.shards)
      return Refusal(SweepStatus::kFailed, shown + " is a slice of " + std::to_string(f.shards) +
                                               ", " + escape_control_bytes(slices.front().path) +
                                               " one of " + std::to_string(first.shards) +
                                               ": the sweep was split differently");
  } else if (const auto bad = texts.load(f)) {
    return Refusal(SweepStatus::kFailed, escape_control_bytes(print_path) + ": " + *bad);
  }
  // Two files with the same slice number would hold the same variants, and the merged rows would
  // contain them twice.
  if (const auto it = slice_of.find(f.shard); it != slice_of.end())
    return Refusal(SweepStatus::kFailed, shown + " and " + escape_control_bytes(it->second) +
                                             " both hold slice " + std::to_string(f.shard) + "/" +
                                             std::to_string(f.shards) + ": their rows overlap");
  slice_of[f.shard] = path;

  LineReader in;
  if (!in.open(path)) return Refusal(SweepStatus::kFailed, "cannot read " + in.error_text());
  std::string line;
  bool complete = false;
  // The header must be a whole line and equal the fingerprint's columns exactly, because the field
  // count and the block layout below are taken from those columns and not from the file.
  if (!in.next(line, complete) || !complete || line != f.columns)
    return Refusal(SweepStatus::kFailed,
                   in.error_number() != 0
                       ? in.error_text()
                       : shown + ": its header is not the one its fingerprint names");
  // The second pass starts here, right behind the header, so it never reads the header as a row.
  slice.offset = in.offset();
  const std::size_t fields = *field_count(f.columns);
  const bool blocks = block_rows(f.columns);
  // Slice numbers count from 1 and variant indices from 0. Slice 2 of 3 holds the indices 1, 4, 7
  // and so on, in steps of `shards`.
  const std::uint64_t first_index = f.shard - 1;
  std::uint64_t expected = first_index;  // the next index the slice should hold
  std::uint64_t line_number = 1;
  // Where rows come in blocks: the block being read, its index and place.
  std::optional<std::pair<std::uint64_t, BlockPlace>> open;
  // Despite its name a byte offset, not a line number: where the first row of the open block
  // begins.
  std::uint64_t open_line = 0;
  while (in.next(line, complete)) {
    ++line_number;
    const std::string where = shown + ":" + std::to_string(line_number) + ": ";
    // An incomplete row ends the reading. Its variant is not passed in `expected`, so the loop
    // after the reading notes it as missing, and the second pass drops the row by the same test.
    if (!complete) {
      if (open) break;  // the block is cut short: below
      if (!allow_gaps) return Refusal(SweepStatus::kFailed, where + "the row is cut off");
      warnings.push_back(where + "the row is cut off; left out");
      break;
    }
    const auto index = row_index(line);
    // True for the second and later rows of a block, which repeat the index of the block that is
    // open.
    const bool goes_on = open && index && *index == open->first;
    // A block must have all its rows before another variant begins. So only the last block of a
    // file can still be open after the loop.
    if (open && !goes_on)
      return Refusal(SweepStatus::kFailed, where + "the rows of variant " +
                                               std::to_string(open->first) +
                                               " before it are cut short");
    // A new variant must lie at or after `expected`, below the sweep's size and on the slice's
    // stride. For slice 2/3, index 7 passes since (7 - 1) % 3 is 0, and 8 fails with 1. Testing
    // against `expected` first also keeps the unsigned subtraction from wrapping, as `expected`
    // starts at `first_index` and only grows.
    if (!goes_on && (!index || *index < expected || *index >= f.variants ||
                     (*index - first_index) % f.shards != 0))
      return Refusal(SweepStatus::kFailed,
                     where + (index && *index < expected
                                  ? "out of variant order, or the variant is there twice"
                                  : "not a row of slice " + std::to_string(f.shard) + "/" +
                                        std::to_string(f.shards)));
    // `*index` holds a value here: either the row goes on with the open block or it passed the
    // test above.
    if (const auto wrong = row_mismatch(line, *index, texts.of(*index), fields))
      return Refusal(SweepStatus::kFailed, where + *wrong);
    if (blocks) {
      // A block's rows count from 1 up to a total that each of them repeats. A continuing row must
      // be one above the previous with the same total; a new block must start at 1.
      const std::optional<BlockPlace> place = block_place(line, *index, texts.of(*index));
      const bool next =
          place && (goes_on ? place->row == open->second.row + 1 && place->rows == open->second.rows
                            : place->row == 1);
      if (!next)
        return Refusal(SweepStatus::kFailed,
                       where + "its row and rows are not the next of its variant's");
      // The reader stands behind the row and its line end. With the offset at 500 after a row of
      // 99 characters, the row began at 500 - 99 - 1 = 400.
      if (!goes_on) open_line = in.offset() - line.size() - 1;
      open.emplace(*index, *place);
      // The last row closes the block, a block of a single row at once, so the next row must start
      // a new variant.
      if (place->row == place->rows) open.reset();
      // The variant was counted at its first row; counting it again would compare its index with
      // an `expected` that is already past it.
      if (goes_on) continue;
    }
    // Notes the variants skipped between the last row and this one. In slice 2/3 with 4 expected,
    // a row of variant 10 notes 4 and 7, and then 13 is expected.
    for (; expected < *index; expected += f.shards)
      gaps.note(expected);
    expected = *index + f.shards;
    // Only the first variant is kept; the second pass moves it on from there.
    if (!slice.next_index) slice.next_index = *index;
  }
  if (in.error_number() != 0) return Refusal(SweepStatus::kFailed, in.error_text());
  // The file ended inside a block. Its first row already moved `expected` on, so the variant has
  // to be noted here by hand; the loop below would not find it.
  if (open) {
    const std::string where = shown + ":" + std::to_string(line_number) + ": ";
    const std::string what =
        "the rows of variant " + std::to_string(open->first) + " are cut short";
    if (!allow_gaps) return Refusal(SweepStatus::kFailed, where + what);
    warnings.push_back(where + what + "; left out");
    gaps.note(open->first);
    // Makes the second pass stop before the block's whole rows, which are complete lines and would
    // otherwise be copied.
    slice.end = open_line;
    // If the cut block was the slice's only one, nothing is left to merge, and the slice must not
    // take part in the second pass.
    if (slice.next_index && *slice.next_index == open->first) slice.next_index.reset();
  }
  // The variants after the last row are missing too. A slice whose number is above the number of
  // variants expects nothing and so notes nothing.
  for (; expected < f.variants; expected += f.shards)
    gaps.note(expected);
  slices.push_back(std::move(slice));
  return std::nullopt;
}

// The slices and variants none of the files holds: refused, or with
// --allow-gaps a warning.
std::optional<Refusal> check_gaps(const std::vector<SliceFile>& slices,
                                  const std::map<std::uint64_t, std::string>& slice_of,
                                  const Gaps& gaps, bool allow_gaps,
                                  std::vector<std::string>& warnings) {
  const Fingerprint& sweep = slices.front().fingerprint;
  std::vector<std::uint64_t> absent_slices;
  // With more slices than variants the later ones have no rows, so they may be absent: 3 variants
  // split in 5 need only slices 1 to 3. Slice 1 is required even for an empty sweep.
  for (std::uint64_t k = 1; k <= sweep.shards && k <= std::max<std::uint64_t>(1, sweep.variants);
       ++k)
    if (!slice_of.count(k)) absent_slices.push_back(k);
  if (!absent_slices.empty()) {
    // Their variants are missing too, but the slices say it shorter.
    std::string names;
    for (std::size_t i = 0; i < absent_slices.size() && i < kListed; ++i)
      names += (i > 0 ? ", " : "") + std::to_string(absent_slices[i]) + "/" +
               std::to_string(sweep.shards);
    if (absent_slices.size() > kListed)
      names += " and " + std::to_string(absent_slices.size() - kListed) + " more";
    const std::string message = "slices " + names + " are missing";
    if (!allow_gaps)
      return Refusal(SweepStatus::kFailed, message + " (--allow-gaps merges anyway)");
    warnings.push_back(message);
  }
  // These gaps come only from slices that were given; variants of absent slices are not in the
  // count.
  if (gaps.count > 0) {
    const std::string message = "variants " + listed(gaps.first, gaps.count) + " are missing";
    if (!allow_gaps)
      return Refusal(SweepStatus::kFailed, message + " (--allow-gaps merges anyway)");
    warnings.push_back(message);
  }

  return std::nullopt;
}

// The second pass: the rows in index order into `output`, a window at a
// time, each slice opened only while its rows of the window are read; then
// the merged sweep's fingerprint beside it.
std::optional<Refusal> write_merged(std::vector<SliceFile>& slices, const std::string& output,
                                    StopToken stop) {
  const Fingerprint& sweep = slices.front().fingerprint;
  cli::Output out(stop);
  if (auto error = out.open(output)) return Refusal(SweepStatus::kFailed, std::move(*error));
  // Used for failures between opening and committing, so that the unfinished output is dropped
  // before the refusal is returned.
  auto give_up = [&](std::string error) {
    out.discard();
    return Refusal(SweepStatus::kFailed, std::move(error));
  };
  out.write(sweep.columns);
  out.write("\n");
  std::vector<std::pair<std::uint64_t, std::string>> rows;
  for (;;) {
    // Each round starts at the lowest variant still unread in any slice, so long gaps cost no
    // empty rounds. It takes the indices from `low` up to but not including `high`: 65536
    // variants, or 1024 where rows come in blocks.
    std::optional<std::uint64_t> low;
    for (const SliceFile& slice : slices)
      if (slice.next_index && (!low || *slice.next_index < *low)) low = slice.next_index;
    if (!low) break;
    // Whole courses are many rows a variant: fewer variants a window.
    const std::uint64_t high = *low + (block_rows(sweep.columns) ? kWindow / 64 : kWindow);
    rows.clear();
    for (SliceFile& slice : slices) {
      // A slice with nothing in this window is not opened; its place stays as it is for a later
      // round.
      if (!slice.next_index || *slice.next_index >= high) continue;
      LineReader in;
      if (!in.open(slice.path, slice.offset)) return give_up("cannot read " + in.error_text());
      std::string line;
      bool complete = false;
      // Cleared before reading and set again only when a row beyond the window turns up. Reaching
      // the end of the rows thus leaves it empty, which is what finally ends the outer loop.
      slice.next_index.reset();
      for (;;) {
        // Taken before the row is read, so that a row beyond the window can be read again from
        // here in a later round.
        const std::uint64_t at = in.offset();
        if (slice.end && at >= *slice.end) break;
        if (!in.next(line, complete) || !complete) break;
        const auto index = row_index(line);
        // The first pass found an index in each row it kept, so a row without one means that the
        // file is no longer the same.
        if (!index) return give_up(escape_control_bytes(slice.path) + " changed while merging");
        if (*index >= high) {
          slice.offset = at;
          slice.next_index = index;
          break;
        }
        rows.emplace_back(*index, line);
      }
      if (in.error_number() != 0) return give_up(in.error_text());
    }
    // A variant's rows stay in their order.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [index, line] : rows) {
      out.write(line);
      out.write("\n");
    }
    // Checked once a window, so a failed write stops the merge without reading the remaining
    // slices; commit supplies the error text.
    if (out.failed()) return give_up(*out.commit());
  }
  if (auto error = out.commit()) return Refusal(SweepStatus::kFailed, std::move(*error));

  // The slices agree on the sweep, so the first one's fingerprint serves for the merged file, now
  // as slice 1 of 1. It is written only after the CSV is committed; if writing it fails, the merge
  // reports failure although the CSV is in place.
  Fingerprint merged = sweep;
  merged.shard = 1;
  merged.shards = 1;
  if (const auto error =
          cli::replace_file(fingerprint_path(output), fingerprint_text(merged), stop))
    return Refusal(SweepStatus::kFailed, "cannot write the fingerprint: " + *error);
  return std::nullopt;
}

}  // namespace

MergeReport merge_csv(const std::vector<std::string>& inputs, const std::string& output,
                      bool allow_gaps, StopToken stop) {
  MergeReport report;
  // Leaves the warnings in the report, so those gathered before a refusal are returned with it.
  auto refuse = [&report](Refusal refusal) {
    report.status = refusal.status;
    report.error = std::move(refusal.error);
    return report;
  };
  if (inputs.empty()) return refuse({SweepStatus::kBadInput, "nothing to merge"});
  // Checked before anything is read or opened for writing, since the output would replace the
  // input.
  if (auto refusal = output_is_input(inputs, output)) return refuse(std::move(*refusal));

  std::vector<SliceFile> slices;
  std::map<std::uint64_t, std::string> slice_of;  // slice number -> file
  VariantTexts texts;
  Gaps gaps;
  // All files pass the first pass before the output is opened, so a bad slice leaves an existing
  // output as it was.
  for (const std::string& path : inputs)
    if (auto refusal = read_slice(path, allow_gaps, slices, slice_of, texts, gaps, report.warnings))
      return refuse(std::move(*refusal));
  if (auto refusal = check_gaps(slices, slice_of, gaps, allow_gaps, report.warnings))
    return refuse(std::move(*refusal));
  if (auto refusal = write_merged(slices, output, stop)) return refuse(std::move(*refusal));
  return report;
}

}  // namespace cb::sweep
