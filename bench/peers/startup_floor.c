/* The least a process costs to start: a plain C program that prints one
   line for --version, as the programs do. */
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc > 1) puts("floor 1.0");
  (void)argv;
  return 0;
}
