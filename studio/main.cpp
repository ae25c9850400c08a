// cellbalance-studio: the simulator and its companion programs in a web
// browser, live.

#include <signal.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "cli/command_line.hpp"
#include "cli/files.hpp"
#include "experiment/protocol.hpp"
#include "fit/description.hpp"
#include "run/explain.hpp"
#include "studio/api.hpp"
#include "studio/cell.hpp"
#include "studio/fit_panel.hpp"
#include "studio/launch.hpp"
#include "studio/protocol_json.hpp"
#include "studio/server.hpp"
#include "text/quoting.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDescription =
    "Starts the studio: a local web server that shows the cell of a data file, its steady "
    "state, the simulator's run, experiments and sweeps in a web browser, recomputed as "
    "values change. The address to open, with its access token, is the first line of standard "
    "output. Files named are loaded into the page: a data file, a protocol (.toml with "
    "[[stage]] tables), a fit file (.toml with fit and [[data]]; its protocol and measurements "
    "into the Fit panel) or a table of measurements (.csv, .tsv); a protocol's or fit's base "
    "file is read as the cell when no data file is named.";

constexpr const char* kExitStatus =
    "Exit status: 0 the server ended; 1 a runtime failure (the port cannot be taken, the "
    "page's files are missing); 2 bad usage or a file that cannot be read; 130 ended by Ctrl-C "
    "or SIGTERM.";

// The example data file, among the page's files.
constexpr const char* kExample = "/examples/datap1.txt";

// Hands the status back so that a caller can report and return in one statement; warnings pass 0
// and ignore the result. Messages go to standard error, which leaves standard output to the
// address.
int say(int status, const std::string& message) {
  std::fprintf(stderr, "cellbalance-studio: %s\n", message.c_str());
  return status;
}

// The page's files: installed beside the program's prefix, or in the build
// tree next to the program.
std::optional<fs::path> web_folder(const char* argv0) {
  std::error_code code;
  // The link gives the program's real path even when it was found through PATH, where argv[0] may
  // be a bare name. That name, made absolute against the working directory, is only the fallback.
  fs::path self = fs::read_symlink("/proc/self/exe", code);
  if (code) self = fs::absolute(argv0, code);
  const fs::path bin = self.parent_path();
  // The build tree's folder comes first. For a program in /usr/bin the candidates are /usr/bin/web
  // and then /usr/share/cellbalance/studio, and a folder counts only if it holds index.html.
  for (const fs::path& candidate :
       {bin / "web", bin.parent_path() / "share" / "cellbalance" / "studio"})
    if (fs::is_regular_file(candidate / "index.html", code)) return candidate;
  return std::nullopt;
}

