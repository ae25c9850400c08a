/*
 * Finds the running program's own file, loads the shared object at a path relative to its folder
 * and looks up one symbol in it; `load` records which of these steps failed.
 */
#include "cli/plugin.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace cb::cli {

void* plugin_entry(const char* relative, const char* entry, PluginBinding binding,
                   PluginLoad& load) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    load.fault = PluginFault::kNoProgramFile;
    load.why = "/proc/self/exe: " + error.message();
    return nullptr;
  }
  // A program at /opt/x/bin/prog and `../lib/p.so` give /opt/x/lib/p.so; the slashes in it make
  // dlopen skip its search path.
  load.path = (self.parent_path() / relative).lexically_normal().string();
  void* handle = ::dlopen(load.path.c_str(),
                          (binding == PluginBinding::kNow ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
  if (handle == nullptr) {
    load.fault = PluginFault::kNotLoaded;
    load.why = ::dlerror();
    return nullptr;
  }
  void* found = ::dlsym(handle, entry);
  if (found == nullptr) load.fault = PluginFault::kOtherPlugin;
  return found;
}

}  // namespace cb::cli
