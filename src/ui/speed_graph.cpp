/*
 * Keeps the last 300 speed samples in a queue and paints them as a filled curve. Each new sample
 * trims the queue, rewrites the tool tip and asks for a repaint. Painting takes the scale from the
 * queue each time, so when a spike drops out the rest of the curve grows taller.
 */
#include "ui/speed_graph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "engine/format.h"

namespace quorvel::ui {

SpeedGraph::SpeedGraph(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  setToolTip(QStringLiteral("最近 5 分钟的总速度"));
}

QSize SpeedGraph::sizeHint() const { return {fontMetrics().horizontalAdvance(QString(24, QLatin1Char('0'))), fontMetrics().height() + 6}; }

double SpeedGraph::peak() const {
  return samples_.empty() ? 0.0 : *std::max_element(samples_.begin(), samples_.end());
}

// Negative input, and NaN too, is stored as 0, which keeps the curve inside the frame.
void SpeedGraph::add_sample(double speed) {
  samples_.push_back(std::max(0.0, speed));
  while (samples_.size() > SAMPLES) samples_.pop_front();
  setToolTip(QStringLiteral("最近 5 分钟的总速度\n当前: %1 | 最高: %2")
                 .arg(QString::fromStdString(format_speed(samples_.back())),
                      QString::fromStdString(format_speed(peak()))));
  update();
}

void SpeedGraph::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.fillRect(rect(), palette().color(QPalette::Base));
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(frame);
  const double top = peak();
  // The peak is the divisor below and a line needs two points, so shorter or all-zero histories
  // show the bare frame.
  if (samples_.size() < 2 || top <= 0) return;

  // The newest sample at the right edge, one step per second to the left.
  const QRectF area = frame.adjusted(1, 2, -1, -1);
  const double step = area.width() / static_cast<double>(SAMPLES - 1);
  // 300 samples span the whole width; 2 samples take only the last step at the right.
  const double first_x = area.right() - step * static_cast<double>(samples_.size() - 1);
  QPainterPath line;
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    // Widget y grows downwards: the peak lands on the area's top, 0 on its bottom.
    const QPointF point(first_x + step * static_cast<double>(i), area.bottom() - area.height() * samples_[i] / top);
    if (i == 0) {
      line.moveTo(point);
    } else {
      line.lineTo(point);
    }
  }
  QPainterPath fill = line;
  fill.lineTo(area.right(), area.bottom());
  fill.lineTo(first_x, area.bottom());
  fill.closeSubpath();
  painter.setRenderHint(QPainter::Antialiasing);
  QColor colour = palette().color(QPalette::Highlight);
  QColor shade = colour;
  shade.setAlpha(70);
  painter.fillPath(fill, shade);
  painter.setPen(QPen(colour, 1.2));
  painter.drawPath(line);
}

}  // namespace quorvel::ui
