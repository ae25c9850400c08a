#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "plot/course_reader.hpp"

namespace cbplot {
namespace {

// The line end belongs to the constant, so tests that add columns first take off the last
// character. With the 14 names here, the first pathway column has index 14.
const std::string kHeader = "t,stage,U_mV,na,k,l,cl,VA,z,AV,jna,jk,jl,jcl\n";

// A row whose twelve values follow `u`, so that each column is told apart.
std::string row(const std::string& t, const std::string& stage, double u = -50.5) {
  std::string line = t + "," + stage;
  // With the default u the values run -50.5, -49.5, -48.5 and so on, and std::to_string writes six
  // decimals. ErrorsNameTheLine depends on this when it looks for "-48.500000" to spoil k.
  for (int c = 0; c < 12; ++c)
    line += "," + std::to_string(u + c);
  return line + "\n";
}

// Direction changes fastest, then pathway, then ion, which is the order read_course demands. With
// ten pathways of three directions an ion takes 30 columns, so K.PUMPN.out stands at 14 + 30 + 1 =
// 45.
std::string pathway_header() {
  std::string header = kHeader.substr(0, kHeader.size() - 1);
  for (auto ion : kCourseIons)
    for (auto pathway : kCoursePathways)
      for (auto direction : kCourseDirections)
        header +=
            "," + std::string(ion) + "." + std::string(pathway) + "." + std::string(direction);
  return header + "\n";
}

TEST(CourseReader, ReadsTheColumnsWithAndWithoutPathways) {
  const Course plain = read_course(kHeader +
                                   "0,control,-50.88354528590118,21.156786939668862,134.04,"
                                   "0.35,53.39,0.010409937769039406,-1.06,96.06,1e-05,-0.28,0.003,"
                                   "0\n");
  EXPECT_FALSE(plain.pathways || plain.cut);
  ASSERT_EQ(plain.rows.size(), 1u);
  const CourseRow& r = plain.rows[0];
  EXPECT_EQ(r.line, 2);
  EXPECT_EQ(r.U_mV, -50.88354528590118);
  EXPECT_EQ(r.na, 21.156786939668862);
  EXPECT_EQ(r.l, 0.35);
  EXPECT_EQ(r.VA, 0.010409937769039406);
  EXPECT_EQ(r.AV, 96.06);
  EXPECT_EQ(r.j, (std::array<double, 4>{1e-05, -0.28, 0.003, 0}));
  EXPECT_TRUE(r.pathways.empty());

  // Each pathway column holds its own index, so any mix-up of the nesting
  // order shows.
  std::string values = "5,a";
  for (std::size_t c = 2; c < kCourseColumns.size() + kPathwayColumns; ++c)
    values += "," + std::to_string(c);
  const Course full = read_course(pathway_header() + values + "\n");
  EXPECT_TRUE(full.pathways);
  ASSERT_EQ(full.rows.size(), 1u);
  EXPECT_EQ(full.rows[0].j[3], 13);
  EXPECT_EQ(pathway_value(full.rows[0], 0, 0, 0), 14);   // Na.PUMPN.in
  EXPECT_EQ(pathway_value(full.rows[0], 1, 0, 1), 45);   // K.PUMPN.out
  EXPECT_EQ(pathway_value(full.rows[0], 1, 1, 0), 47);   // K.PUMPL.in
  EXPECT_EQ(pathway_value(full.rows[0], 3, 9, 2), 133);  // Cl.LKCC.net
}

// A stage begins where a row repeats the time before it, not where the name changes, so the cases
// include equal names on both sides of a boundary and a stage with a single row.
TEST(CourseReader, StagesSplitAtRowsOfOneTime) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> stages;
    std::vector<std::size_t> counts;
    std::vector<int> lines;  // where each row starts
  };
  const std::vector<Case> cases = {
      {"a boundary: the old stage's last row, then the new one's first",
       kHeader + row("0", "control") + row("30", "control") + row("30", "ouabain") +
           row("60", "ouabain"),
       {"control", "ouabain"},
       {2, 2},
       {2, 3, 4, 5}},
      {"quoted names: a comma, doubled quotes, a line break that moves the lines on",
       kHeader + row("0", "\"Li medium, \"\"washout\"\"\"") +
           row("10", "\"Li medium, \"\"washout\"\"\"") + row("10", "\"two\nlines\"") +
           row("20", "\"two\nlines\"") + row("20", "plain"),
       {"Li medium, \"washout\"", "two\nlines", "plain"},
       {2, 2, 1},
       {2, 3, 4, 6, 8}},
      {"a stage of no duration has one row between two at its time",
       kHeader + row("0", "a") + row("5", "a") + row("5", "instant") + row("5", "b") +
           row("9", "b"),
       {"a", "instant", "b"},
       {2, 1, 2},
       {2, 3, 4, 5, 6}},
      {"two stages may share a name; the repeated time still splits them",
       kHeader + row("0", "control") + row("1e-05", "control") + row("1e-05", "control"),
       {"control", "control"},
       {2, 1},
       {2, 3, 4}},
      {"CR LF line ends read as LF, after a quote too",
       "t,stage,U_mV,na,k,l,cl,VA,z,AV,jna,jk,jl,jcl\r\n0,\"x\",2,3,4,5,6,7,8,9,10,11,12,\"13\"\r\n"
       "1,x,2,3,4,5,6,7,8,9,10,11,12,13\r\n",
       {"x"},
       {2},
       {2, 3}},
      {"the header alone", kHeader, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Course course = read_course(c.text);
    EXPECT_FALSE(course.cut);
    ASSERT_EQ(course.stages.size(), c.stages.size());
    for (std::size_t s = 0; s < c.stages.size(); ++s) {
      EXPECT_EQ(course.stages[s].name, c.stages[s]);
      EXPECT_EQ(course.stages[s].count, c.counts[s]);
    }
    ASSERT_EQ(course.rows.size(), c.lines.size());
    std::size_t stage = 0;
    for (std::size_t i = 0; i < course.rows.size(); ++i) {
      EXPECT_EQ(course.rows[i].line, c.lines[i]) << "row " << i;
      // Recounts the stages from the repeated times alone, apart from the reader's own index.
      // Times 0, 5, 5, 5, 9 give stages 0, 0, 1, 2, 2.
      if (i > 0 && course.rows[i].t == course.rows[i - 1].t) ++stage;
      EXPECT_EQ(course.rows[i].stage, stage) << "row " << i;
    }
  }
}

// A line counts only once its line end is there, since a number cut short, such as 20 from 200,
// would still parse. Even a row or header that lacks nothing else is left out, without an error.
TEST(CourseReader, ACutLastLineIsLeftOut) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t rows;
    int cut_line;
  };
  const std::string two = kHeader + row("0", "control") + row("10", "control");
  const std::string next = row("20", "control");
  const std::vector<Case> cases = {
      {"inside a number", two + next.substr(0, 30), 2, 4},
      {"right after a comma", two + next.substr(0, next.find(',') + 1), 2, 4},
      {"a whole row but its line end", two + next.substr(0, next.size() - 1), 2, 4},
      {"inside a quoted name over two lines", two + "20,\"half\nof it", 2, 4},
      {"inside the first row", kHeader + "0,con", 0, 2},
      {"inside the header", "t,stage,U_mV,na,k,l", 0, 1},
      {"a whole header but its line end", kHeader.substr(0, kHeader.size() - 1), 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Course course = read_course(c.text);
    EXPECT_TRUE(course.cut);
    EXPECT_EQ(course.cut_line, c.cut_line);
    EXPECT_EQ(course.rows.size(), c.rows);
  }
}

