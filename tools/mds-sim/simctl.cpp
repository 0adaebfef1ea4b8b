// mds-simctl: sends one command to a running mds-sim's control interface and prints the answer.
//
//   mds-simctl [--control ADDR] COMMAND [ARG...]
//
// ADDR defaults to $MDS_SIM_CONTROL. The words are joined with blanks into one command line
// (see tools/mds-sim/README.md). Prints what follows "ok" and exits 0; prints the error on
// standard error and exits 1 for an "err" answer or a lost connection, 2 when the simulator
// cannot be reached at all.
#include <cstdlib>
#include <iostream>
#include <string>

#include "control.h"

int main(int argc, char** argv) {
  std::string address;
  if (const char* env = std::getenv("MDS_SIM_CONTROL")) address = env;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "--control") {
    address = argv[i + 1];
    i += 2;
  }
  if (i >= argc || address.empty()) {
    std::cerr << "usage: mds-simctl [--control ADDR] COMMAND [ARG...]   (ADDR defaults to $MDS_SIM_CONTROL)\n";
    return 2;
  }
  std::string line;
  for (; i < argc; ++i) {
    if (!line.empty()) line += ' ';
    line += argv[i];
  }
  auto client = qdbus::mdssim::ControlClient::Connect(address);
  if (!client.ok()) {
    std::cerr << "mds-simctl: " << client.err.Text() << "\n";
    return 2;
  }
  auto answer = client.value.Command(line);
  if (!answer.ok()) {
    std::cerr << "mds-simctl: " << answer.err.Text() << "\n";
    return 1;
  }
  if (!answer.value.empty()) std::cout << answer.value << "\n";
  return 0;
}
