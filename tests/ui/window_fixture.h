#pragma once
// A main window on temporary settings and task files, with a scripted HTTP
// transport, for the window's tests and the refresh benchmark.

#include <QApplication>
#include <QHeaderView>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../support/engine_access.h"
#include "../support/test_files.h"
#include "qt_test_waits.h"
#include "net/http_transport.h"
#include "ui/main_window.h"
#include "ui/task_list_model.h"
#include "scripted_services.h"

namespace quorvel::ui::test {

using quorvel::test::EngineAccess;
using quorvel::test::read_all;

// Runs `act` on the dialog of type D once it is open and modal; the handler that
// opened it is blocked in exec() meanwhile.
template <typename D>
void when_open(const std::function<void(D&)>& act) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
    if (auto* dialog = dynamic_cast<D*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(*dialog);
    }
  });
  timer->start();
}

// Answers every GET with `body_size` bytes (or the body set for its link). While
// `hold` is set a response sends its head and then waits, so the task stays
// downloading until released, paused or cancelled.
class ScriptedTransport : public net::HttpTransport {
 public:
  std::atomic<bool> hold{false};
  std::size_t body_size = 64 * 1024;
  std::map<std::string, std::string> bodies;  // by link; set before tasks start
  std::map<std::string, int> statuses;        // by link: answered with this status and no body

  net::TransferResult get(const net::HttpRequest& request, net::HttpReceiver& receiver) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.url);
      authorizations_[request.url].clear();
      for (const auto& [name, value] : request.headers) {
        if (name == "Authorization") authorizations_[request.url] = value;
      }
    }
    if (const auto status = statuses.find(request.url); status != statuses.end()) {
      net::HttpResponseHead head;
      head.status = status->second;
      (void)receiver.on_head(head);
      return {};
    }
    const auto it = bodies.find(request.url);
    const std::string body = it != bodies.end() ? it->second : std::string(body_size, 'q');
    std::size_t offset = 0;
    net::HttpResponseHead head;
    if (request.range) {
      offset = std::stoull(request.range->substr(6));
      head.status = 206;
      head.headers.fields = {{"Content-Length", std::to_string(body.size() - offset)},
                             {"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                   std::to_string(body.size() - 1) + "/" + std::to_string(body.size())}};
    } else {
      head.status = 200;
      head.headers.fields = {{"Content-Length", std::to_string(body.size())}};
    }
    if (!receiver.on_head(head)) return {net::TransferResult::Kind::aborted, {}};
    while (hold) {
      if (!receiver.keep_going()) return {net::TransferResult::Kind::aborted, {}};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::size_t pos = offset; pos < body.size(); pos += 8192) {
      if (!receiver.on_body(body.data() + pos, std::min<std::size_t>(8192, body.size() - pos))) {
        return {net::TransferResult::Kind::aborted, {}};
      }
    }
    return {};
  }

  int requests_for(const std::string& url) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& u : requests_) n += u == url;
    return n;
  }
  // The "Authorization" header the last request for `url` carried; empty: none.
  std::string authorization_for(const std::string& url) const {
    std::lock_guard lock(mutex_);
    const auto it = authorizations_.find(url);
    return it == authorizations_.end() ? std::string() : it->second;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::map<std::string, std::string> authorizations_;
};

