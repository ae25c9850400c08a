// toml++'s parser compiled into the programs from its own headers, rather
// than loaded as a shared library at every start.
#define TOML_IMPLEMENTATION 1
#include <toml++/toml.h>
