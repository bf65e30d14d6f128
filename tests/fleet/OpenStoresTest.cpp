// SPDX-License-Identifier: Apache-2.0
// Opening the stores a command reads from one setting: what opens, and a refusal in words that
// never carry the setting's password. Scratch databases live in a temporary folder of the case;
// the unreachable server is a closed port on loopback.
#include <QtTest>

#include <fstream>

#include "fleet/OpenStores.h"

using namespace uvq;
using namespace uvq::fleet;

class OpenStoresTest : public QObject {
  Q_OBJECT

 private slots:
  // Each store asked for is open, and only those.
  void opensWhatIsAskedFor() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string db = dir.filePath("history.sqlite3").toStdString();
    const OpenedStores both = OpenStores(db, {StoreKind::SpoolingHistory, StoreKind::Rollouts});
    QVERIFY(!both.problem);
    QVERIFY(both.spooled && both.rollouts);
    QVERIFY(!both.history);
    QVERIFY(both.rollouts->list().empty());
    const OpenedStores history = OpenStores(db, {StoreKind::History});
    QVERIFY(!history.problem);
    QVERIFY(history.history && !history.rollouts && !history.spooled);
  }

  // A file that is no history, and a server that does not answer: the problem, and no store.
  void refusalSaysWhyWithoutThePassword() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string text = dir.filePath("notes.txt").toStdString();
    std::ofstream(text) << "not a database, only some words of text\n";
    const OpenedStores notHistory = OpenStores(text, {StoreKind::History, StoreKind::Rollouts});
    QVERIFY(notHistory.problem);
    QVERIFY(!notHistory.problem->message.empty());
    QVERIFY(!notHistory.history && !notHistory.rollouts);

    const std::string url = "postgresql://loader:s3cr3t-word@127.0.0.1:1/uvq?connect_timeout=2";
    const OpenedStores unreachable = OpenStores(url, {StoreKind::Rollouts});
    QVERIFY(unreachable.problem);
    QVERIFY(!unreachable.rollouts);
    QVERIFY2(unreachable.problem->message.find("s3cr3t-word") == std::string::npos,
             unreachable.problem->message.c_str());
  }
};

QTEST_GUILESS_MAIN(OpenStoresTest)
#include "OpenStoresTest.moc"
