// pbxsim: a Panasonic-like SMDR source over telnet, plain TCP or a
// pseudo-terminal, for testing and demonstrating the collector.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/pbxsim/options.h"
#include "tools/pbxsim/simulator.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  pbxsim::ParseResult parsed = pbxsim::ParseOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "pbxsim: %s (see pbxsim --help)\n", parsed.error.c_str());
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(pbxsim::UsageText().c_str(), stdout);
    return 0;
  }
  pbxsim::Simulator simulator(std::move(parsed.options));
  return simulator.Run();
}
