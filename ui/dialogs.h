// Message boxes and notices. The application resolves the caption (its title unless one is
// given) and hands the box to a Dialogs implementation: the Qt box in the window program,
// one line on standard error when headless, a recorder in tests.
//
// A notice is non-modal and keyed: showing a notice under a key that is already shown
// replaces its text, so a failure repeated on every received block never piles up.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ui {

enum class MessageIcon { kNone, kInformation, kWarning, kError, kQuestion };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Modal: returns when the user pressed OK.
  virtual void ShowMessage(const std::string& text, const std::string& caption,
                           MessageIcon icon) = 0;
  virtual void ShowNotice(const std::string& key, const std::string& text) = 0;
  virtual void ClearNotice(const std::string& key) = 0;
  // Modal: a question with the given buttons, in order. Returns the index of the button
  // pressed, or -1 when the box was closed without one (and where nobody can answer).
  virtual int Ask(const std::string& /*text*/, const std::string& /*caption*/, MessageIcon /*icon*/,
                  const std::vector<std::string>& /*buttons*/) {
    return -1;
  }
  // Modal: a file dialog for a new file to save into, starting at `suggested`. Returns
  // the path chosen, or "" when cancelled (and where nobody can choose).
  virtual std::string AskSaveFileName(const std::string& /*caption*/,
                                      const std::string& /*suggested*/) {
    return {};
  }
};

// Headless: one line on standard error, with the local time, for each box and notice.
class StderrDialogs : public Dialogs {
 public:
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override;
  void ShowNotice(const std::string& key, const std::string& text) override;
  void ClearNotice(const std::string& key) override;

 private:
  std::map<std::string, std::string> notices_;
};

// Tests: keeps what was shown. `on_message` runs inside ShowMessage (the modal box's own
// loop), so a test can act while a box "is open".
class RecordingDialogs : public Dialogs {
 public:
  struct Message {
    std::string text, caption;
    MessageIcon icon;
  };
  void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) override {
    messages.push_back({text, caption, icon});
    if (on_message) on_message(messages.back());
  }
  void ShowNotice(const std::string& key, const std::string& text) override {
    notices[key] = text;
    ++notice_count;
  }
  void ClearNotice(const std::string& key) override { notices.erase(key); }
  // Questions are kept with the messages (icon and all); the answer is the next of
  // `answers` (-1 when none is left).
  int Ask(const std::string& text, const std::string& caption, MessageIcon icon,
          const std::vector<std::string>& buttons) override {
    questions.push_back({{text, caption, icon}, buttons});
    if (on_question) on_question();
    if (answers.empty()) return -1;
    const int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  std::string AskSaveFileName(const std::string& caption, const std::string& suggested) override {
    save_dialogs.push_back({caption, suggested});
    if (save_names.empty()) return {};
    std::string name = save_names.front();
    save_names.erase(save_names.begin());
    return name;
  }

  struct Question {
    Message message;
    std::vector<std::string> buttons;
  };
  std::vector<Question> questions;
  std::vector<int> answers;
  std::function<void()> on_question;                              // runs while a question "is open"
  std::vector<std::pair<std::string, std::string>> save_dialogs;  // caption, suggested
  std::vector<std::string> save_names;
  std::vector<Message> messages;
  std::map<std::string, std::string> notices;  // the notices shown now
  int notice_count = 0;                        // every ShowNotice call
  std::function<void(const Message&)> on_message;
};

// Writes a line with a timestamp to standard error (headless status and message lines).
void LogLine(const std::string& text);

}  // namespace ui
