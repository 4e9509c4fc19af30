// The test relay as a process, for end-to-end tests: writes its authority's certificate to the
// file given as the first argument, prints its port on a line of its own and serves until its
// standard input ends or it is ended by a signal.
#include "tunnel/test_relay.hpp"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: lq_test_relay CA-FILE\n";
    return 2;
  }
  lanternquill::testing::TestRelay relay;
  {
    std::ofstream ca(argv[1], std::ios::binary | std::ios::trunc);
    ca << relay.ca_pem();
    if (!ca) {
      std::cerr << "lq_test_relay: cannot write " << argv[1] << "\n";
      return 1;
    }
  }
  std::cout << relay.port() << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
