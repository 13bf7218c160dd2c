// The about window: a fixed-size dialog with a picture, a notice, the product name, a link
// to the maker's web page and an OK button. Its caption carries the version compiled into
// the build and is set each time the window is shown; the main window's web label reaches
// the maker's page through this window's link label.
#pragma once

#include <string>

#include "ui/application.h"
#include "ui/controls.h"

namespace app {

// The maker's web page, opened by the link label.
inline constexpr const char* kMakerUrl = "https://www.orvane.example/dravik";

// The file version string of this build ("" when the build carries none).
std::string FileVersion();

class AboutForm : public ui::Form {
 public:
  explicit AboutForm(ui::Application& app);

  // Sets the caption from the version; runs as the window is shown.
  void FormShow();
  // Opens the maker's web page in the system's browser.
  void UrlLabel1Click();
  void OKButtonClick() { SetModalResult(mrOk); }

  ui::Image Image1{"Image1"};
  ui::Label ProductLabel{"ProductLabel"};
  ui::Label NoticeLabel{"NoticeLabel"};
  ui::Label UrlLabel1{"UrlLabel1"};
  ui::Button OKButton{"OKButton"};

 private:
  ui::Application& app_;
};

}  // namespace app