TEST(CourseReader, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    int line;
    const char* message;
  };
  const std::string start = kHeader + row("0", "control");
  std::string long_row = row("1", "control");
  long_row.insert(long_row.size() - 1, ",0");
  const std::vector<Case> cases = {
      {"", 1, "empty"},
      {"t,stage,U,na\n", 1, "column 3 of the header is \"U\", not \"U_mV\""},
      {"t,stage,U_mV,na,k,l,cl,VA,z,AV,jna,jk,jl,jcl,Na.PUMPN.in\n" + row("0", "a"), 1,
       "15 columns"},
      {"t,stage,U_mV,na,k,l,cl,VA,z,AV,jna,jk,jl,jcl,Na.PUMPN.out", 1,
       "column 15 of the header is \"Na.PUMPN.out\", not \"Na.PUMPN.in\""},
      {start + "1,control,-50\n", 3, "3 fields, but the header has 14 columns"},
      {start + long_row, 3, "15 fields"},
      {start + "\n", 3, "1 field,"},
      {start + row("1", "control").replace(row("1", "control").find("-48.500000"), 10, "abc"), 3,
       "k is \"abc\", not a finite number"},
      {start + row("", "control"), 3, "t is \"\", not a finite number"},
      {start + row("nan", "control"), 3, "t is \"nan\""},
      {start + row("1e999", "control"), 3, "t is \"1e999\""},
      {start + row("0x10", "control"), 3, "t is \"0x10\""},
      {start + row(" 1", "control"), 3, "t is \" 1\""},
      {start + row("30", "control") + row("20", "control"), 4, "times go backwards"},
      {start + row("30", "control") + row("40", "ouabain"), 4,
       "the stage changes from \"control\" to \"ouabain\" with no second row"},
      {start + row("0", "\"two\nlines\"") + "oops\n", 5, "1 field,"},
      {start + row("1", "\"two\nlines\"x"), 4, "field 2 has text after its closing quote"},
      {start + row("1", "con\"trol"), 3, "field 2 has a quote"},
      {start + row("1", "\"never closed\n") + "more\n", 0, ""},  // cut: no error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(kHeader.size() < c.text.size() ? kHeader.size() : 0, 120));
    if (c.line == 0) {
      EXPECT_TRUE(read_course(c.text).cut);
      continue;
    }
    try {
      read_course(c.text);
      ADD_FAILURE() << "read without error";
    } catch (const CourseFormatError& error) {
      EXPECT_EQ(error.line(), c.line) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    }
  }
}

