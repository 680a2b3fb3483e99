#pragma once
// The overall download speed of the last minutes as a small graph beside the
// status bar's text, drawn with Qt's own painter: one sample a second, the
// newest at the right edge, scaled to the highest speed shown. Interface
// thread only.

#include <QWidget>
#include <deque>

namespace quorvel::ui {

class SpeedGraph : public QWidget {
 public:
  // Five minutes of samples.
  static constexpr std::size_t SAMPLES = 300;

  explicit SpeedGraph(QWidget* parent = nullptr);

  // The speed of all downloads together over the last second, bytes per second.
  void add_sample(double speed);
  const std::deque<double>& samples() const { return samples_; }
  // The highest sample shown; the graph's top stands for it.
  double peak() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::deque<double> samples_;
};

}  // namespace quorvel::ui
