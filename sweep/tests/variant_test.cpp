#include "sweep/variant.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "run/data_file.hpp"
#include "sweep/description.hpp"

namespace {

using cb::sweep::BaseData;

constexpr const char* kExample =
    "Example cell\r\n140 5 110 2 48 1 15 140 0.5 55 0.01 0.02 1.5 0.001 0.01\r\n"
    "pl pcl inc ikc ilc inkcc ilkcc kln knn hp\r\n"
    "0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 500\r\nend of data\r\n";

cb::ModelParams read_params(const std::string& text) {
  cb::DataFile file;
  file.open_text(text);
  cb::ModelParams p{};
  cb::read_data_file(file, p);
  return p;
}

TEST(VariantDataFile, ReadsBackToTheSameDoubles) {
  BaseData base;
  std::string error;
  ASSERT_TRUE(cb::sweep::read_base_data(kExample, base, error)) << error;
  EXPECT_EQ(base.header1, "Example cell");
  EXPECT_EQ(base.header2, "pl pcl inc ikc ilc inkcc ilkcc kln knn hp");
  EXPECT_EQ(base.trailer, "end of data");

  // Values whose shortest decimal text is long, tiny, huge or negative.
  const double awkward[] = {
      0.1,  1.0 / 3,       2.0 / 3 * 1e-30,      -2.5,       1.7e38,   3e-39,
      1e-5, 123456789.123, 0.021544346900318843, 5e-324 * 0, -1.0 / 7, 6.02214076e23};
  cb::ModelParams p = base.params;
  for (int field = 0; field < cb::sweep::kHpField; ++field)
    cb::sweep::set_field(p, field, awkward[field % std::size(awkward)]);
  p.hp = -32768;
  const std::string text = cb::sweep::data_file_text(base, p);
  const cb::ModelParams back = read_params(text);
  for (int field = 0; field < cb::sweep::kFieldCount; ++field)
    EXPECT_EQ(cb::sweep::get_field(back, field), cb::sweep::get_field(p, field))
        << cb::sweep::field_name(field) << " in\n"
        << text;

  BaseData again;
  ASSERT_TRUE(cb::sweep::read_base_data(text, again, error)) << error;
  EXPECT_EQ(again.header1, base.header1);
  EXPECT_EQ(again.header2, base.header2);
}

TEST(VariantDataFile, BaseHeadersFollowTheReadersLineSkips) {
  // Block 1 over three lines with a comment after its last value, and a
  // missing trailer: header 2 is the line after the 15th value.
  const std::string text =
      "h1\r\n140 5 110 2 48\r\n1 15 140 0.5 55\r\n0.01 0.02 1.5 0.001 0.01 comment\r\n"
      "h2\r\n0.001 0.002 0 0.00001 0 0.0000003 0.00000001 0.0001 0.0001 500";
  BaseData base;
  std::string error;
  ASSERT_TRUE(cb::sweep::read_base_data(text, base, error)) << error;
  EXPECT_EQ(base.header2, "h2");
  EXPECT_EQ(base.trailer, "");
  EXPECT_EQ(base.params.pk, 0.01);
  EXPECT_EQ(base.params.hp, 500);
  const cb::ModelParams back = read_params(cb::sweep::data_file_text(base, base.params));
  for (int field = 0; field < cb::sweep::kFieldCount; ++field)
    EXPECT_EQ(cb::sweep::get_field(back, field), cb::sweep::get_field(base.params, field));
}

TEST(VariantDataFile, BaseWithABadNumberIsRefused) {
  BaseData base;
  std::string error;
  EXPECT_FALSE(cb::sweep::read_base_data("h\r\n140 5 x\r\n", base, error));
  EXPECT_NE(error.find("fault 106"), std::string::npos) << error;
}

TEST(ExactText, RoundTripsEveryDouble) {
  for (double x : {0.1, 1.0 / 3, -1e-300, 5e-324, 1.7976931348623157e308, 0.0, 100.0}) {
    const std::string text = cb::sweep::exact_text(x);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
  }
  EXPECT_EQ(cb::sweep::exact_text(0.1), "0.10000000000000001");
  EXPECT_EQ(cb::sweep::exact_text(140.0), "140");
}

}  // namespace