TEST(CourseReader, KeepsColumnsAppendedAfterTheKnownOnes) {
  // Left without a line end so that each use can add its own extra fields. jcl gets 12 here, which
  // shows that the extras did not shift the known columns.
  const std::string values = "0,a,1,2,3,4,5,6,7,8,9,10,11,12";
  const Course plain =
      read_course(kHeader.substr(0, kHeader.size() - 1) + ",V_rel,K.in\n" + values + ",0.5,7\n");
  EXPECT_FALSE(plain.pathways);
  EXPECT_EQ(plain.extra_columns, (std::vector<std::string>{"V_rel", "K.in"}));
  ASSERT_EQ(plain.rows.size(), 1u);
  EXPECT_EQ(plain.rows[0].extra, (std::vector<double>{0.5, 7}));
  EXPECT_EQ(plain.rows[0].j[3], 12);
  // A lab ratio without a denominator is written inf or nan: kept as such,
  // while the known columns stay finite.
  const Course ratios =
      read_course(kHeader.substr(0, kHeader.size() - 1) + ",a,b,c\n" + values + ",inf,-inf,nan\n");
  ASSERT_EQ(ratios.rows.size(), 1u);
  EXPECT_EQ(ratios.rows[0].extra[0], INFINITY);
  EXPECT_EQ(ratios.rows[0].extra[1], -INFINITY);
  EXPECT_TRUE(std::isnan(ratios.rows[0].extra[2]));
  EXPECT_THROW(read_course(kHeader + "0,a,inf,2,3,4,5,6,7,8,9,10,11,12\n"), CourseFormatError);

  std::string full_values = values;
  // Pathway values count from 0 this time, so the last one, Cl.LKCC.net, is 3 * 30 + 9 * 3 + 2 =
  // 119, and V_rel follows it as an extra.
  for (std::size_t c = 0; c < kPathwayColumns; ++c)
    full_values += "," + std::to_string(c);
  const Course full = read_course(pathway_header().substr(0, pathway_header().size() - 1) +
                                  ",V_rel\n" + full_values + ",0.25\n");
  EXPECT_TRUE(full.pathways);
  EXPECT_EQ(full.rows[0].extra, (std::vector<double>{0.25}));
  EXPECT_EQ(pathway_value(full.rows[0], 3, 9, 2), 119);

  // Extras are still checked: an added column needs a name, and text that is no number is refused
  // in it.
  for (const std::string& text :
       {kHeader.substr(0, kHeader.size() - 1) + ",\n",
        kHeader.substr(0, kHeader.size() - 1) + ",x\n" + values + ",y\n"}) {
    EXPECT_THROW(read_course(text), CourseFormatError) << text;
  }
}

// The two leading names decide: a header broken off after stage is still recognised, while the
// same names in another order are not.
TEST(CourseReader, KnownByItsHeader) {
  EXPECT_TRUE(looks_like_course(kHeader));
  EXPECT_TRUE(looks_like_course("t,stage,"));
  EXPECT_FALSE(looks_like_course("     t  U        na    k"));
  EXPECT_FALSE(looks_like_course("t,U_mV,stage\n"));
  EXPECT_FALSE(looks_like_course(""));
}

}  // namespace
}  // namespace cbplot
