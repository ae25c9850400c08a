/*
 * Turns the page's cell from JSON into a data file text, and a data file text back into such JSON.
 * read_cell first checks each header and value as plain text, then lays them out with layout and
 * gives the result to the simulator's own reader, whose message is kept for each value it refuses.
 * The overload that takes a Reply wraps the same work into an error reply. cell_from_text goes the
 * other way and yields the form that read_cell takes.
 */
#include "studio/cell.hpp"

#include "model/names.hpp"
#include "run/data_file.hpp"
#include "run/explain.hpp"
#include "text/numbers.hpp"

namespace cb::studio {

namespace {

constexpr std::size_t kHeaderLength = 255;  // what the reader keeps of a header line
constexpr std::size_t kTokenLength = 64;    // what the reader takes as one value

// Returns the phrase to show beside the header, or nothing when it may stand. A break inside a
// header would push the lines after it out of place in layout's text.
std::optional<std::string> header_problem(const std::string& text) {
  if (text.size() > kHeaderLength)
    return "at most " + std::to_string(kHeaderLength) + " characters (the reader keeps no more)";
  for (const char c : text)
    if (c == '\r' || c == '\n' || c == kCtrlZ) return "one line of text, without line breaks";
  return std::nullopt;
}

// What the reader would make of a field's text besides its number syntax: a
// value must be one word, or it would read as several values.
std::optional<std::string> token_problem(const std::string& token) {
  if (token.empty()) return "a value is needed";
  if (token.size() > kTokenLength) return "at most " + std::to_string(kTokenLength) + " characters";
  for (const char c : token)
    if (static_cast<unsigned char>(c) <= ' ') return "one number, without spaces";
  return std::nullopt;
}

// Position counts from 1. The last value goes through the integer parser, the others through the
// real one.
bool token_reads(int position, const std::string& token) {
  if (position == kValueCount) return parse_integer_token(token).has_value();
  return parse_real_token(token).has_value();
}

std::string layout(const std::string& header1, const std::string& header2,
                   const std::string& trailer, const std::vector<std::string>& tokens) {
  std::string text = header1 + "\r\n";
  for (int i = 0; i < kValueCount; ++i) {
    // The second header goes in after the first kFirstLineValues values, in place of the space, so
    // the text is header, values, header, values, trailer, each on its own line.
    if (i == kFirstLineValues)
      text += "\r\n" + header2 + "\r\n";
    else if (i > 0)
      text += ' ';
    text += tokens[static_cast<std::size_t>(i)];
  }
  return text + "\r\n" + trailer + "\r\n";
}

std::string string_member(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string_view value_name(int position) {
  return kFieldNames[static_cast<std::size_t>(position - 1)].name;
}

std::optional<CellInput> read_cell(const nlohmann::json& cell,
                                   std::map<std::string, std::string>& errors) {
  errors.clear();
  if (!cell.is_object()) {
    errors[""] = "the cell is missing";
    return std::nullopt;
  }
  const std::string header1 = string_member(cell, "header1");
  const std::string header2 = string_member(cell, "header2");
  const std::string trailer = string_member(cell, "trailer");
  for (const auto& [key, text] :
       {std::pair{"header1", &header1}, {"header2", &header2}, {"trailer", &trailer}})
    if (auto problem = header_problem(*text)) errors[key] = *problem;

  const auto values = cell.find("values");
  // Tokens start empty, so a value that is absent or not a string is reported by token_problem as
  // needed.
  std::vector<std::string> tokens(kValueCount);
  for (int position = 1; position <= kValueCount; ++position) {
    const std::string name(value_name(position));
    std::string& token = tokens[static_cast<std::size_t>(position - 1)];
    if (values != cell.end() && values->is_object()) {
      const auto it = values->find(name);
      if (it != values->end() && it->is_string()) token = it->get<std::string>();
    }
    if (auto problem = token_problem(token)) errors[name] = *problem;
  }
  // The reader gets only tokens that passed the checks above: one with a space in it would shift
  // the values after it, and positions would no longer match.
  if (!errors.empty()) return std::nullopt;

  // The reader names the first bad value; each one is set aside in turn so
  // that every field gets its own message.
  std::vector<std::string> trial = tokens;
  // One bad value is set aside in each round, and one more round reads the rest. With values 3 and
  // 7 malformed, round 0 records 3, round 1 records 7, and round 2 reads well but returns nothing
  // because errors is not empty.
  for (int round = 0; round <= kValueCount; ++round) {
    CellInput input;
    input.data_text = layout(header1, header2, trailer, trial);
    // The tools' message for a fault of the data file, and its headers.
    const DataRead read = read_tool_data_text(input.data_text, kCellFileName, input.base);
    if (read.ok) {
      if (!errors.empty()) return std::nullopt;
      input.data_text = layout(header1, header2, trailer, tokens);
      input.warning = read.warning;
      return input;
    }
    // The reader's message goes to the first token that does not parse, which relies on
    // token_reads following the reader's number rules.
    int bad = 0;
    for (int position = 1; position <= kValueCount && bad == 0; ++position)
      if (!token_reads(position, trial[static_cast<std::size_t>(position - 1)])) bad = position;
    if (bad == 0) {
      errors[""] = read.error;
      return std::nullopt;
    }
    errors[std::string(value_name(bad))] = read.error;
    // Zero parses both as an integer and as a real, so this position is not picked again.
    trial[static_cast<std::size_t>(bad - 1)] = "0";
  }
  return std::nullopt;
}

std::optional<CellInput> read_cell(const nlohmann::json& request, Reply& refusal) {
  std::map<std::string, std::string> errors;
  const auto cell = request.is_object() ? request.find("cell") : request.end();
  // A null stands in for an absent cell, which the other overload reports as missing.
  auto input = read_cell(cell != request.end() ? *cell : nlohmann::json(), errors);
  if (!input) {
    refusal = error_reply(400, "the cell has values the simulator would not read", "cell");
    refusal.body["fields"] = errors;
  }
  return input;
}

std::optional<nlohmann::json> cell_from_text(std::string_view text, std::string_view name,
                                             std::string& error, std::string& warning) {
  BaseData base;
  const DataRead read = read_tool_data_text(text, name, base);
  // Set before the check, so the caller gets the reader's warning on failure too.
  warning = read.warning;
  if (!read.ok) {
    error = read.error;
    return std::nullopt;
  }
  nlohmann::json values = nlohmann::json::object();
  for (int field = 0; field < kFieldCount; ++field)
    values[std::string(value_name(field + 1))] =
        field == kHpField ? std::to_string(base.params.hp)
                          : shortest_text(field_value(base.params, field));
  return nlohmann::json{{"header1", base.header1},
                        {"header2", base.header2},
                        {"trailer", base.trailer},
                        {"values", values}};
}

}  // namespace cb::studio
