// The table of names: what the lookups, headers, columns and messages made
// from it say. Its agreement with the results file's titles and labels is
// checked while compiling (run/results_layout.hpp).
#include "model/names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model/potential.hpp"
#include "run/tool_data.hpp"
#include "test_support.hpp"

namespace {

TEST(Names, FieldsAreFoundByNameAndByTheHeadersAlias) {
  std::set<std::string> seen;
  for (int field = 0; field < cb::kFieldCount; ++field) {
    const cb::FieldName& f = cb::kFieldNames[field];
    EXPECT_EQ(cb::field_named(f.name), field) << f.name;
    if (!f.alias.empty()) {
      EXPECT_EQ(cb::field_named(f.alias), field) << f.alias;
    }
    EXPECT_TRUE(seen.insert(std::string(f.name)).second) << f.name << " twice";
    EXPECT_TRUE(f.alias.empty() || seen.insert(std::string(f.alias)).second) << f.alias;
  }
  const struct {
    const char* name;
    const char* field;
  } aliases[] = {{"na", "na_init"}, {"k", "k_init"}, {"l", "l_init"}, {"cl", "cl_init"}};
  for (const auto& a : aliases)
    EXPECT_EQ(cb::field_named(a.name), cb::field_named(a.field)) << a.name;
  for (const char* unknown : {"", "Beta", "na_init ", "li", "hp0", "0"})
    EXPECT_FALSE(cb::field_named(unknown)) << unknown;
  EXPECT_EQ(cb::field_named("hp"), cb::kHpField);
  EXPECT_EQ(cb::field_names_and_aliases().substr(cb::field_names_and_aliases().find(" hp ")),
            " hp (na k l cl for na_init k_init l_init cl_init)");
}

// The constants are what a fit may change; a stage may change them and the
// medium, never the initial cell nor how often the batch program prints.
TEST(Names, GroupsSayWhatAFitAndAStageMayChange) {
  EXPECT_EQ(cb::field_names(cb::is_fittable),
            "alpha beta gamma pna pk pl pcl inc ikc ilc inkcc ilkcc kln knn");
  EXPECT_EQ(cb::field_names(cb::stage_may_change),
            "na0 k0 cl0 l0 B0 alpha beta gamma pna pk pl pcl inc ikc ilc inkcc ilkcc kln knn");
}

// A data file made from values alone names them as the bundled example
// does: header line 2 in full, header line 1 in its parentheses.
TEST(Names, DefaultHeadersNameTheValuesAsTheExampleDoes) {
  cb::BaseData example;
  ASSERT_TRUE(cb::read_tool_data_file(cbtest::example_data().string(), example).ok);
  EXPECT_EQ(cb::data_file_header(2), example.header2);
  EXPECT_NE(example.header1.find("(" + cb::data_file_header(1) + ")"), std::string::npos)
      << example.header1;
}

// A course's pathway columns go ion by ion, pathway by pathway, each in,
// out and net, and the index of each is its place in that order.
TEST(Names, PathwayColumnsAreNumberedInTheirOrder) {
  int expected = 0;
  for (int ion = 0; ion < cb::kIons; ++ion)
    for (int w = 0; w < cb::kPathways; ++w)
      for (cb::FluxDirection d : cb::kCourseDirections)
        EXPECT_EQ(
            cb::pathway_column_index(static_cast<cb::Ion>(ion), static_cast<cb::Pathway>(w), d),
            expected++);
  EXPECT_EQ(expected, cb::kPathwayColumns);
  EXPECT_EQ(cb::pathway_column(cb::Ion::kNa, cb::Pathway::kPumpNa, cb::FluxDirection::kIn),
            "Na.PUMPN.in");
  EXPECT_EQ(cb::pathway_column(cb::Ion::kCl, cb::Pathway::kLiK2Cl, cb::FluxDirection::kNet),
            "Cl.LKCC.net");
  EXPECT_EQ(cb::pathway_column(cb::Ion::kLi, cb::Pathway::kChannel, cb::FluxDirection::kOut),
            "Li.Channel.out");
}

// The scan's range in messages is the one the search covers: its last
// point, 438 steps of 0.013 from -5.5, is where a failed search's last step
// starts.
TEST(Names, ScanRangeInMessagesComesFromTheSearch) {
  EXPECT_EQ(cb::no_sign_change_text(),
            "the zero-current balance has no sign change between -5.5 and 0.194 (RT/F units)");
  EXPECT_EQ(cb::scan_range_mv_text(), "-146.85 to 5.18 mV");
  EXPECT_NEAR(cb::scan_last_point(), -5.5 + 438 * 0.013, 1e-12);
}

}  // namespace
