// cellbalance-plot [resp1.txt] [-o run.svg]: one SVG figure of a run.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "plot/figure.hpp"
#include "plot/results_reader.hpp"

namespace {

constexpr const char* kUsage = "usage: cellbalance-plot [resp1.txt] [-o run.svg]";

int run(int argc, char** argv) {
  std::string input = "resp1.txt";
  std::string output = "run.svg";
  bool input_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n";
      return 0;
    }
    if (arg == "-o") {
      if (i + 1 >= argc) {
        std::cerr << "cellbalance-plot: -o needs a file name\n" << kUsage << "\n";
        return 2;
      }
      output = argv[++i];
    } else if (arg.starts_with("-") && arg != "-") {
      std::cerr << "cellbalance-plot: unknown option " << arg << "\n" << kUsage << "\n";
      return 2;
    } else if (input_given) {
      std::cerr << "cellbalance-plot: only one results file can be plotted\n" << kUsage << "\n";
      return 2;
    } else {
      input = arg;
      input_given = true;
    }
  }

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << "cellbalance-plot: " << input << ": cannot open the results file\n";
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    std::cerr << "cellbalance-plot: " << input << ": cannot read the results file\n";
    return 2;
  }

  cbplot::RunResults results;
  try {
    results = cbplot::read_results(text.str());
  } catch (const cbplot::ResultsFormatError& error) {
    std::cerr << "cellbalance-plot: " << input << ":" << error.line() << ": " << error.what()
              << "\n";
    return 2;
  }

  const std::string svg = cbplot::render_figure(results, input);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << svg;
  out.close();
  if (!out) {
    std::cerr << "cellbalance-plot: " << output << ": cannot write the figure\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "cellbalance-plot: " << error.what() << "\n";
    return 1;
  }
}
