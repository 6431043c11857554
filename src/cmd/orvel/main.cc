#include <string>
#include <vector>

#include "cmd/orvel/entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvel::cmd::Main(args);
}
