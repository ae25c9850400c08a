#pragma once
// Fit descriptions for the tests: the bundled example cell as the base, a
// protocol of the test's own beside it, and data made from known constants.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <string>

#include "fit/description.hpp"
#include "fit/model.hpp"
#include "test_support.hpp"

namespace fixture {

namespace fs = std::filesystem;

// Under AddressSanitizer the jets' arithmetic runs a hundred times slower:
// the fits whose worth is their numbers alone (many starts and profiles of
// a four-constant course, replicates) are left to the plain build, while
// the other fits exercise the same code under the sanitizers.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline std::string test_name(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

// fit.toml in `folder` with the example cell (or `base`, a data file's
// text) as datap1.txt, and, where `protocol` holds stages, course.toml with
// them as the one protocol data set. Returns the fit file's path.
inline fs::path write_fit(const fs::path& folder, const std::string& constants,
                          const std::string& data, const std::string& protocol = "",
                          const std::string& base = "") {
  cbtest::write_file(folder / "datap1.txt",
                     base.empty() ? cbtest::read_file(cbtest::example_data()) : base);
  std::string text = "base = \"datap1.txt\"\nfit = { " + constants + " }\n\n[[data]]\n";
  if (!protocol.empty()) {
    cbtest::write_file(folder / "course.toml", "base = \"datap1.txt\"\n" + protocol);
    text += "protocol = \"course.toml\"\n";
  }
  text += data;
  cbtest::write_file(folder / "fit.toml", text);
  return folder / "fit.toml";
}

inline cb::fit::FitDescription fit_in(const fs::path& folder, const std::string& constants,
                                      const std::string& data, const std::string& protocol = "",
                                      const std::string& base = "") {
  cb::fit::FitDescription fit;
  const auto error = cb::fit::read_fit(write_fit(folder, constants, data, protocol, base), fit);
  EXPECT_FALSE(error) << (error ? error->text() : "");
  return fit;
}

// A standard normal deviate from two uniforms (Box-Muller), so that no
// library's distribution enters.
inline double normal(std::mt19937_64& random) {
  auto uniform = [&] { return (static_cast<double>(random() >> 11) + 0.5) * 0x1.0p-53; };
  return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * M_PI * uniform());
}

// The constants' values in the base file.
inline std::vector<double> base_values(const cb::fit::FitDescription& fit) {
  std::vector<double> values;
  for (const cb::fit::FittedConstant& c : fit.constants)
    values.push_back(cb::to_double(fit.base.params.*cb::kParamFields<cb::Real>[c.field].field));
  return values;
}

// Every measurement set to the model's value at `truth`, with a standard
// deviation of `share` of it, and with noise of that size where `random`
// is given.
inline void synthesize(cb::fit::FitDescription& fit, const std::vector<double>& truth, double share,
                       std::mt19937_64* random = nullptr) {
  const cb::fit::Evaluation e = cb::fit::FitModel(fit).evaluate(truth, false);
  ASSERT_TRUE(e.ok) << e.why;
  int i = 0;
  for (cb::fit::DataSet& set : fit.data)
    for (cb::fit::Measurement& m : set.measurements) {
      m.sd = share * std::fabs(e.values[i++]);
      m.value = e.values[i - 1] + (random != nullptr ? m.sd * normal(*random) : 0.0);
    }
}

}  // namespace fixture