// Holds every request until open() is called, then answers it 404, so that
// many tasks fail together; `held` instead stays downloading until cancelled.
class GatedFailures : public net::HttpTransport {
 public:
  std::atomic<int> waiting{0};
  std::string held;  // set before tasks start

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  net::TransferResult get(const net::HttpRequest& request, net::HttpReceiver& receiver) override {
    net::HttpResponseHead head;
    if (request.url == held) {
      head.status = 200;
      head.headers.fields = {{"Content-Length", "1000"}};
      if (!receiver.on_head(head)) return {net::TransferResult::Kind::aborted, {}};
      while (receiver.keep_going()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return {net::TransferResult::Kind::aborted, {}};
    }
    ++waiting;
    {
      // Seldom awake, so a thousand waiting requests leave the machine alone;
      // a test that ends without opening the gate still lets them go.
      std::unique_lock lock(mutex_);
      while (!open_) {
        opened_.wait_for(lock, std::chrono::milliseconds(100));
        if (!open_ && !receiver.keep_going()) return {net::TransferResult::Kind::aborted, {}};
      }
    }
    head.status = 404;
    (void)receiver.on_head(head);
    return {};
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct SavedTaskRow {
  SavedTaskRow(std::int64_t id_, std::string status_ = "等待中", std::int64_t total_size_ = 0, std::string error_msg_ = {})
      : id(id_), status(std::move(status_)), total_size(total_size_), error_msg(std::move(error_msg_)) {}
  std::int64_t id;
  std::string status;
  std::int64_t total_size;
  std::string error_msg;
};

struct WindowFixture {
  QTemporaryDir dir;
  ScriptedServices services;
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::unique_ptr<MainWindow> window;
  bool quit_called = false;

  std::filesystem::path path(const char* name) const { return std::filesystem::path(dir.path().toStdString()) / name; }
  std::string downloads() const { return (std::filesystem::path(dir.path().toStdString()) / "downloads").string(); }
  std::string url(std::int64_t id) const { return "http://127.0.0.1:9/file" + std::to_string(id) + ".bin"; }

  void write_settings(int max_concurrent, std::int64_t speed_limit = 0) {
    nlohmann::json doc = {{"default_save_dir", downloads()},
                          {"url_replacements", nlohmann::json::array()},
                          {"speed_limit", speed_limit},
                          {"max_concurrent_tasks", max_concurrent}};
    std::ofstream(path("settings.json")) << doc.dump(2);
  }

  void write_tasks(const std::vector<SavedTaskRow>& rows) {
    nlohmann::json list = nlohmann::json::array();
    std::int64_t next = 1;
    for (const auto& r : rows) {
      list.push_back({{"task_id", r.id},
                      {"url", url(r.id)},
                      {"save_dir", downloads()},
                      {"status", r.status},
                      {"progress", 0.0},
                      {"total_size", r.total_size},
                      {"downloaded_size", 0},
                      {"error_msg", r.error_msg}});
      next = std::max(next, r.id + 1);
    }
    std::ofstream(path("tasks.json")) << nlohmann::json{{"next_id", next}, {"tasks", list}}.dump(2);
  }

  MainWindow& open() {
    window = std::make_unique<MainWindow>(services, path("settings.json"), path("tasks.json"), transport);
    window->quit = [this] { quit_called = true; };
    window->show();
    (void)QTest::qWaitForWindowExposed(window.get());
    return *window;
  }

  // Puts waiting tasks straight into the open window's table. Writing the task
  // file and loading it again would race the engine's own periodic save.
  void put_waiting(const std::vector<std::int64_t>& ids) {
    std::lock_guard lock(EngineAccess::lock(*window->manager));
    for (const auto id : ids) {
      EngineAccess::tasks(*window->manager).put(std::make_shared<DownloadTask>(id, url(id), downloads()));
      EngineAccess::next_id(*window->manager) = std::max(EngineAccess::next_id(*window->manager), id + 1);
    }
  }

  // Forces statuses of tasks that have no worker, for checks that only read them.
  void force_status(std::int64_t id, TaskStatus status) {
    std::lock_guard lock(EngineAccess::lock(*window->manager));
    EngineAccess::tasks(*window->manager).set_status(*EngineAccess::tasks(*window->manager).find(id), status);
  }

  // The list as shown, top to bottom.
  QString cell(int view_row, int column) const {
    return window->tree->model()->index(view_row, column).data().toString();
  }
  QStringList column_texts(int column) const {
    QStringList texts;
    for (int r = 0; r < window->tree->model()->rowCount(); ++r) texts << cell(r, column);
    return texts;
  }
  int view_row_of(std::int64_t id) const {
    const auto row = window->model->row_of(id);
    return row ? window->proxy->mapFromSource(window->model->index(*row, 0)).row() : -1;
  }
  QString status_of(std::int64_t id) const {
    const int row = view_row_of(id);
    return row < 0 ? QString() : cell(row, TaskListModel::col_status);
  }
  void select(std::initializer_list<std::int64_t> ids) {
    auto* selection = window->tree->selectionModel();
    selection->clearSelection();
    for (const auto id : ids) {
      selection->select(window->tree->model()->index(view_row_of(id), 0),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
  QPoint row_point(std::int64_t id) const {
    return window->tree->visualRect(window->tree->model()->index(view_row_of(id), 1)).center();
  }
};

}  // namespace quorvel::ui::test
