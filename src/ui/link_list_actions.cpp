// Lists of links in and out of the window (导入链接, 导出链接), the adding that
// they share with 批量添加, and the watch on the clipboard (监视剪贴板).

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/text.h"
#include "engine/link_lists.h"
#include "net/http_transport.h"
#include "platform/platform.h"
#include "ui/clipboard_offer.h"
#include "ui/icons.h"
#include "ui/main_window.h"

namespace quorvel::ui {

namespace {

// Passes the length along, so a zero byte inside the text does not cut it short.
QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A list larger than this is no list of links.
constexpr std::streamsize MAX_LIST_FILE = std::streamsize{64} << 20;
// Refused entries named one by one; the rest would only make the box taller than the screen.
constexpr int REFUSALS_SHOWN = 5;

const QString PLAIN_FILTER = QStringLiteral("文本文件，每行一个链接 (*.txt)");
// Export compares the filter the dialog hands back with this exact text, so both uses must stay
// the same constant.
const QString ARIA2_FILTER = QStringLiteral("aria2 输入文件 (*.aria2 *.aria2.txt)");

QString problem_words(lists::EntryProblem problem) {
  switch (problem) {
    case lists::EntryProblem::none: break;
    case lists::EntryProblem::out_control_character: return QStringLiteral("文件名 (out=) 含有控制字符");
    case lists::EntryProblem::out_leaves_folder: return QStringLiteral("文件名 (out=) 指向保存目录之外");
    case lists::EntryProblem::out_not_a_name: return QStringLiteral("文件名 (out=) 不是有效的文件名");
  }
  return {};
}

enum class ListRead { read, unreadable, too_large };

// Fills `text` only when the size check passes. Binary mode keeps the bytes as they are, line ends
// included, so the measured size is the size read.
ListRead read_list_file(const QString& name, std::string& text) {
  std::ifstream file(platform::path_from_utf8(name.toStdString()), std::ios::binary);
  if (!file) return ListRead::unreadable;
  // Measured before reading: a large file chosen or dropped by mistake is not read at all.
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // tellg gives -1 when the seek failed, as it can on something that is not a regular file.
  if (size < 0) return ListRead::unreadable;
  // A file of exactly 64 MB (67108864 bytes) is still read; one byte more is too large.
  if (size > MAX_LIST_FILE) return ListRead::too_large;
  file.seekg(0, std::ios::beg);
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return file.bad() ? ListRead::unreadable : ListRead::read;
}

}  // namespace

void MainWindow::_build_lists_button(QBoxLayout* toolbar) {
  // An icon alone, as the details button beside it: the toolbar has no room
  // for another text at the window's smallest width.
  lists_button = new QPushButton(action_icon("document-import"), QString(), this);
  lists_button->setToolTip(QStringLiteral("导入或导出链接列表 (每行一个链接的文本文件，或 aria2 输入文件)"));
  lists_button->setAccessibleName(QStringLiteral("导入/导出链接"));
  lists_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  lists_menu = new QMenu(lists_button);
  lists_menu->addAction(action_icon("document-import"), QStringLiteral("导入链接..."), this,
                        &MainWindow::_on_import_links);
  lists_menu->addAction(action_icon("document-export"), QStringLiteral("导出链接..."), this,
                        &MainWindow::_on_export_links);
  lists_button->setMenu(lists_menu);
  toolbar->addWidget(lists_button);
  toolbar->addSpacing(8);
}

void MainWindow::_build_clipboard_offer(QBoxLayout* outer) {
  clipboard_offer = new ClipboardOffer(this);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(10, 5, 10, 0);
  row->addWidget(clipboard_offer);
  outer->addLayout(row);
  clipboard_offer->on_add = [this](const QStringList& links) { _on_batch_add_task(links); };
  // Comes last, since a clipboard change reported by the watch uses clipboard_offer.
  _apply_clipboard_watch();
}

// Adds the links one by one and counts each outcome, so one refusal does not stop the rest. `more`
// is put after the counts in the single message at the end. With 3 added and 1 duplicate the
// message says 3 added, 1 skipped, and the parts with a zero count are left out.
void MainWindow::_add_links(const std::vector<LinkToAdd>& links, const QString& more) {
  int added = 0;
  int skipped = 0;
  int same_output = 0;
  int invalid = 0;
  // Repository pages among the links are offered the repository dialog, after
  // the other links are in.
  std::vector<std::pair<QString, QString>> repositories;
  for (const auto& [link, folder, name] : links) {
    // A repository link never reaches the manager here; it is set aside with its folder, and its
    // file name is not carried along.
    if (_offer_repository(link)) {
      repositories.emplace_back(link, folder);
      continue;
    }
    switch (manager->add_named_task(link.toStdString(), folder.toStdString(), name.toStdString()).refusal) {
      case AddRefusal::none: ++added; break;
      case AddRefusal::duplicate: ++skipped; break;
      case AddRefusal::same_output: ++same_output; break;
      case AddRefusal::invalid_link: ++invalid; break;
    }
  }
  QString text = QStringLiteral("已添加 %1 个下载任务").arg(added);
  if (skipped > 0) text += QStringLiteral("，跳过 %1 个重复任务").arg(skipped);
  if (same_output > 0) text += QStringLiteral("，%1 个链接与已有任务写入同一文件，未添加").arg(same_output);
  if (invalid > 0) text += QStringLiteral("，%1 个链接含有控制字符，未添加").arg(invalid);
  if (!repositories.empty()) text += QStringLiteral("，%1 个仓库链接将在“添加仓库”中打开").arg(repositories.size());
  services.information(this, QStringLiteral("提示"), text + more);
  // Opened after the summary, one after the other, so the message has already told the user how
  // many are coming.
  for (const auto& [link, folder] : repositories) _on_add_repository(link, folder);
}

void MainWindow::_on_import_links() {
  const QString file =
      services.pick_open_file(this, QStringLiteral("导入链接"), qs(settings.default_save_dir),
                              QStringLiteral("链接列表 (*.txt *.aria2 *.aria2c);;所有文件 (*)"));
  if (!file.isEmpty()) _import_link_list(file);
}

// Reads, parses and sorts the whole list first and hands it to _add_links in one go. Until then no
// task exists, so each early return leaves the task list as it was.
void MainWindow::_import_link_list(const QString& file) {
  std::string text;
  switch (read_list_file(file, text)) {
    case ListRead::read: break;
    case ListRead::unreadable:
      services.warning(this, QStringLiteral("提示"), QStringLiteral("无法读取链接列表：\n%1").arg(file));
      return;
    case ListRead::too_large:
      services.warning(this, QStringLiteral("提示"),
                       QStringLiteral("链接列表超过 %1 MB，未导入：\n%2").arg(MAX_LIST_FILE >> 20).arg(file));
      return;
  }
  const std::vector<lists::ListEntry> entries = lists::parse_link_list(text);
  if (entries.empty()) {
    services.information(this, QStringLiteral("提示"), QStringLiteral("文件中没有下载链接：\n%1").arg(file));
    return;
  }
  // Entries without a usable folder of their own go to the default folder, or,
  // where that is no folder, to one the user picks.
  QString fallback;
  // Asks at most once: the folder is looked up when the first entry needs it, and later entries
  // reuse `fallback`. A list whose entries all have usable folders never brings up the picker.
  // False means the user cancelled.
  const auto default_folder = [&]() -> bool {
    if (!fallback.isEmpty()) return true;
    fallback = qs(settings.default_save_dir);
    if (fallback.isEmpty() || !QFileInfo(fallback).isDir()) {
      // The unusable default is still passed as the starting point; a cancelled pick leaves
      // `fallback` empty, which the return below reports.
      fallback = services.pick_folder(this, QStringLiteral("选择保存目录"), fallback);
    }
    return !fallback.isEmpty();
  };
  std::vector<LinkToAdd> links;
  QStringList refusals;
  int refused = 0;
  int not_own_folder = 0;
  for (const lists::ListEntry& entry : entries) {
    if (entry.problem != lists::EntryProblem::none) {
      // The count goes on past the limit while the lines stop: with 7 refused entries, 5 are
      // named, "…" follows, and the summary says 7.
      if (++refused <= REFUSALS_SHOWN) {
        // The link and the reason go into one arg call on purpose. Chained calls would search the
        // inserted link too, and a link holding "%3" would have that part replaced by the reason.
        refusals << QStringLiteral("第 %1 行 %2: %3")
                        .arg(entry.line)
                        .arg(qs(printable_text(entry.url)), problem_words(entry.problem));
      }
      continue;
    }
    bool own = false;
    std::string folder = lists::entry_folder(entry, {}, own);
    if (!own) {
      // Cancelling the picker drops the whole import, entries with folders of their own included,
      // because nothing has been added yet.
      if (!default_folder()) return;
      folder = fallback.toStdString();
      // Only entries that named a folder are counted; one without dir= goes to the fallback
      // without a remark.
      if (!entry.dir.empty()) ++not_own_folder;
    }
    links.push_back({qs(entry.url), qs(folder), qs(entry.out)});
  }
  QString more;
  if (refused > 0) {
    more += QStringLiteral("，%1 个链接的文件名无效，未添加").arg(refused);
  }
  if (not_own_folder > 0) {
    more += QStringLiteral("\n%1 个链接的保存目录 (dir=) 不是可以写入的绝对路径，已保存到 %2").arg(not_own_folder).arg(fallback);
  }
  if (!refusals.isEmpty()) {
    more += QLatin1Char('\n') + refusals.join(QLatin1Char('\n'));
    if (refused > REFUSALS_SHOWN) more += QStringLiteral("\n…");
  }
  _add_links(links, more);
}

void MainWindow::_on_export_links() {
  // Exports the tasks the current view gives, not the whole list; the ids are fixed before the
  // dialog opens, and its title shows their number.
  const std::vector<std::int64_t> ids = _ids_in_view();
  if (ids.empty()) {
    services.information(this, QStringLiteral("提示"), QStringLiteral("列表中没有可以导出的任务"));
    return;
  }
  const QString start = QDir(qs(settings.default_save_dir)).filePath(QStringLiteral("quorvel-links.txt"));
  QString filter;
  QString file = services.pick_save_file(this, QStringLiteral("导出链接 (%1 个任务)").arg(ids.size()), start,
                                         PLAIN_FILTER + QStringLiteral(";;") + ARIA2_FILTER, filter);
  if (file.isEmpty()) return;
  // A name of aria2's type, or aria2's filter chosen, writes aria2's format.
  const bool aria2 =
      lists::format_for_file_name(file.toStdString()) == lists::ListFormat::aria2 || filter == ARIA2_FILTER;
  // Runs after the format is chosen, so the ending agrees with the content: "links" with aria2's
  // filter becomes "links.aria2", otherwise "links.txt". A name that has an ending keeps it.
  if (QFileInfo(file).suffix().isEmpty()) file += aria2 ? QStringLiteral(".aria2") : QStringLiteral(".txt");
  std::vector<lists::ListEntry> entries;
  entries.reserve(ids.size());
  for (const std::int64_t id : ids) {
    // An id that no longer has a task is passed over, so the closing message counts the entries
    // written and not the ids.
    if (const auto task = manager->snapshot(id)) entries.push_back({task->url, task->save_dir, task->filename});
  }
  const std::string text =
      lists::write_link_list(entries, aria2 ? lists::ListFormat::aria2 : lists::ListFormat::plain);
  std::string error;
  if (!platform::replace_file_atomically(platform::path_from_utf8(file.toStdString()), text, error)) {
    services.warning(this, QStringLiteral("提示"), QStringLiteral("无法写入链接列表：\n%1").arg(qs(error)));
    return;
  }
  services.information(this, QStringLiteral("提示"),
                       QStringLiteral("已导出 %1 个链接%2：\n%3")
                           .arg(entries.size())
                           .arg(aria2 ? QStringLiteral(" (aria2 输入文件)") : QString(), file));
}

// Brings the watch in line with the setting, so it has to be called again whenever watch_clipboard
// changes. An empty callback is handed over when the setting is off.
void MainWindow::_apply_clipboard_watch() {
  if (!settings.watch_clipboard) {
    services.watch_clipboard({});
    return;
  }
  // QPointer turns null once the window is destroyed, so a callback that comes after that does
  // nothing instead of using a dead window.
  services.watch_clipboard([self = QPointer<MainWindow>(this)](const QString& text) {
    if (self) self->_on_clipboard_changed(text);
  });
}

void MainWindow::_on_clipboard_changed(const QString& text) {
  // Checked again here, so a change reported after the setting was switched off is ignored.
  if (!settings.watch_clipboard) return;
  const QStringList links = hub_links_in(text, settings);
  if (links.isEmpty()) return;
  // A link already in the list (the list's own 复制下载链接 among them) is no news.
  std::set<std::string> listed;
  for (const TaskSnapshot& task : manager->snapshot()) listed.insert(task.url);
  QStringList fresh;
  for (const QString& link : links) {
    // The link is compared in the form it has after the replacements, but the form that was copied
    // is the one offered.
    if (listed.count(settings.apply_replacements(link.toStdString())) == 0) fresh << link;
  }
  // The offer is made first, whether or not the window is visible; the tray notice follows only
  // when the offer took something and the window is hidden, where the offer itself could not be
  // seen.
  if (clipboard_offer->offer(fresh) > 0 && _window_hidden()) {
    services.notify(tray, QStringLiteral("剪贴板中有下载链接"),
                    QStringLiteral("打开 Quorvel 的窗口即可添加：%1").arg(fresh.front()));
  }
}

}  // namespace quorvel::ui
