// The desktop program's entry.
#include "bootstrap.h"

int main(int argc, char** argv) {
  return mf::run_program(argc, argv);
}
