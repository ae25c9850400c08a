#pragma once
// A program's plugin: a shared object installed at a fixed place relative to
// the program's own file, loaded only when a part of the program that needs
// it runs, so that its libraries are not loaded at every start. It is found
// from the program's file as the kernel names it (/proc/self/exe), never
// through the loader's search path, the working directory or the
// environment. Its one entry point, called with the interface's version,
// gives its table of functions.

#include <string>

namespace cb::cli {

enum class PluginFault {
  kNone,
  kNoProgramFile,  // the program's own file cannot be found
  kNotLoaded,      // the plugin is not there, or cannot be loaded
  kOtherPlugin,    // no entry point, or built for another version
};

// When the symbols are bound: every one of the plugin and of the libraries
// it brings on loading, or as they are used (for a plugin linked with
// -z now, whose own are then still bound on loading).
enum class PluginBinding { kNow, kLazy };

struct PluginLoad {
  PluginFault fault = PluginFault::kNone;
  std::string path;  // where it was looked for
  std::string why;   // the system's reason, for kNoProgramFile and kNotLoaded
};

// Loads the plugin at `relative` to the program's folder (kept loaded) and
// finds its entry point `entry`: null, with `load` saying why, where either
// fails.
void* plugin_entry(const char* relative, const char* entry, PluginBinding binding,
                   PluginLoad& load);

// The table of functions of the plugin at `relative`, whose entry point
// `entry` gives it for `version`; null, with `load` saying why, where there
// is none.
template <class Functions>
const Functions* load_plugin(const char* relative, const char* entry, int version,
                             PluginBinding binding, PluginLoad& load) {
  using Entry = const Functions* (*)(int);
  const auto call = reinterpret_cast<Entry>(plugin_entry(relative, entry, binding, load));
  if (call == nullptr) return nullptr;
  const Functions* functions = call(version);
  if (functions == nullptr) load.fault = PluginFault::kOtherPlugin;
  return functions;
}

}  // namespace cb::cli
