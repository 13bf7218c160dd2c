// The PBX's side of a telnet session: command parsing, option negotiation
// and the login dialogue.
//
// Incoming bytes are split into data and commands by one state machine that
// keeps its state across reads, so a command cut between two reads is still
// understood. Negotiation follows the "do not answer what does not change a
// state" rule of RFC 854: the PBX offers WILL ECHO and WILL SUPPRESS-GO-AHEAD,
// asks DO TERMINAL-TYPE, refuses every other option, and never answers an
// acknowledgement, so two peers cannot loop. The data bytes drive the login:
// a command line after the prompt "-", then the password; records start only
// after the right password. Everything to send back is appended to `out`.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pbxsim {

namespace telnet {
constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kGa = 249, kNop = 241, kSe = 240;
constexpr uint8_t kEcho = 1, kSuppressGoAhead = 3, kTerminalType = 24;
constexpr uint8_t kSend = 1, kIs = 0;
}  // namespace telnet

class TelnetLogin {
 public:
  enum class State { kCommand, kPassword, kLoggedIn, kQuit };

  explicit TelnetLogin(std::string password) : password_(std::move(password)) {}

  // The opening: the option offers and the first prompt.
  void Start();
  // Parses received bytes; answers, echo and prompts are appended to `out`.
  void Receive(const char* data, size_t size);

  State state() const { return state_; }
  const std::string& terminal_type() const { return terminal_type_; }
  int failed_logins() const { return failed_logins_; }

  std::string out;

 private:
  enum class Parse { kData, kIac, kVerb, kSb, kSbIac };

  void Command(uint8_t verb, uint8_t option);
  void Subnegotiation();
  void Data(uint8_t byte);
  void LineEnd();
  void Send(uint8_t verb, uint8_t option);

  std::string password_;
  State state_ = State::kCommand;
  Parse parse_ = Parse::kData;
  uint8_t verb_ = 0;
  std::string sb_;
  std::array<bool, 256> local_{};   // options this side has agreed to do
  std::array<bool, 256> remote_{};  // options the client has agreed to do
  std::array<bool, 256> asked_{};   // options this side asked the client for
  std::string line_;
  bool after_cr_ = false;
  std::string terminal_type_;
  int failed_logins_ = 0;
};

}  // namespace pbxsim
