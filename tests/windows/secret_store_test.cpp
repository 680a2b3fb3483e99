// The Windows secret store (Credential Manager through CredWriteW/CredReadW), run
// under Wine: what is written reads back the same, Chinese included; a name never
// written reads as missing; an empty value removes the entry, also one that was
// never there. Answers arrive later, on the event loop, as QtKeychain's do.

#include <QCoreApplication>
#include <QTest>
#include <optional>

#include "../support/test_time.h"
#include "ui/desktop_services.h"

using quorvel::ui::QtDesktopServices;
using quorvel::ui::SecretAnswer;

namespace {

using State = SecretAnswer::State;

SecretAnswer wait_for(const std::function<void(std::function<void(const SecretAnswer&)>)>& call) {
  std::optional<SecretAnswer> got;
  call([&](const SecretAnswer& answer) { got = answer; });
  const bool answered_at_once = got.has_value();
  if (!QTest::qWaitFor([&] { return got.has_value(); }, quorvel::test::scaled_ms(5000))) return SecretAnswer{};
  if (answered_at_once) return SecretAnswer{State::failed, QStringLiteral("answered inside the call")};
  return *got;
}

}  // namespace

class TestSecretStore : public QObject {
  Q_OBJECT

 private slots:
  void round_trip_missing_and_removal() {
    QtDesktopServices store;
    const QString name = QStringLiteral("test-token-%1").arg(QCoreApplication::applicationPid());
    const QString token = QStringLiteral("hf_令牌_0123456789abcdef");
    auto read = [&] { return wait_for([&](auto done) { store.read_secret(name, std::move(done)); }); };
    auto write = [&](const QString& value) {
      return wait_for([&](auto done) { store.write_secret(name, value, std::move(done)); });
    };

    QCOMPARE(read().state, State::missing);
    QCOMPARE(write(QString()).state, State::done);  // removing nothing
    QCOMPARE(write(token).state, State::done);
    SecretAnswer back = read();
    QCOMPARE(back.state, State::done);
    QCOMPARE(back.value, token);
    QCOMPARE(write(QStringLiteral("second")).state, State::done);  // replaces
    QCOMPARE(read().value, QStringLiteral("second"));
    QCOMPARE(write(QString()).state, State::done);
    QCOMPARE(read().state, State::missing);
  }
};

QTEST_GUILESS_MAIN(TestSecretStore)
#include "secret_store_test.moc"
