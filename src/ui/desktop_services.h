#pragma once
// Everything the window asks of the desktop outside its own widgets: message
// boxes, questions, the folder and file pickers, the clipboard and its changes, opening a folder or a
// file and showing a file in its folder, the power-off command, notifications from the tray icon, and the system's secret
// store (the hub's access token). The program uses Qt's real services (QtDesktopServices);
// tests install a scripted one, so no test ever opens a modal box or powers the
// machine off.

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QSystemTrayIcon;
class QWidget;

namespace quorvel::ui {

// What the secret store answered.
struct SecretAnswer {
  enum class State {
    done,      // read: found, in `value`; write: stored (or removed)
    missing,   // read: nothing stored under that name
    no_store,  // no secret store is running on this desktop
    failed,    // the store refused or failed
  };
  State state = State::failed;
  QString value;
};

// Where the hub's access token is kept, as the secret store last answered. A
// store that cannot be reached (no session bus, a locked wallet the user does
// not open) answers "failed" rather than "no store": the token then lasts only
// for this run just the same.
enum class TokenPlace {
  unknown,       // the store has not answered yet
  secret_store,  // the store answered a read or took a write
  no_store,      // no secret store runs on this desktop
  store_failed,  // the store refused or failed
};

inline TokenPlace token_place_of(SecretAnswer::State state) {
  switch (state) {
    case SecretAnswer::State::done:
    case SecretAnswer::State::missing: return TokenPlace::secret_store;
    case SecretAnswer::State::no_store: return TokenPlace::no_store;
    case SecretAnswer::State::failed: break;
  }
  return TokenPlace::store_failed;
}

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  virtual void information(QWidget* owner, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* owner, const QString& title, const QString& text) = 0;
  // True when the user answers yes.
  virtual bool question(QWidget* owner, const QString& title, const QString& text) = 0;
  // The chosen folder, or an empty text when the user cancels.
  virtual QString pick_folder(QWidget* owner, const QString& title, const QString& start_dir) = 0;
  // The file chosen to read, or an empty text when the user cancels. `filters`
  // as Qt's file dialogs take them ("链接列表 (*.txt);;所有文件 (*)").
  virtual QString pick_open_file(QWidget* owner, const QString& title, const QString& start_dir,
                                 const QString& filters) = 0;
  // The file chosen to write (the user has agreed to replace one that exists)
  // and, in `chosen_filter`, the filter it was chosen under; empty when the
  // user cancels. `start_path` names the folder and the name offered.
  virtual QString pick_save_file(QWidget* owner, const QString& title, const QString& start_path,
                                 const QString& filters, QString& chosen_filter) = 0;
  virtual void set_clipboard(const QString& text) = 0;
  // From now on `changed` runs with the clipboard's text whenever it changes,
  // whichever program changed it; an empty function stops the watch.
  virtual void watch_clipboard(std::function<void(const QString& text)> changed) = 0;
  virtual void open_folder(const QString& path) = 0;
  // Opens a file with the program the desktop gives its type.
  virtual void open_file(const QString& path) = 0;
  // Opens the folder that holds the file in the file browser, with the file
  // selected where the browser can be asked to (Windows' Explorer).
  virtual void show_in_folder(const QString& path) = 0;
  // Starts the command without waiting for it; false when it could not be started.
  virtual bool run_detached(const QString& program, const QStringList& arguments) = 0;
  // A passing message from the tray icon; nothing happens where there is no tray.
  virtual void notify(QSystemTrayIcon* tray, const QString& title, const QString& text) = 0;
  // The system's secret store, by name. Both return at once; `done` runs later
  // on the interface thread. Writing an empty value removes the entry.
  virtual void read_secret(const QString& name, std::function<void(const SecretAnswer&)> done) = 0;
  virtual void write_secret(const QString& name, const QString& value,
                            std::function<void(const SecretAnswer&)> done) = 0;
};

class QtDesktopServices : public DesktopServices {
 public:
  void information(QWidget* owner, const QString& title, const QString& text) override;
  void warning(QWidget* owner, const QString& title, const QString& text) override;
  bool question(QWidget* owner, const QString& title, const QString& text) override;
  QString pick_folder(QWidget* owner, const QString& title, const QString& start_dir) override;
  QString pick_open_file(QWidget* owner, const QString& title, const QString& start_dir,
                         const QString& filters) override;
  QString pick_save_file(QWidget* owner, const QString& title, const QString& start_path, const QString& filters,
                         QString& chosen_filter) override;
  void set_clipboard(const QString& text) override;
  void watch_clipboard(std::function<void(const QString& text)> changed) override;
  void open_folder(const QString& path) override;
  void open_file(const QString& path) override;
  void show_in_folder(const QString& path) override;
  bool run_detached(const QString& program, const QStringList& arguments) override;
  void notify(QSystemTrayIcon* tray, const QString& title, const QString& text) override;
  // Through QtKeychain: the Windows credential store, the Secret Service or
  // KWallet on Linux, the keychain on macOS.
  void read_secret(const QString& name, std::function<void(const SecretAnswer&)> done) override;
  void write_secret(const QString& name, const QString& value,
                    std::function<void(const SecretAnswer&)> done) override;

 private:
  QMetaObject::Connection clipboard_watch_;
};

}  // namespace quorvel::ui
