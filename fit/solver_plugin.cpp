// The least-squares solver as the fit program's plugin, loaded by the first
// fit that needs it: a process that only reads its command line and fit
// file, or only evaluates, loads none of Ceres and its libraries.
#include "cli/plugin.hpp"
#include "fit/least_squares.hpp"

namespace cb::fit {

const cb_least_squares& least_squares() {
  static const cb_least_squares* const loaded = [] {
    cli::PluginLoad load;
    const cb_least_squares* functions =
        cli::load_plugin<cb_least_squares>(CELLBALANCE_FIT_SOLVER, kLeastSquaresEntry,
                                           kLeastSquaresVersion, cli::PluginBinding::kLazy, load);
    switch (load.fault) {
      case cli::PluginFault::kNone:
        break;
      case cli::PluginFault::kNoProgramFile:
        throw SolverUnavailable(
            "the fit needs its solver beside this program, and the program's own file cannot "
            "be found (" +
            load.why + ")");
      case cli::PluginFault::kNotLoaded:
        throw SolverUnavailable("the fit needs its solver, which could not be loaded: " + load.why +
                                " (--evaluate needs nothing more)");
      case cli::PluginFault::kOtherPlugin:
        throw SolverUnavailable("the solver " + load.path +
                                " is not the one of this program (install them together)");
    }
    return functions;
  }();
  return *loaded;
}

}  // namespace cb::fit
