// The secret store on Windows: the user's Credential Manager, called directly
// (CredReadW/CredWriteW/CredDeleteW) instead of through QtKeychain, which would be
// one more library to cross-build and ship for three calls. Entries are generic
// credentials named "Quorvel/<name>", readable only by the signed-in user on
// this computer. The calls return at once, so `done` runs on the
// interface thread's next turn, as the other stores answer.

#include <QMetaObject>
#include <QCoreApplication>
#include <windows.h>
#include <wincred.h>

#include "ui/desktop_services.h"

namespace quorvel::ui {

namespace {

std::wstring target_of(const QString& name) { return (QStringLiteral("Quorvel/") + name).toStdWString(); }

SecretAnswer::State state_of_error(DWORD error) {
  switch (error) {
    case ERROR_NOT_FOUND: return SecretAnswer::State::missing;
    case ERROR_NO_SUCH_LOGON_SESSION: return SecretAnswer::State::no_store;
    default: return SecretAnswer::State::failed;
  }
}

void answer_later(std::function<void(const SecretAnswer&)> done, SecretAnswer answer) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [done = std::move(done), answer = std::move(answer)] { done(answer); },
      Qt::QueuedConnection);
}

}  // namespace

void QtDesktopServices::read_secret(const QString& name, std::function<void(const SecretAnswer&)> done) {
  SecretAnswer answer;
  PCREDENTIALW credential = nullptr;
  const std::wstring target = target_of(name);
  if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    // Stored as UTF-8 bytes, so a token is the same text whoever wrote it.
    answer.state = SecretAnswer::State::done;
    answer.value = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                     static_cast<qsizetype>(credential->CredentialBlobSize));
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
  } else {
    answer.state = state_of_error(GetLastError());
  }
  answer_later(std::move(done), std::move(answer));
}

void QtDesktopServices::write_secret(const QString& name, const QString& value,
                                     std::function<void(const SecretAnswer&)> done) {
  SecretAnswer answer;
  const std::wstring target = target_of(name);
  if (value.isEmpty()) {
    // Removing what was never stored leaves the store as asked.
    const bool removed = CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
    const DWORD error = removed ? ERROR_SUCCESS : GetLastError();
    answer.state = removed || error == ERROR_NOT_FOUND ? SecretAnswer::State::done : state_of_error(error);
  } else {
    QByteArray bytes = value.toUtf8();
    std::wstring user = QStringLiteral("Quorvel").toStdWString();
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(target.c_str());
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(bytes.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(bytes.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;  // this user on this computer, kept across sign-ins
    answer.state = CredWriteW(&credential, 0) ? SecretAnswer::State::done : state_of_error(GetLastError());
    SecureZeroMemory(bytes.data(), static_cast<SIZE_T>(bytes.size()));
  }
  answer_later(std::move(done), std::move(answer));
}

}  // namespace quorvel::ui
