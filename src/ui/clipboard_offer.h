#pragma once
// 监视剪贴板: a hub or mirror link copied in any program is offered in a thin
// bar above the list (添加 opens 批量添加 with it, 忽略 puts the bar away), each
// link once a run. Nothing is added without the user's word, and nothing takes
// the focus.

#include <QFrame>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

class QLabel;
class QPushButton;

namespace quorvel {
class AppSettings;
}

namespace quorvel::ui {

// The links in `text` that lead to a file or a repository on the hub, the
// mirror, the endpoint or a host the settings' rules name, in order, each once.
QStringList hub_links_in(const QString& text, const AppSettings& settings);

class ClipboardOffer : public QFrame {
 public:
  explicit ClipboardOffer(QWidget* parent);

  // Offers those of `links` never offered before in this run; shows the bar
  // when there is any. Returns how many are new.
  int offer(const QStringList& links);
  // What the bar offers now; empty while it is hidden.
  const QStringList& pending() const { return pending_; }

  // 添加: called with the links offered, the bar already hidden.
  std::function<void(const QStringList&)> on_add;

  QLabel* text_label;
  QPushButton* add_button;
  QPushButton* ignore_button;

 private:
  void dismiss();

  QStringList pending_;
  QSet<QString> offered_;
};

}  // namespace quorvel::ui
