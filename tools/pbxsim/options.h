// The simulator's command line.
//
// Every option has a default that gives a usable PBX: telnet on
// 127.0.0.1:2300, password KVTPNRD, 120-column records at one a second,
// forever. Parsing never exits the process: it returns a one-line error for
// the caller to print, so the parser can be reused by anything that drives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/pbxsim/records.h"

namespace pbxsim {

enum class Mode { kTelnet, kSerial, kRaw };

struct Options {
  Mode mode = Mode::kTelnet;
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 2300;
  std::string link;  // serial: symbolic link to the device, if any
  std::string password = "KVTPNRD";
  Format format = Format::k120;
  int page = 0;  // records per page; 0 = no page headers
  bool formfeed = false;
  bool names = false;  // callers with names before their numbers
  uint64_t seed = 1;
  double rate = 1.0;  // records per second; 0 = as fast as the client takes them
  int64_t count = 0;  // 0 = no end
  int64_t drop_every = 0;
  int64_t buffer = 200;
  bool split = false;
  bool noise = false;
  std::string log;
  std::string log_fields;  // one JSON object per record sent, with its fields
  bool help = false;
};

struct ParseResult {
  Options options;
  std::string error;  // empty on success
};

ParseResult ParseOptions(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace pbxsim
