/*
 * Turns the environment's choice of browser into an argument list, spawns that program directly,
 * and leaves a detached thread to collect its exit, so the caller goes on at once.
 */
#include "studio/launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace cb::studio {

namespace {

std::vector<std::string> browser_command(const std::string& address) {
  std::vector<std::string> argv;
  const char* browser = std::getenv("BROWSER");
  if (browser != nullptr && *browser != '\0') {
    std::string first = browser;
    first = first.substr(0, first.find(':'));
    bool placed = false;
    std::size_t pos = 0;
    while (pos < first.size()) {
      // Without another space, find gives npos and the cap makes the last word end at the string's
      // end; runs of spaces give empty words, which are skipped.
      const std::size_t end = std::min(first.find(' ', pos), first.size());
      if (end > pos) {
        std::string word = first.substr(pos, end - pos);
        if (word == "%s") {
          word = address;
          placed = true;
        }
        argv.push_back(word);
      }
      pos = end + 1;
    }
    // A BROWSER of blanks alone leaves the list empty, and xdg-open is not tried then.
    if (!argv.empty() && !placed) argv.push_back(address);
    return argv;
  }
  if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr)
    return {"xdg-open", address};
  return {};
}

}  // namespace

bool open_browser(const std::string& address) {
  std::vector<std::string> words = browser_command(address);
  if (words.empty()) return false;
  std::vector<char*> argv;
  // The pointers borrow the strings' buffers, so words must stay unchanged until the spawn.
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  // The browser's launcher is waited for, so that it leaves no zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace cb::studio
