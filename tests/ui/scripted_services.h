#pragma once
// Desktop services for tests: records every call and answers questions and the
// folder and file pickers from queues; the clipboard's watcher is called when a
// test copies; the secret store is a map in memory that answers
// later, as a real one does. Never shows a window and never runs a command.

#include <QString>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ui/desktop_services.h"

namespace quorvel::ui::test {

class ScriptedServices : public DesktopServices {
 public:
  struct Call {
    QString kind;  // information, warning, question, pick_folder, pick_open_file, pick_save_file,
                   // clipboard, open_folder, open_file,
                   // show_in_folder, run_detached, notify
    QWidget* owner = nullptr;
    QString title;
    QString text;  // for run_detached: the program and its arguments joined by spaces
  };

  std::vector<Call> calls;
  std::deque<bool> answers;    // question(): answered "no" when empty
  std::deque<QString> folders;  // pick_folder(): cancelled when empty
  std::deque<QString> open_files;  // pick_open_file(): cancelled when empty
  // pick_save_file(): the file and the filter it was chosen under; cancelled when empty.
  std::deque<std::pair<QString, QString>> save_files;
  // The window's watch on the clipboard, while it has one.
  std::function<void(const QString&)> clipboard_watcher;
  // Another program puts `text` on the clipboard.
  void copy_elsewhere(const QString& text) {
    if (clipboard_watcher) clipboard_watcher(text);
  }
  bool command_starts = true;   // run_detached()'s answer
  // The secret store's entries by name; its calls are counted apart from the
  // boxes and commands above.
  std::map<QString, QString> secrets;
  bool secret_store_running = true;  // false: every secret call answers no_store
  // Set: every read (write) answers this instead, as a Secret Service library
  // without a session bus answers "failed" to everything.
  std::optional<SecretAnswer::State> read_answer;
  std::optional<SecretAnswer::State> write_answer;
  int secret_reads = 0;
  int secret_writes = 0;
  // Set: reads wait for release_secret_reads(), as a store that asks the user
  // to unlock it first does.
  bool hold_secret_reads = false;
  std::vector<std::function<void()>> held_reads;
  void release_secret_reads() {
    hold_secret_reads = false;
    for (auto& answer : std::exchange(held_reads, {})) answer();
  }

  void information(QWidget* owner, const QString& title, const QString& text) override {
    calls.push_back({"information", owner, title, text});
  }
  void warning(QWidget* owner, const QString& title, const QString& text) override {
    calls.push_back({"warning", owner, title, text});
  }
  bool question(QWidget* owner, const QString& title, const QString& text) override {
    calls.push_back({"question", owner, title, text});
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  QString pick_folder(QWidget* owner, const QString& title, const QString& start_dir) override {
    calls.push_back({"pick_folder", owner, title, start_dir});
    if (folders.empty()) return {};
    QString folder = folders.front();
    folders.pop_front();
    return folder;
  }
  QString pick_open_file(QWidget* owner, const QString& title, const QString& start_dir, const QString&) override {
    calls.push_back({"pick_open_file", owner, title, start_dir});
    if (open_files.empty()) return {};
    QString file = open_files.front();
    open_files.pop_front();
    return file;
  }
  QString pick_save_file(QWidget* owner, const QString& title, const QString& start_path, const QString&,
                         QString& chosen_filter) override {
    calls.push_back({"pick_save_file", owner, title, start_path});
    if (save_files.empty()) return {};
    const auto [file, filter] = save_files.front();
    save_files.pop_front();
    chosen_filter = filter;
    return file;
  }
  // As on a desktop, the program's own copy is a change of the clipboard too.
  void set_clipboard(const QString& text) override {
    calls.push_back({"clipboard", nullptr, {}, text});
    copy_elsewhere(text);
  }
  void watch_clipboard(std::function<void(const QString&)> changed) override { clipboard_watcher = std::move(changed); }
  void open_folder(const QString& path) override { calls.push_back({"open_folder", nullptr, {}, path}); }
  void open_file(const QString& path) override { calls.push_back({"open_file", nullptr, {}, path}); }
  void show_in_folder(const QString& path) override { calls.push_back({"show_in_folder", nullptr, {}, path}); }
  bool run_detached(const QString& program, const QStringList& arguments) override {
    calls.push_back({"run_detached", nullptr, {}, (QStringList{program} + arguments).join(' ')});
    return command_starts;
  }
  void notify(QSystemTrayIcon*, const QString& title, const QString& text) override {
    calls.push_back({"notify", nullptr, title, text});
  }

  void read_secret(const QString& name, std::function<void(const SecretAnswer&)> done) override {
    ++secret_reads;
    SecretAnswer answer{SecretAnswer::State::no_store, {}};
    if (secret_store_running) {
      const auto it = secrets.find(name);
      answer = it == secrets.end() ? SecretAnswer{SecretAnswer::State::missing, {}}
                                   : SecretAnswer{SecretAnswer::State::done, it->second};
    }
    if (read_answer) answer = {*read_answer, {}};
    if (hold_secret_reads) {
      held_reads.push_back([done = std::move(done), answer] { done(answer); });
      return;
    }
    QTimer::singleShot(0, [done = std::move(done), answer] { done(answer); });
  }
  void write_secret(const QString& name, const QString& value,
                    std::function<void(const SecretAnswer&)> done) override {
    ++secret_writes;
    SecretAnswer answer{SecretAnswer::State::no_store, {}};
    if (write_answer) {
      answer.state = *write_answer;
    } else if (secret_store_running) {
      if (value.isEmpty()) {
        secrets.erase(name);
      } else {
        secrets[name] = value;
      }
      answer.state = SecretAnswer::State::done;
    }
    QTimer::singleShot(0, [done = std::move(done), answer] { done(answer); });
  }

  int count(const QString& kind) const {
    int n = 0;
    for (const auto& c : calls) n += c.kind == kind;
    return n;
  }
  const Call* last(const QString& kind) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->kind == kind) return &*it;
    }
    return nullptr;
  }
};

}  // namespace quorvel::ui::test
