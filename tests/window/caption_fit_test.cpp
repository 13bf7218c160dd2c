// Every caption of the main window and of the about box shows whole in its control, with
// the fonts this machine has. Registered twice: as it is and at QT_SCALE_FACTOR=1.5.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <set>

#include "ui/qt/codepage.h"
#include "window_fixture.h"

namespace window_test {
namespace {

// Controls no state of the window ever shows.
const std::set<std::string> kNeverShown = {
    "SaveConfigBitBtn", "LoadConfigBitBtn", "ComSetupButton",      "EchoOnButton",
    "EchoOffButton",    "DateLabel2",       "MinimizeFrameButton", "TerminateFrameButton"};

// Texts a label takes in some state beside its design-time caption.
std::vector<std::string> TextsOf(const app::TesselForm* form, const ui::Label& label) {
  std::vector<std::string> texts = {label.Caption()};
  if (form && (&label == &form->StatusLabel || &label == &form->InfoLabel)) {
    texts = {"Not connected", "Connecting", "Ready to receive data", "Connected"};
  }
  if (form && &label == &form->EchoLabel) {
    texts = {"Echo Status", "Remote will echo", "Remote will not echo"};
  }
  // The clock's widest day: a long weekday and two-digit fields everywhere.
  if (form && &label == &form->DateLabel1) texts = {"23:58:58,   Wed, 28/12/2026"};
  return texts;
}

class Fit {
 public:
  explicit Fit(ui::qt::FormView& view, const app::TesselForm* form) : view_(view), form_(form) {}

  void Check(const ui::Container& container) {
    for (const ui::Control* c : container.Children()) {
      if (kNeverShown.count(c->Name())) continue;
      if (auto* panel = dynamic_cast<const ui::Panel*>(c)) {
        auto* box = qobject_cast<QGroupBox*>(view_.WidgetFor(*c));
        const QFontMetrics fm(box->font());
        // The title sits inside the frame with a margin on either side.
        Expect(c, panel->Caption(), fm.horizontalAdvance(box->title()) + 16, box->width());
        Check(*panel);
      } else if (auto* label = dynamic_cast<const ui::Label*>(c)) {
        auto* w = qobject_cast<QLabel*>(view_.WidgetFor(*c));
        const QFontMetrics fm(w->font());
        for (const std::string& text : TextsOf(form_, *label)) {
          const QRect need = fm.boundingRect(QRect(0, 0, 10000, 10000),
                                             Qt::AlignLeft | Qt::AlignTop, ui::qt::ToQString(text));
          const QRect have = w->contentsRect();
          Expect(c, text, need.width(), have.width());
          Expect(c, text, need.height(), have.height() + 2, "high");
        }
      } else if (auto* check = dynamic_cast<const ui::CheckBox*>(c)) {
        auto* w = qobject_cast<QCheckBox*>(view_.WidgetFor(*c));
        Expect(c, check->Caption(), w->sizeHint().width(), w->width());
      } else if (auto* button = dynamic_cast<const ui::Button*>(c)) {
        auto* w = qobject_cast<QPushButton*>(view_.WidgetFor(*c));
        if (button->Caption().empty()) continue;
        const QFontMetrics fm(w->font());
        const int margin =
            w->isFlat() ? 2 : 2 * w->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w);
        const int icon = w->icon().isNull() ? 0 : w->iconSize().width() + 4;
        QString text = w->text();
        text.remove(QLatin1Char('&'));
        Expect(c, button->Caption(), fm.horizontalAdvance(text) + icon + margin, w->width());
      } else if (auto* combo = dynamic_cast<const ui::ComboBox*>(c)) {
        auto* w = qobject_cast<QComboBox*>(view_.WidgetFor(*c));
        QStyleOptionComboBox opt;
        opt.initFrom(w);
        opt.editable = w->isEditable();
        opt.frame = true;
        const QRect field =
            w->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, w);
        const QFontMetrics fm(w->font());
        for (const std::string& item : combo->Items()) {
          Expect(c, item, fm.horizontalAdvance(ui::qt::ToQString(item)), field.width());
        }
      }
    }
  }

  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  void Expect(const ui::Control* c, const std::string& text, int need, int have,
              const char* what = "wide") {
    if (need > have) {
      failures_.push_back(c->Name() + ": \"" + text + "\" needs " + std::to_string(need) + " px " +
                          what + ", has " + std::to_string(have));
    }
  }
  ui::qt::FormView& view_;
  const app::TesselForm* form_;
  std::vector<std::string> failures_;
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "\n  " + x;
  return s;
}

class CaptionFit : public WindowTest {};

TEST_F(CaptionFit, EveryCaptionOfTheMainWindowShowsWhole) {
  Unlock();  // the advanced layout: the Pass box narrows beside its eye button
  Fit fit(*view, form.get());
  fit.Check(*form);
  EXPECT_TRUE(fit.Failures().empty()) << "cut at scale " << qgetenv("QT_SCALE_FACTOR").toStdString()
                                      << ":" << Joined(fit.Failures());
}

// What a PBX says at a refused login has no bound: the status label shows as much as fits
// and an ellipsis, never a letter cut in half, and its hint holds the whole text.
TEST_F(CaptionFit, ALongStatusEndsInAnEllipsisAndShowsWholeInItsHint) {
  auto* w = qobject_cast<QLabel*>(W(form->StatusLabel));
  const QFontMetrics fm(w->font());
  struct Case {
    std::string status;
    bool cut;
  };
  const Case cases[] = {
      {"Connected", false},
      {"Login failed: Incorrect password", true},
      {"Login failed: <b>Access denied</b> & locked for 30 minutes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    form->SetStatus(c.status);
    Pump();
    const QString full = ui::qt::ToQString(c.status);
    EXPECT_LE(fm.horizontalAdvance(w->text()), w->contentsRect().width());
    EXPECT_EQ(w->text().endsWith(QChar(0x2026)), c.cut) << w->text().toStdString();
    if (c.cut) {
      EXPECT_TRUE(full.startsWith(w->text().chopped(1))) << w->text().toStdString();
    } else {
      EXPECT_EQ(w->text(), full);
    }
    EXPECT_EQ(w->toolTip(), full);
    EXPECT_EQ(w->textFormat(), Qt::PlainText);
  }
}

TEST_F(CaptionFit, EveryCaptionOfTheAboutBoxShowsWhole) {
  ui::qt::FormView about(app, form->AboutForm1);
  about.show();
  Pump();
  Fit fit(about, nullptr);
  fit.Check(form->AboutForm1);
  EXPECT_TRUE(fit.Failures().empty()) << Joined(fit.Failures());
}

}  // namespace
}  // namespace window_test
