#pragma once
// The cell of the Cell panel: the data file's two header lines, its 25
// values as the user typed them (or as the shortest text of a value read
// from a file) and its trailer line. It becomes a data file text laid out as
// the simulator reads it, and is read back by the simulator's own reader, so
// that every value is checked by the reader's rules and the file saved from
// the page gives the same doubles.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/cell.hpp"
#include "run/tool_data.hpp"
#include "studio/reply.hpp"

namespace cb::studio {

// The name the page's data file goes by, in messages and downloads.
inline constexpr const char* kCellFileName = "datap1.txt";

struct CellInput {
  BaseData base;          // the headers, trailer and the values as read
  std::string data_text;  // the data file the page's cell is
  std::string warning;    // values read as 0 because the data ended early
};

// The page's cell, from its JSON: {"header1", "header2", "trailer",
// "values": {"na0": "140", ...}}. A bad value gets the reader's message in
// `errors`, by field; a bad header in the same way under "header1" and so on.
std::optional<CellInput> read_cell(const nlohmann::json& cell,
                                   std::map<std::string, std::string>& errors);

// The same, the errors as the reply the page shows.
std::optional<CellInput> read_cell(const nlohmann::json& request, Reply& refusal);

// A data file's text (an upload, a file named on the command line) as the
// page's cell; nothing with the reader's message when it cannot be read.
std::optional<nlohmann::json> cell_from_text(std::string_view text, std::string_view name,
                                             std::string& error, std::string& warning);

// The 25 names in the data file's order (from 1), from the table of names.
std::string_view value_name(int position);
inline constexpr int kValueCount = kFieldCount;

}  // namespace cb::studio
