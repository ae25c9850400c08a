// A plain C++ program that prints one line for --version through iostream:
// what the C++ runtime alone adds to a process's start.
#include <iostream>

int main(int argc, char**) {
  if (argc > 1) std::cout << "floor 1.0\n";
  return 0;
}
