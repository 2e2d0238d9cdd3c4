// tolvo: the bridge between a phone and this computer's agents, terminals and screens.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tolvo/dispatch.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tolvo::cli::run(args, std::cin, std::cout, std::cerr);
}
