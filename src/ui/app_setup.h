#pragma once
// Process-wide set-up of the desktop program's Qt side.

#include <QStringList>

class QCoreApplication;
class QIcon;

namespace quorvel::ui {

// Loads Qt's own Chinese texts, so standard buttons read 是/否/确定 and the folder
// picker speaks Chinese: from the system's Qt translations, or on Windows from
// the "translations" folder beside the program. Returns whether they loaded; the
// program works in either case.
bool install_qt_translations(QCoreApplication& app);

// The family the interface is drawn in on Windows: Microsoft YaHei UI (made for
// Chinese interface text) when installed, else Microsoft YaHei, else the
// system's own message font (empty: keep it), which Windows' font linking
// completes with whatever Chinese font it has.
QString chinese_ui_family(const QStringList& installed_families);
// Applies it to the application on Windows, at the system font's size; elsewhere
// the desktop's own font (fontconfig picks the Chinese face) is kept.
void apply_ui_font();

// The program's icon in every size it is drawn in.
QIcon app_icon();

}  // namespace quorvel::ui
