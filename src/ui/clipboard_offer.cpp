/*
 * Finds the hub links in copied text and offers them in a thin bar. Text first passes through
 * hub_links_in, which keeps the links whose origin and path fit; offer then takes a list of links
 * and shows those that are new. Two members carry the state: pending_ holds what the bar shows
 * now, offered_ what it has ever shown. Hiding the bar empties pending_ alone, so a link once
 * ignored or added does not come back. Nothing here reads the clipboard; text and links are handed
 * in.
 */
#include "ui/clipboard_offer.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <set>
#include <string>

#include "base/text.h"
#include "base/url.h"
#include "hub/hub_client.h"
#include "settings/app_settings.h"
#include "ui/dialog_layout.h"
#include "ui/drop_links.h"

namespace quorvel::ui {

QStringList hub_links_in(const QString& text, const AppSettings& settings) {
  const QStringList candidates = links_in_text(text);
  if (candidates.isEmpty()) return {};
  const std::string endpoint = hub::endpoint_for(settings);
  std::set<std::string> origins;
  const auto known = [&origins](const std::string& link) {
    // A text without an origin, such as a rule that is no full address, is left out. The set
    // therefore never holds an empty origin, and a candidate whose own origin is empty cannot
    // match below.
    if (std::string origin = origin_of(trim(link, ASCII_SPACE)); !origin.empty()) origins.insert(std::move(origin));
  };
  known(AppSettings::DEFAULT_HUB);
  known(AppSettings::DEFAULT_MIRROR);
  known(endpoint);
  for (const UrlReplacement& rule : settings.url_replacements) {
    // Both sides of a rule count: a copied link may name the host before or after the replacement.
    known(rule.from);
    known(rule.to);
  }
  QStringList found;
  for (const QString& link : candidates) {
    const std::string utf8 = link.toStdString();
    if (origins.count(origin_of(utf8)) == 0) continue;
    // A file ("/resolve/", or the page of one, "/blob/"), or a repository's page.
    const QString path = QUrl(link).path();
    // Only the path is searched, so "/resolve/" inside a query does not make a link a file.
    const bool file = path.contains(QLatin1String("/resolve/")) || path.contains(QLatin1String("/blob/"));
    if ((file || hub::parse_repo_ref(utf8, endpoint)) && !found.contains(link)) found << link;
  }
  return found;
}

ClipboardOffer::ClipboardOffer(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::StyledPanel | QFrame::Plain);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 3, 8, 3);
  row->setSpacing(8);
  text_label = new QLabel(this);
  text_label->setTextFormat(Qt::PlainText);
  text_label->setMinimumWidth(0);
  // With the width ignored, a long text cannot widen the window; the label takes what the buttons
  // leave.
  text_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  add_button = new QPushButton(QStringLiteral("添加"), this);
  ignore_button = new QPushButton(QStringLiteral("忽略"), this);
  for (QPushButton* b : {add_button, ignore_button}) {
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    set_button_chars(b, 8);
  }
  row->addWidget(text_label, 1);
  row->addWidget(add_button);
  row->addWidget(ignore_button);
  hide();
  connect(ignore_button, &QPushButton::clicked, this, [this] { dismiss(); });
  connect(add_button, &QPushButton::clicked, this, [this] {
    // Copied first, because dismiss() empties pending_.
    const QStringList links = pending_;
    dismiss();
    if (on_add && !links.isEmpty()) on_add(links);
  });
}

int ClipboardOffer::offer(const QStringList& links) {
  int fresh = 0;
  for (const QString& link : links) {
    if (offered_.contains(link)) continue;
    offered_.insert(link);
    pending_ << link;
    ++fresh;
  }
  // Nothing new leaves the bar as it is, hidden or shown. With A offered before, {A, B} adds B
  // alone and returns 1.
  if (fresh == 0) return 0;
  const QString first = pending_.front();
  const QString shown = fontMetrics().elidedText(first, Qt::ElideMiddle, 420);
  text_label->setText(pending_.size() == 1
                          ? QStringLiteral("剪贴板中有下载链接：%1").arg(shown)
                          : QStringLiteral("剪贴板中有 %1 个下载链接：%2 等").arg(pending_.size()).arg(shown));
  text_label->setToolTip(pending_.join(QLatin1Char('\n')));
  show();
  return fresh;
}

void ClipboardOffer::dismiss() {
  // offered_ stays as it is; clearing it too would bring back links the user has put away.
  pending_.clear();
  hide();
}

}  // namespace quorvel::ui
