// Exit while the journal cannot take the records received: the question and the file
// dialog as the user meets them, through the real Qt boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <fstream>
#include <optional>
#include <sstream>

#include "window_fixture.h"

namespace window_test {
namespace {

// The whole file is read as bytes; a file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ExitQuestion, SavesTheRecordsElsewhereThroughTheBoxAndTheFileDialog) {
  QtApp();
  test_support::TempDir dir, elsewhere;
  const std::string journal = dir / "PBXSMDR.TXT";
  std::string old;
  // Fifty old records give the journal a known size on which the limit below is based.
  for (int i = 0; i < 50; ++i) old += "old record " + std::to_string(i) + "\r\n";
  test_support::Spit(journal, old);

  ui::qt::QtEventLoop loop;
  ui::qt::QtDialogs dialogs;
  ui::HeadlessPlatform platform;
  ui::Application app(loop, dialogs, platform);
  app.SetTitle("Dravik");
  app::Environment env;
  env.program_dir = dir.path();
  env.work_dir = dir.path();
  env.registry_dir = dir.path();
  // The state directory lies under the second temporary directory, away from the journal's
  // directory.
  env.state_dir = elsewhere / "state";
  app::TesselForm form(app, env);
  form.FormCreate();
  ui::qt::FormView view(app, form);
  dialogs.SetParent(&view);
  view.show();
  Pump();

  form.WriteRecordCheckBox.SetChecked(true);
  std::optional<test_support::FileSizeLimit> full_disk;
  // The limit lets the journal grow by only 2 bytes, so the 8 bytes owed do not fit, and the
  // journal keeps exactly the old text.
  full_disk.emplace(old.size() + 2);
  const std::string owed = "r1\r\nr2\r\n";
  form.AppendReceived(owed);
  ASSERT_EQ(ReadAll(journal), old);

  // The user's answers, given to whichever box is open.
  const std::string chosen = elsewhere / "kept.TXT";
  QString question;
  QStringList buttons;
  bool file_dialog_seen = false;
  QTimer user;
  user.setInterval(20);
  // Every 20 ms this handler plays the user on whichever modal box is open: it records the
  // question and its buttons once and picks "Save elsewhere...", then types the chosen path into
  // the file dialog.
  QObject::connect(&user, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      if (!question.isEmpty()) return;
      question = box->text();
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      for (QAbstractButton* b : box->buttons()) {
        if (b->text() == "Save elsewhere...") b->click();
      }
    } else if (auto* files = qobject_cast<QFileDialog*>(modal)) {
      file_dialog_seen = true;
      // fileNameEdit is the name of the file name field in Qt's own file dialog, which is the one
      // this handler can fill in.
      auto* name = files->findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setText(QString::fromStdString(chosen));
      QMetaObject::invokeMethod(files, "accept");
    }
  });
  user.start();
  auto* exit_button = qobject_cast<QPushButton*>(view.WidgetFor(form.CloseButton));
  ASSERT_NE(exit_button, nullptr);
  // click returns only after the question and the file dialog have closed, because their modal
  // loops run the timer while the click is handled.
  exit_button->click();
  user.stop();
  // The limit is lifted before the files are read back, so the reads below are not affected by it.
  full_disk.reset();

  EXPECT_NE(question.toStdString().find("2 records"), std::string::npos) << question.toStdString();
  EXPECT_NE(question.toStdString().find(journal), std::string::npos) << question.toStdString();
  EXPECT_EQ(buttons, (QStringList{"Retry", "Save elsewhere...", "Exit without them"}));
  EXPECT_TRUE(file_dialog_seen);
  EXPECT_EQ(ReadAll(chosen), owed);
  EXPECT_EQ(ReadAll(journal), old);
  EXPECT_TRUE(app.Terminated());
}

}  // namespace
}  // namespace window_test