bool ends_with(const std::string& text, const std::string& end) {
  // The size is compared first, because the subtraction would wrap round for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A fit file names the constants it fits, or its data sets; a protocol has
// neither.
bool is_fit_file(const std::string& text) {
  try {
    const toml::table root = toml::parse(text);
    return root.contains("fit") || root.contains("data");
  } catch (const toml::parse_error&) {
    return false;  // the protocol's reader says what is wrong
  }
}

// Reads the files named on the command line once, into the page's forms.
std::optional<std::string> load_files(const std::vector<std::string>& paths, json& initial) {
  // The base files are only noted in the loop and read after it, so a data file wins over them
  // wherever it stands in the list. Among files of one kind the last one named replaces the
  // earlier ones, and the first failure ends the loading with its message.
  std::optional<std::string> protocol_base, fit_base;
  for (const std::string& path : paths) {
    std::string text;
    if (const auto error = cb::cli::read_input_file(path, cb::kToolInputLimit, "the studio", text))
      return cb::escape_control_bytes(path) + ": " + *error;
    if (ends_with(path, ".csv") || ends_with(path, ".tsv") || ends_with(path, ".tab")) {
      initial["fit_table"] = {{"name", fs::path(path).filename().string()}, {"text", text}};
      continue;
    }
    if (ends_with(path, ".toml") && is_fit_file(text)) {
      cb::fit::FitDescription fit;
      if (const auto error = cb::fit::read_fit(path, fit)) return error->text();
      std::vector<std::string> messages;
      json page = cb::studio::fit_page_json(fit, messages);
      for (const std::string& message : messages)
        initial["messages"].push_back(message);
      initial["fit_table"] = page["table"];
      initial["fit"] = {{"constants", page["constants"]}};
      // A fit's protocol only fills a gap: one already loaded stays, while a protocol file named
      // later still replaces it, since that branch assigns without asking.
      if (page.contains("protocol") && !initial.contains("protocol")) {
        initial["protocol"] = page["protocol"];
        initial["protocol_name"] = page["protocol_name"];
      }
      fit_base = fit.base_path.string();
      continue;
    }
    if (ends_with(path, ".toml")) {
      cb::experiment::Protocol protocol;
      if (const auto error = cb::experiment::parse_protocol_keys(text, path, protocol))
        return error->text();
      initial["protocol"] = cb::studio::protocol_json(protocol);
      initial["protocol_name"] = fs::path(path).filename().string();
      fs::path base = protocol.base_path;
      // A relative base is taken from the protocol's own folder, not from the working directory:
      // "runs/p.toml" with the base "cell.txt" gives "runs/cell.txt".
      if (base.is_relative()) base = fs::path(path).parent_path() / base;
      protocol_base = base.string();
      continue;
    }
    // Whatever has none of the endings above is read as a data file. A warning is printed and
    // loading goes on; only a missing cell is an error.
    std::string error, warning;
    const auto cell = cb::studio::cell_from_text(text, path, error, warning);
    if (!cell) return error;
    if (!warning.empty()) say(0, warning);
    initial["cell"] = *cell;
    initial["cell_name"] = fs::path(path).filename().string();
  }
  // A protocol file's base is preferred to a fit's, whatever their order on the command line.
  if (!protocol_base) protocol_base = fit_base;
  if (protocol_base && !initial.contains("cell")) {
    std::string text;
    if (const auto error =
            cb::cli::read_input_file(*protocol_base, cb::kToolInputLimit, "a data file", text))
      return "the protocol's base file " + cb::escape_control_bytes(*protocol_base) + ": " + *error;
    std::string error, warning;
    const auto cell = cb::studio::cell_from_text(text, *protocol_base, error, warning);
    if (!cell) return "the protocol's base file: " + error;
    initial["cell"] = *cell;
    initial["cell_name"] = fs::path(*protocol_base).filename().string();
  }
  return std::nullopt;
}

int run(int argc, char** argv) {
  CLI::App app(kDescription, "cellbalance-studio");
  app.footer(kExitStatus);
  cb::cli::add_version_flag(app, "cellbalance-studio");
  std::vector<std::string> files;
  int port = 0;
  std::string host = "127.0.0.1";
  bool no_browser = false;
  app.add_option(
      "FILE", files,
      "Files to load into the page: a data file, a protocol, a fit file, a table of measurements");
  app.add_option("--port", port, "The port to listen on (default: a free one)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--host", host,
                 "The address to listen on (default 127.0.0.1, this machine alone)");
  app.add_flag("--no-browser", no_browser, "Print the address only; open no browser")
      ->disable_flag_override();
  // A status from the parser ends the program here, before a file is read or a port is taken.
  if (const auto status = cb::cli::parse(app, argc, argv, cb::cli::kExitBadInput)) return *status;

  json initial = json::object();
  // The named files are read before the port is bound, so a bad one ends the program with the
  // bad-input status and no address is printed.
  if (const auto error = load_files(files, initial)) return say(cb::cli::kExitBadInput, *error);
  const auto folder = web_folder(argv[0]);
  if (!folder)
    return say(cb::cli::kExitFailed, "the page's files are not installed beside the program");
  std::string error;
  auto web = cb::studio::read_web_files(*folder, error);
  if (!web) return say(cb::cli::kExitFailed, error);
  if (!initial.contains("cell")) {
    // Without a data file, the bundled example.
    const auto example = web->find(kExample);
    std::string warning;
    const auto cell =
        example == web->end()
            ? std::nullopt
            : cb::studio::cell_from_text(example->second.content, "datap1.txt", error, warning);
    if (!cell)
      return say(cb::cli::kExitFailed, "the bundled example is missing from the page's files");
    initial["cell"] = *cell;
    initial["cell_name"] = "datap1.txt";
  }

  // The signals go to one thread that ends the server; every other thread
  // inherits the mask.
  sigset_t signals;
  // This set is used twice, for the mask and for the watcher's sigwait; a signal added to it is
  // both blocked everywhere and taken as a request to end.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The mask must be set before the first thread is created, and sigwait needs its signals
  // blocked, or their default action would end the process. SIGPIPE is ignored so that writing to
  // a connection the browser has closed gives an error instead of killing the program.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  cb::studio::Api api(initial);
  cb::studio::Server server(api, std::move(*web));
  // Binding comes before the address is printed, because with port 0 the system picks the port
  // only now. The endl flushes, so a program reading the output through a pipe gets the line at
  // once.
  if (const auto bind_error = server.bind(host, port))
    return say(cb::cli::kExitFailed, *bind_error);
  std::cout << server.address() << std::endl;
  if (host != "127.0.0.1" && host != "::1" && host != "localhost")
    say(0, "warning: listening on " + host +
               ": anyone who can reach this port and has the address's token can use the studio");

  // Set by the watcher, read here while the watcher may still wait.
  std::atomic<bool> signalled{false};
  // The lambda holds references to locals of this function, so the thread must be joined before
  // they go out of scope. It stops the api's work first and then the server, which lets run()
  // below return.
  std::thread watcher([&] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    signalled = true;
    api.stop_all();
    server.stop();
  });
  // The result is not looked at: without a browser the server still runs, and the printed address
  // can be opened by hand.
  if (!no_browser) cb::studio::open_browser(server.address());
  server.run();
  // Without this the join would wait for a signal that may not come. The watcher then goes through
  // its usual steps, so stop_all() and stop() are also called after run() has returned.
  if (!signalled) {
    // The server ended by itself: wake the watcher with a signal of its own.
    pthread_kill(watcher.native_handle(), SIGTERM);
  }
  watcher.join();
  return cb::cli::kExitInterrupted;
}

}  // namespace

int main(int argc, char** argv) {
  cb::cli::keep_standard_descriptors();
  // What run() lets escape becomes a message and the failure status. bad_alloc derives from
  // std::exception, so its handler has to stand first to be reached.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return say(cb::cli::kExitFailed, "out of memory");
  } catch (const std::exception& e) {
    return say(cb::cli::kExitFailed, e.what());
  }
}
