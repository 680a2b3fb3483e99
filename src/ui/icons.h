#pragma once
// Icons of the toolbar buttons and menu entries: the desktop theme's icon of a
// freedesktop name where the theme has one, else our own drawing of it
// (icons/<name>.svg, built into the program), drawn at the size and pixel ratio
// asked for, so it stays sharp at any scaling. Interface thread only.

#include <QIcon>

namespace quorvel::ui {

QIcon action_icon(const char* name);

// Our own drawing alone, whatever the theme has (tests, pictures).
QIcon bundled_icon(const char* name);

}  // namespace quorvel::ui
