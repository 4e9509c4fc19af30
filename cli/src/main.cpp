// lanternquill: the command-line companion of LanternQuill.
#include "cli.hpp"

#include <iostream>

int main(int argc, char** argv) {
  return lanternquill::cli::main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
