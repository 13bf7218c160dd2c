/*
 * Implements the PBX side of a telnet login. Receive pushes each byte through a parser whose state
 * (parse_) survives between calls: it sends option verbs to Command, terminal-type replies to
 * Subnegotiation and plain bytes to Data. Data assembles a line, handling echo and backspace, and
 * hands it to LineEnd, which moves state_ from command to password and then to logged in or quit.
 * Every reply, echo and prompt is appended to out for the caller to send, and Start queues the
 * option offers and the first "-" prompt.
 */
#include "tools/pbxsim/telnet.h"

namespace pbxsim {
namespace {

// A command or password line longer than this is cut; no PBX command is long.
constexpr size_t kMaxLine = 80;
// A subnegotiation longer than this is cut (a terminal type is short).
constexpr size_t kMaxSubnegotiation = 256;

// Only the lower-case ASCII letters of a are folded, so b must already be upper case: "smdr"
// matches "SMDR". Both strings must also end together, so "SM" fails because b[2] is not NUL.
bool EqualsIgnoringCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// Only spaces are stripped, so a tab survives; an empty or all-space input gives "", which LineEnd
// answers with a bare prompt.
std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

using namespace telnet;

void TelnetLogin::Send(uint8_t verb, uint8_t option) {
  out += static_cast<char>(kIac);
  out += static_cast<char>(verb);
  out += static_cast<char>(option);
}

void TelnetLogin::Start() {
  Send(kWill, kEcho);
  Send(kWill, kSuppressGoAhead);
  Send(kDo, kTerminalType);
  // Because these are set before any reply arrives, the client's DO ECHO acknowledgement finds
  // local_ already on and gets no answer, so negotiation cannot loop.
  local_[kEcho] = local_[kSuppressGoAhead] = true;
  // Lets Command skip a second DO when the client's WILL TERMINAL-TYPE arrives.
  asked_[kTerminalType] = true;
  out += '-';
}

void TelnetLogin::Receive(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = static_cast<uint8_t>(data[i]);
    switch (parse_) {
      case Parse::kData:
        if (byte == kIac) {
          parse_ = Parse::kIac;
        } else {
          Data(byte);
        }
        break;
      case Parse::kIac:
        parse_ = Parse::kData;
        if (byte == kIac) {
          Data(byte);
        } else if (byte >= kWill) {
          verb_ = byte;
          parse_ = Parse::kVerb;
        } else if (byte == kSb) {
          sb_.clear();
          parse_ = Parse::kSb;
        }
        break;  // NOP, GA and the other commands carry nothing for us
      case Parse::kVerb:
        parse_ = Parse::kData;
        Command(verb_, byte);
        break;
      case Parse::kSb:
        // Bytes past kMaxSubnegotiation are dropped, but parsing still runs until IAC SE.
        if (byte == kIac) {
          parse_ = Parse::kSbIac;
        } else if (sb_.size() < kMaxSubnegotiation) {
          sb_ += static_cast<char>(byte);
        }
        break;
      case Parse::kSbIac:
        if (byte == kSe) {
          parse_ = Parse::kData;
          Subnegotiation();
        } else {
          parse_ = Parse::kSb;
          // IAC IAC inside a subnegotiation is a literal 255; IAC followed by anything other than
          // SE or IAC is discarded and collection resumes.
          if (byte == kIac && sb_.size() < kMaxSubnegotiation) sb_ += static_cast<char>(byte);
        }
        break;
    }
  }
}

void TelnetLogin::Command(uint8_t verb, uint8_t option) {
  switch (verb) {
    case kWill:
      if (remote_[option]) break;  // already on: an acknowledgement
      if (option == kTerminalType) {
        remote_[option] = true;
        // An unasked offer is first accepted with DO; every new WILL then requests the name with
        // IAC SB TERMINAL-TYPE SEND IAC SE, and the reply is read by Subnegotiation.
        if (!asked_[option]) Send(kDo, option);
        asked_[option] = false;
        out += static_cast<char>(kIac);
        out += static_cast<char>(kSb);
        out += static_cast<char>(kTerminalType);
        out += static_cast<char>(kSend);
        out += static_cast<char>(kIac);
        out += static_cast<char>(kSe);
      } else {
        Send(kDont, option);
      }
      break;
    case kWont:
      asked_[option] = false;
      if (remote_[option]) {
        remote_[option] = false;
        Send(kDont, option);
      }
      break;
    case kDo:
      if (option == kEcho || option == kSuppressGoAhead) {
        if (!local_[option]) {
          local_[option] = true;
          Send(kWill, option);
        }
      } else {
        // Any DO other than ECHO and SUPPRESS-GO-AHEAD is refused every time, without tracking
        // state.
        Send(kWont, option);
      }
      break;
    case kDont:
      if (local_[option]) {
        local_[option] = false;
        Send(kWont, option);
      }
      break;
  }
}

// Expects the option, then IS, then the name: the bytes 24 0 'V' 'T' '1' '0' '0' give "VT100". Any
// other reply leaves terminal_type_ unchanged.
void TelnetLogin::Subnegotiation() {
  if (sb_.size() >= 2 && static_cast<uint8_t>(sb_[0]) == kTerminalType &&
      static_cast<uint8_t>(sb_[1]) == kIs) {
    terminal_type_ = sb_.substr(2);
  }
}

void TelnetLogin::Data(uint8_t byte) {
  if (state_ != State::kCommand && state_ != State::kPassword) return;  // typed after login
  const bool was_cr = after_cr_;
  after_cr_ = byte == '\r';
  // CR ends a line at once, and LF ends one only when it does not follow a CR, so CR LF, CR NUL
  // and a lone LF each end exactly one line. after_cr_ carries over between Receive calls.
  if (byte == '\r' || (byte == '\n' && !was_cr)) {
    LineEnd();
    return;
  }
  if (byte == '\n' || byte == '\0') return;  // the rest of a CR LF or CR NUL
  const bool echo = local_[kEcho] && state_ == State::kCommand;
  // Backspace (8) or DEL (127) removes the last character, and "\b \b" erases it on screen when
  // echo is on.
  if (byte == 8 || byte == 127) {
    if (!line_.empty()) {
      line_.pop_back();
      if (echo) out += "\b \b";
    }
    return;
  }
  // Control characters are dropped, and so is anything past 80 characters, silently and without
  // echo.
  if (byte < 32 || line_.size() >= kMaxLine) return;
  line_ += static_cast<char>(byte);
  if (echo) out += static_cast<char>(byte);  // the password is never echoed
}

void TelnetLogin::LineEnd() {
  const std::string typed = line_;
  line_.clear();
  if (state_ == State::kPassword) {
    // The password must match exactly, case and spaces included; a wrong one is counted and
    // returns to the command prompt.
    if (typed == password_) {
      state_ = State::kLoggedIn;
    } else {
      ++failed_logins_;
      state_ = State::kCommand;
      out += "\r\nIncorrect password\r\n-";
    }
    return;
  }
  const std::string line = Trim(typed);
  if (EqualsIgnoringCase(line, "SMDR")) {
    state_ = State::kPassword;
    out += "\rEnter Password:";
  } else if (EqualsIgnoringCase(line, "Q")) {
    state_ = State::kQuit;
  } else if (line.empty()) {
    out += "\r\n-";
  } else {
    out += "\r\nUnknown command\r\n-";
  }
}

}  // namespace pbxsim
