// The ouabain, Li-substitution and hypotonic protocols (bench/protocols)
// by this program's adaptive methods (the automatic choice, Dormand-Prince
// 5(4), Bulirsch-Stoer and Fehlberg 7(8)) and by CVODE (BDF, and Adams with
// Newton's method or fixed-point iteration), each at rtol 1e-6 to 1e-12
// (atol 1e-3 rtol, in mM). Each error is the largest relative difference
// of a concentration at any row from a reference course: Dormand-Prince at
// rtol 1e-14, which CVODE Adams at 1e-14 must confirm to 1e-12 (they agree
// to about 1e-13, so errors below that are not resolved). All take turns,
// several rounds; the times are the least of each. The peers also run at
// rtol 1e-13 and 1e-14, to reach this program's smallest errors. After the
// table: for every method and tolerance, the peer's time at that method's
// accuracy (by log-log interpolation between the peer's own runs) over the
// method's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peers/courses.hpp"
#include "experiment/course.hpp"

namespace {

using cb::experiment::Integrator;
using cb::peers::Course;
using cb::peers::CvodeMethod;

constexpr const char* kProtocols[] = {"ouabain", "li_substitution", "hypotonic"};
constexpr int kFirstDigits = 6, kLastDigits = 12;  // rtol 1e-6 to 1e-12
constexpr int kLastPeerDigits = 14;
constexpr double kReferenceRtol = 1e-14;
constexpr double kConfirmed = 1e-12;
constexpr Integrator kProgramMethods[] = {Integrator::kAdaptive, Integrator::kDopri5,
                                          Integrator::kBulirschStoer, Integrator::kFehlberg78};
constexpr int kPrograms = 4;
constexpr CvodeMethod kMethods[] = {CvodeMethod::kBdf, CvodeMethod::kAdams,
                                    CvodeMethod::kAdamsFixedPoint};
constexpr int kRuns = kPrograms + 3;  // this program's methods, then each peer

double atol_for(double rtol) {
  return 1e-3 * rtol;
}

cb::experiment::Protocol protocol_named(const std::string& name) {
  const std::string path = std::string(CELLBALANCE_PROTOCOLS) + "/" + name + ".toml";
  cb::experiment::Protocol protocol;
  if (const auto error = cb::experiment::read_protocol(path, protocol)) {
    std::fprintf(stderr, "%s\n", error->text().c_str());
    std::exit(1);
  }
  return protocol;
}

struct Reference {
  Course course;
  double confirmed = 0.0;  // CVODE Adams' difference from it at the same rtol
};

const Reference& reference(const std::string& name) {
  static std::map<std::string, Reference> made;
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const cb::experiment::Protocol protocol = protocol_named(name);
  Reference r;
  r.course = cb::peers::program_course(protocol, kReferenceRtol, atol_for(kReferenceRtol),
                                       Integrator::kDopri5);
  r.confirmed =
      cb::peers::course_error(cb::peers::cvode_course(protocol, CvodeMethod::kAdams, kReferenceRtol,
                                                      atol_for(kReferenceRtol)),
                              r.course);
  return made.emplace(name, std::move(r)).first->second;
}

Course run(const cb::experiment::Protocol& protocol, int which, double rtol) {
  if (which < kPrograms)
    return cb::peers::program_course(protocol, rtol, atol_for(rtol), kProgramMethods[which]);
  return cb::peers::cvode_course(protocol, kMethods[which - kPrograms], rtol, atol_for(rtol));
}

std::string run_name(int which, double rtol) {
  if (which >= kPrograms) return cb::peers::method_name(kMethods[which - kPrograms]);
  cb::experiment::Protocol p;
  p.integrator = kProgramMethods[which];
  p.rtol = rtol;
  const char* name = cb::experiment::integrator_name(cb::experiment::adaptive_method(p));
  return which == 0 ? std::string("adaptive (") + name + ")" : name;
}

// Error and least time of each run, by protocol and digits, for the summary.
struct Point {
  double error = 0.0, seconds = 0.0;
  long steps = 0;
};
std::map<std::string, std::map<int, std::array<Point, kRuns>>> points;

void BM_Course(benchmark::State& state, std::string name) {
  const int digits = static_cast<int>(state.range(0));
  const double rtol = std::pow(10.0, -digits);
  const cb::experiment::Protocol protocol = protocol_named(name);
  const Reference& ref = reference(name);
  // Where the reference is not confirmed, no error below is meaningful.
  if (!(ref.confirmed <= kConfirmed)) {
    state.SkipWithError("CVODE Adams at rtol 1e-14 does not confirm the reference to 1e-12");
    return;
  }
  std::array<Point, kRuns> p;
  for (Point& point : p)
    point.seconds = 1e30;
  std::array<Course, kRuns> last;
  const int first = digits <= kLastDigits ? 0 : kPrograms;
  for (auto _ : state) {
    for (int which = first; which < kRuns; ++which) {
      const auto start = std::chrono::steady_clock::now();
      last[which] = run(protocol, which, rtol);
      const auto end = std::chrono::steady_clock::now();
      p[which].seconds =
          std::min(p[which].seconds, std::chrono::duration<double>(end - start).count());
    }
  }
  static const char* const keys[kRuns] = {"adaptive", "dopri5", "bs",      "rkf78",
                                          "bdf",      "adams",  "adams_fp"};
  for (int which = first; which < kRuns; ++which) {
    p[which].error = cb::peers::course_error(last[which], ref.course);
    p[which].steps = last[which].steps;
    state.counters[std::string(keys[which]) + "_ms"] = p[which].seconds * 1e3;
    state.counters[std::string(keys[which]) + "_error"] = p[which].error;
    state.counters[std::string(keys[which]) + "_steps"] = static_cast<double>(last[which].steps);
  }
  state.counters["reference_confirmed"] = ref.confirmed;
  // An incomplete course of this program is a fault to report; a peer's is
  // a figure (it shows as an infinite error).
  for (int which = first; which < kPrograms; ++which)
    if (!last[which].complete)
      state.SkipWithError(("this program's course failed: " + last[which].message).c_str());
  points[name][digits] = p;
}

// The peer's least time to reach `error`, interpolated in log-log between
// its runs at neighbouring tolerances; 0 where its runs do not span it.
double time_at(const std::map<int, std::array<Point, kRuns>>& runs, int which, double error) {
  std::vector<Point> curve;
  for (const auto& [digits, p] : runs)
    if (p[which].seconds < 1e30 && std::isfinite(p[which].error) && p[which].error > 0.0)
      curve.push_back(p[which]);
  std::sort(curve.begin(), curve.end(), [](Point a, Point b) { return a.error > b.error; });
  for (std::size_t i = 0; i + 1 < curve.size(); ++i) {
    const Point a = curve[i], b = curve[i + 1];
    if (error <= a.error && error >= b.error) {
      const double f =
          a.error == b.error ? 0.0 : std::log(error / a.error) / std::log(b.error / a.error);
      return std::exp(std::log(a.seconds) + f * std::log(b.seconds / a.seconds));
    }
  }
  return 0.0;
}

class MatchedAccuracyReporter : public benchmark::ConsoleReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostringstream out;
    out << "\nAt each method's accuracy: the peer's time (interpolated) over the method's "
           "(\"-\": the peer's runs do not reach that error)\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-16s %6s %-27s %9s %8s %6s", "protocol", "rtol", "method",
                  "error", "ms", "steps");
    out << line;
    for (int which = kPrograms; which < kRuns; ++which) {
      std::snprintf(line, sizeof line, " %26s", run_name(which, 0.0).c_str());
      out << line;
    }
    out << "\n";
    for (const auto& [name, runs] : points) {
      for (const auto& [digits, p] : runs) {
        if (digits > kLastDigits) continue;
        const double rtol = std::pow(10.0, -digits);
        for (int method = 0; method < kPrograms; ++method) {
          std::snprintf(line, sizeof line, "%-16s %6s %-27s %9.2e %8.2f %6ld", name.c_str(),
                        ("1e-" + std::to_string(digits)).c_str(), run_name(method, rtol).c_str(),
                        p[method].error, p[method].seconds * 1e3, p[method].steps);
          out << line;
          for (int which = kPrograms; which < kRuns; ++which) {
            const double t = time_at(runs, which, p[method].error);
            if (t > 0.0) {
              std::snprintf(line, sizeof line, " %26.2f", t / p[method].seconds);
            } else {
              std::snprintf(line, sizeof line, " %26s", "-");
            }
            out << line;
          }
          out << "\n";
        }
      }
    }
    GetOutputStream() << out.str();
  }
};

const bool registered = [] {
  for (const char* name : kProtocols) {
    auto* b = benchmark::RegisterBenchmark((std::string("BM_Course/") + name).c_str(), BM_Course,
                                           std::string(name));
    b->ArgName("rtol_digits")->DenseRange(kFirstDigits, kLastPeerDigits)->Iterations(15);
    b->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MatchedAccuracyReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
