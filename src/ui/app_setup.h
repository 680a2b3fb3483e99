#pragma once
// Process-wide set-up of the desktop program's Qt side.

class QCoreApplication;
class QIcon;

namespace quorvel::ui {

// Loads Qt's own Chinese texts, so standard buttons read 是/否/确定 and the folder
// picker speaks Chinese: from the system's Qt translations, or on Windows from
// the "translations" folder beside the program. Returns whether they loaded; the
// program works in either case.
bool install_qt_translations(QCoreApplication& app);

// The program's icon in every size it is drawn in.
QIcon app_icon();

}  // namespace quorvel::ui
