/*
 * Builds the lists of field names, the data file's header lines and the pathway column names from
 * the tables in names.hpp, so a change to those tables reaches the texts without an edit here.
 */
#include "model/names.hpp"

namespace cb {

std::string field_names(bool (*keep)(int field)) {
  std::string names;
  for (int field = 0; field < kFieldCount; ++field) {
    if (!keep(field)) continue;
    if (!names.empty()) names += ' ';
    names += kFieldNames[static_cast<std::size_t>(field)].name;
  }
  return names;
}

std::string field_names_and_aliases() {
  std::string aliases, named;
  // Both lists grow in the same pass, so the nth alias stands for the nth name.
  for (const FieldName& f : kFieldNames) {
    if (f.alias.empty()) continue;
    aliases += (aliases.empty() ? "" : " ") + std::string(f.alias);
    named += (named.empty() ? "" : " ") + std::string(f.name);
  }
  return field_names([](int) { return true; }) + " (" + aliases + " for " + named + ")";
}

std::string data_file_header(int line) {
  const int first = line == 1 ? 0 : kFirstLineValues;
  const int end = line == 1 ? kFirstLineValues : kFieldCount;
  std::string text;
  for (int field = first; field < end; ++field) {
    const FieldName& f = kFieldNames[static_cast<std::size_t>(field)];
    if (!text.empty()) text += ' ';
    text += f.alias.empty() ? f.name : f.alias;
  }
  return text;
}

std::string pathway_column(Ion ion, Pathway pathway, FluxDirection direction) {
  std::string column(names_of(ion).symbol);
  column += '.';
  column += names_of(pathway).name;
  column += '.';
  column += names_of(direction).name;
  return column;
}

}  // namespace cb
