// What starting each program costs over a plain C program: `--version` of
// each, in turn with the C program's (one of each per iteration, so that
// both see the same machine), from the spawn to the reaped exit. The
// counters are the least of all runs of each, and their difference; and the
// shared libraries each program loads, with the dynamic loader's own count
// of the time it took to map and relocate them (LD_DEBUG=statistics, in
// processor cycles).
//
// How fast the kernel maps a program's pages depends on how the file came
// into the page cache as well as on the program: written in large pieces
// (by cp or cat) it maps faster than written a few kB at a time, as the
// linker writes it (on the machine of docs/benchmarks.md, by up to 0.1 ms
// for a program of 2 MB), and a file long in the cache can slow down. So
// each program and the C program also run from copies made just before,
// one write each, beside the files as built.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Program {
  std::string name;
  std::string path;
};

const Program kPrograms[] = {
#include "startup_programs.inc"
};

// Runs `path --version` with its output into `out_fd` (or /dev/null), the
// environment extended by `extra`; the wall time in seconds, or a negative
// number when it did not start or exit 0.
double run_once(const char* path, const std::vector<std::string>& extra = {}, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> env_text = extra;
  for (char** e = environ; *e != nullptr; ++e)
    env_text.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text)
    env.push_back(e.data());
  env.push_back(nullptr);
  char version[] = "--version";
  std::string program = path;
  char* argv[] = {program.data(), version, nullptr};

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, path, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1.0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return std::chrono::duration<double>(end - start).count();
}

// What `path --version` writes with the environment extended by `extra`.
std::string output_of(const char* path, const std::vector<std::string>& extra) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // The pipe is read after the exit: the output is a few kB, within its
  // buffer.
  run_once(path, extra, fds[1]);
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  return text;
}

// The number after `key` on the line that holds it, or 0.
double number_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return 0.0;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// A fresh copy of an executable file in `dir`, written by one write of the
// whole file (writes of a few kB leave it mapping as slowly as the linker's
// output).
std::string fresh_copy(const char* path, const std::filesystem::path& dir) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::string copy = (dir / std::filesystem::path(path).filename()).string();
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) return {};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written == bytes.size() ? copy : std::string();
}

void BM_Startup(benchmark::State& state, Program program) {
  std::string dir_template = (std::filesystem::temp_directory_path() / "startup-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("no temporary directory for the copies");
    return;
  }
  const std::filesystem::path dir = dir_template;
  const std::string floor_copy = fresh_copy(CELLBALANCE_STARTUP_FLOOR, dir);
  const std::string program_copy = fresh_copy(program.path.c_str(), dir);
  if (floor_copy.empty() || program_copy.empty()) {
    std::filesystem::remove_all(dir);
    state.SkipWithError("the programs could not be copied");
    return;
  }

  double least_program = 1e30, least_floor = 1e30;
  double least_built = 1e30, least_built_floor = 1e30;
  bool failed = false;
  for (auto _ : state) {
    const double floor = run_once(floor_copy.c_str());
    const double own = run_once(program_copy.c_str());
    const double built_floor = run_once(CELLBALANCE_STARTUP_FLOOR);
    const double built = run_once(program.path.c_str());
    if (floor < 0.0 || own < 0.0 || built_floor < 0.0 || built < 0.0) {
      failed = true;
      break;
    }
    least_floor = std::min(least_floor, floor);
    least_program = std::min(least_program, own);
    least_built_floor = std::min(least_built_floor, built_floor);
    least_built = std::min(least_built, built);
    state.SetIterationTime(own);
  }
  std::filesystem::remove_all(dir);
  if (failed) {
    state.SkipWithError("a program did not start or did not exit with 0");
    return;
  }
  state.counters["least_us"] = least_program * 1e6;
  state.counters["c_least_us"] = least_floor * 1e6;
  state.counters["over_c_us"] = (least_program - least_floor) * 1e6;
  state.counters["built_over_c_us"] = (least_built - least_built_floor) * 1e6;

  // ldd's own way of listing what the loader maps: one line per object.
  const std::string listed = output_of(program.path.c_str(), {"LD_TRACE_LOADED_OBJECTS=1"});
  double libraries = 0.0;
  for (std::size_t at = 0; (at = listed.find("=>", at)) != std::string::npos; at += 2)
    libraries += 1.0;
  state.counters["libraries"] = libraries;
  const std::string statistics = output_of(program.path.c_str(), {"LD_DEBUG=statistics"});
  state.counters["loader_kcycles"] =
      number_after(statistics, "total startup time in dynamic loader:") / 1e3;
  state.counters["relocations"] = number_after(statistics, "number of relocations:");
  state.SetLabel(program.name);
}

void add(const Program& program) {
  benchmark::RegisterBenchmark(("BM_Startup/" + program.name).c_str(), BM_Startup, program)
      ->UseManualTime()
      ->Iterations(300)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

// Besides the programs of this build, `--also NAME=PATH` times another
// executable the same way (another build's program, to compare the two in
// one run).
int main(int argc, char** argv) {
  for (const Program& program : kPrograms)
    add(program);
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--also" && i + 1 < argc) {
      const std::string pair = argv[++i];
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos || equals == 0) {
        std::fprintf(stderr, "--also takes NAME=PATH, not %s\n", pair.c_str());
        return 2;
      }
      add({pair.substr(0, equals), pair.substr(equals + 1)});
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
