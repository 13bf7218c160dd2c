/*
 * Builds a fixed-size about dialog and shows the build's version in its caption. The constructor
 * lays out a picture, three labels and an OK button, adds them to the form and wires their clicks.
 * Each time the form is shown, FormShow rewrites the caption, centres the form on the work area
 * and focuses OK. The link label opens the maker's page through the application's platform, and OK
 * closes the dialog with an OK modal result.
 */
#include "app/about_form.h"

#include <initializer_list>

namespace app {

// Yields the version macro fixed at build time; without it the caption ends in "(compilation nr:
// )".
std::string FileVersion() {
#ifdef DRAVIK_VERSION
  return DRAVIK_VERSION;
#else
  return "";
#endif
}

AboutForm::AboutForm(ui::Application& app) : ui::Form("AboutForm"), app_(app) {
  SetBorder(Border::kDialog);
  SetBounds(0, 0, 440, 230);
  Image1.SetPicture("about");
  Image1.SetBounds(16, 16, 64, 64);
  ProductLabel.SetCaption("Dravik");
  ProductLabel.SetFont({"Tahoma", 16, true, false, ui::colors::kBlack});
  ProductLabel.SetBounds(96, 16, 328, 30);
  NoticeLabel.SetCaption(
      "SMDR call record collector for Panasonic PBX.\n"
      "Collects call records over RS232 or Ethernet (telnet)\n"
      "and keeps them in the file PBXSMDR.TXT.\n\n"
      "Copyright (c) Orvane. All rights reserved.");
  NoticeLabel.SetBounds(96, 52, 328, 90);
  UrlLabel1.SetCaption("www.orvane.example");
  UrlLabel1.SetHandCursor(true);
  UrlLabel1.SetFont({"Tahoma", 8, false, false, ui::Rgb(0, 0, 255)});
  UrlLabel1.SetBounds(96, 150, 328, 16);
  UrlLabel1.OnClick = [this] { UrlLabel1Click(); };
  OKButton.SetCaption("OK");
  OKButton.SetBounds(182, 186, 75, 25);
  OKButton.OnClick = [this] { OKButtonClick(); };
  // Adds the controls to the form in this order.
  for (ui::Control* c : std::initializer_list<ui::Control*>{&Image1, &ProductLabel, &NoticeLabel,
                                                            &UrlLabel1, &OKButton}) {
    Add(*c);
  }
  OnShow = [this] { FormShow(); };
}

void AboutForm::FormShow() {
  SetCaption("About Dravik (compilation nr: " + FileVersion() + ")");
  // Centred on the screen's work area.
  ui::Rect wa = app_.GetPlatform().WorkArea();
  // Centres on the work area, not the whole screen. For example, a work area at left 0 and 1920
  // wide with a 440-wide form gives left (1920 - 440) / 2 = 740.
  SetBounds(wa.left + (wa.Width() - Width()) / 2, wa.top + (wa.Height() - Height()) / 2, Width(),
            Height());
  OKButton.SetFocus();
}

void AboutForm::UrlLabel1Click() { app_.GetPlatform().OpenUrl(kMakerUrl); }

}  // namespace app
