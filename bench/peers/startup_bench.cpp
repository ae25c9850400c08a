// What starting each program costs over a plain C program: `--version` of
// each, in turn with the C program's (one of each per iteration, so that
// both see the same machine), from the spawn to the reaped exit. The
// counters are the least of all runs of each, and their difference; and the
// shared libraries each program loads, with the dynamic loader's own count
// of the time it took to map and relocate them (LD_DEBUG=statistics, in
// processor cycles).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Program {
  const char* name;
  const char* path;
};

constexpr Program kPrograms[] = {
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

void BM_Startup(benchmark::State& state, Program program) {
  double least_program = 1e30, least_floor = 1e30;
  for (auto _ : state) {
    const double floor = run_once(CELLBALANCE_STARTUP_FLOOR);
    const double own = run_once(program.path);
    if (floor < 0.0 || own < 0.0) {
      state.SkipWithError("a program did not start or did not exit with 0");
      return;
    }
    least_floor = std::min(least_floor, floor);
    least_program = std::min(least_program, own);
    state.SetIterationTime(own);
  }
  state.counters["least_us"] = least_program * 1e6;
  state.counters["c_least_us"] = least_floor * 1e6;
  state.counters["over_c_us"] = (least_program - least_floor) * 1e6;

  // ldd's own way of listing what the loader maps: one line per object.
  const std::string listed = output_of(program.path, {"LD_TRACE_LOADED_OBJECTS=1"});
  double libraries = 0.0;
  for (std::size_t at = 0; (at = listed.find("=>", at)) != std::string::npos; at += 2)
    libraries += 1.0;
  state.counters["libraries"] = libraries;
  const std::string statistics = output_of(program.path, {"LD_DEBUG=statistics"});
  state.counters["loader_kcycles"] =
      number_after(statistics, "total startup time in dynamic loader:") / 1e3;
  state.counters["relocations"] = number_after(statistics, "number of relocations:");
  state.SetLabel(program.name);
}

const bool registered = [] {
  for (const Program& program : kPrograms)
    benchmark::RegisterBenchmark((std::string("BM_Startup/") + program.name).c_str(), BM_Startup,
                                 program)
        ->UseManualTime()
        ->Iterations(300)
        ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
