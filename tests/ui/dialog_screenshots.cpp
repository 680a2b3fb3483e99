// Saves a picture of each dialog as it opens over a 900x550 main window, for
// the documentation. Run under the offscreen platform or a virtual X server:
//   QT_QPA_PLATFORM=offscreen dialog_screenshots <folder>   (default: docs)

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "settings/app_settings.h"
#include "ui/add_task_dialog.h"
#include "ui/batch_add_task_dialog.h"
#include "ui/repo_dialog.h"
#include "ui/settings_dialog.h"
#include "scripted_services.h"

using namespace quorvel;
using namespace quorvel::ui;

namespace {

// `fill` runs once the dialog is open, so the sample text is typed into the
// focused field as a user would, not selected as a whole on focus.
bool save(QDialog& dlg, const QString& path, const std::function<void()>& fill = {}) {
  dlg.show();
  if (!QTest::qWaitForWindowExposed(&dlg)) return false;
  if (fill) fill();
  QApplication::processEvents();
  const bool ok = dlg.grab().save(path, "PNG");
  std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
  dlg.hide();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
  QDir().mkpath(out);

  QWidget main_window;
  main_window.setWindowTitle(QStringLiteral("Quorvel"));
  main_window.setGeometry(100, 100, 900, 550);
  main_window.show();
  if (!QTest::qWaitForWindowExposed(&main_window)) return 1;

  test::ScriptedServices services;  // nothing here asks the desktop for anything
  const QString folder = QStringLiteral("/data/models");
  bool ok = true;

  AddTaskDialog add(&main_window, folder, services);
  ok &= save(add, out + QStringLiteral("/screenshot-add.png"), [&] {
    add.link_edit->setText(QStringLiteral("https://huggingface.co/org/model/blob/main/model-00001-of-00004.safetensors"));
  });

  BatchAddTaskDialog batch(&main_window, folder, services);
  ok &= save(batch, out + QStringLiteral("/screenshot-batch.png"), [&] {
    batch.text_edit->setPlainText(QStringLiteral(
        "https://huggingface.co/org/model/resolve/main/model-00001-of-00004.safetensors\n"
        "https://huggingface.co/org/model/resolve/main/model-00002-of-00004.safetensors\n"
        "https://huggingface.co/org/model/resolve/main/model-00003-of-00004.safetensors\n"
        "https://huggingface.co/org/model/resolve/main/model-00004-of-00004.safetensors\n"
        "https://huggingface.co/org/model/resolve/main/config.json"));
  });

  // A record that is never saved: the file name only has to be somewhere harmless.
  AppSettings settings(std::filesystem::temp_directory_path() / "quorvel-screenshot-settings.json");
  settings.default_save_dir = folder.toStdString();
  SettingsDialog settings_dialog(&main_window, settings, services);
  ok &= save(settings_dialog, out + QStringLiteral("/screenshot-settings.png"));

  // A listing as the hub gives it, shown without asking any hub.
  // A folder that exists, so the free space shows.
  QTemporaryDir repo_folder;
  QDir().mkpath(repo_folder.filePath(QStringLiteral("models")));
  RepoDialog repo(&main_window, repo_folder.filePath(QStringLiteral("models")), services, nullptr,
                  "https://hf-mirror.com/", "");
  ok &= save(repo, out + QStringLiteral("/screenshot-repo.png"), [&] {
    repo.repo_edit->setText(QStringLiteral("https://huggingface.co/org/model-7b"));
    repo.exclude_edit->setText(QStringLiteral("*.bin original/"));
    hub::Listing listing;
    listing.commit = "3f1c2a9d8e7b6c5a4f3e2d1c0b9a8f7e6d5c4b3a";
    const std::int64_t gb = 1000LL * 1000 * 1000;
    listing.files = {
        {".gitattributes", 1519, "", ""},
        {"README.md", 24871, "", ""},
        {"config.json", 654, "", ""},
        {"generation_config.json", 184, "", ""},
        {"model-00001-of-00004.safetensors", 4976698672, "", ""},
        {"model-00002-of-00004.safetensors", 4999802720, "", ""},
        {"model-00003-of-00004.safetensors", 4915916176, "", ""},
        {"model-00004-of-00004.safetensors", 1168138808, "", ""},
        {"model.safetensors.index.json", 23950, "", ""},
        {"original/consolidated.00.pth", 16 * gb, "", ""},
        {"pytorch_model.bin", 15 * gb, "", ""},
        {"special_tokens_map.json", 73, "", ""},
        {"tokenizer.json", 9085657, "", ""},
        {"tokenizer_config.json", 50977, "", ""},
    };
    hub::RepoRef ref;
    ref.id = "org/model-7b";
    repo._on_listed(ref, listing);
  });

  return ok ? 0 : 1;
}
