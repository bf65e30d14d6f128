// SPDX-License-Identifier: Apache-2.0
#include <QTest>

#include <regex>
#include <set>

#include "StoreChecks.h"
#include "store/db/Database.h"
#include "store/db/RedactedUrl.h"
#include "store/history/OpenHistoryStore.h"
#include "store/history/SpoolLine.h"

using namespace uvq::history;

namespace {

HistoryError OpenError(const std::string& db) {
  try {
    OpenHistoryStore(db);
  } catch (const HistoryError& error) {
    return error;
  }
  return HistoryError(HistoryErrorKind::Setting, "opened");
}

}  // namespace

class HistoryPartsTest : public QObject {
  Q_OBJECT

 private slots:
  void urlsAreShownWithoutTheirPassword_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");
    QTest::newRow("user and password") << "postgresql://ann:s3cret@db.example:5432/uvq"
                                       << "postgresql://ann:***@db.example:5432/uvq";
    QTest::newRow("no password") << "postgresql://ann@db.example/uvq"
                                 << "postgresql://ann@db.example/uvq";
    QTest::newRow("no user") << "postgres://db.example/uvq?sslmode=require"
                             << "postgres://db.example/uvq?sslmode=require";
    QTest::newRow("password with / and @") << "postgresql://ann:a/b@c@host/uvq"
                                           << "postgresql://ann:***@host/uvq";
    QTest::newRow("password parameter")
        << "postgresql://host/uvq?sslmode=require&password=p%40ss&user=ann"
        << "postgresql://host/uvq?sslmode=require&password=***&user=ann";
    QTest::newRow("both") << "postgresql://ann:one@/uvq?host=/run/pg&password=two"
                          << "postgresql://ann:***@/uvq?host=/run/pg&password=***";
    QTest::newRow("socket in the query, @ after it") << "postgresql:///uvq?host=/tmp/a@b"
                                                     << "postgresql:///uvq?host=/tmp/a@b";
    QTest::newRow("key=value text") << "host=/tmp dbname=uvq password=x1y2"
                                    << "host=/tmp dbname=uvq password=***";
    QTest::newRow("key=value, quoted with a space") << "host=/tmp password='x1 y2' dbname=uvq"
                                                    << "host=/tmp password=*** dbname=uvq";
  }
  void urlsAreShownWithoutTheirPassword() {
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(RedactedUrl(url.toStdString())), shown);
  }

  // Which engine a setting names, whether it holds a password, and how it is shown: libpq's
  // "key=value" form is PostgreSQL's (never a file named after it, password and all).
  void settingsAreRecognisedAndShownWithoutPassword_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<bool>("password");
    QTest::addColumn<QString>("shown");
    QTest::newRow("file") << "/var/lib/uvq/h.sqlite3" << false << false << "/var/lib/uvq/h.sqlite3";
    QTest::newRow("file with =") << "/data/a=b.sqlite3" << false << false << "/data/a=b.sqlite3";
    QTest::newRow("word = word file")
        << "notes=old.sqlite3" << false << false << "notes=old.sqlite3";
    QTest::newRow("sqlite url") << "sqlite:///x/h.sqlite3" << false << false
                                << "sqlite:///x/h.sqlite3";
    QTest::newRow("url with password")
        << "postgresql://ann:pw@h/uvq" << true << true << "postgresql://ann:***@h/uvq";
    QTest::newRow("url without") << "postgres://ann@h/uvq" << true << false
                                 << "postgres://ann@h/uvq";
    QTest::newRow("key=value") << "host=/run/pg dbname=uvq password=hunter2" << true << true
                               << "host=/run/pg dbname=uvq password=***";
    QTest::newRow("key=value quoted, spaced")
        << "dbname = uvq  password = 'a b\\'c' user=ann" << true << true
        << "dbname = uvq  password = *** user=ann";
    QTest::newRow("key=value without")
        << "host=db.example dbname=uvq" << true << false << "host=db.example dbname=uvq";
  }
  void settingsAreRecognisedAndShownWithoutPassword() {
    QFETCH(QString, setting);
    QFETCH(bool, postgres);
    QFETCH(bool, password);
    QFETCH(QString, shown);
    const std::string text = setting.toStdString();
    QCOMPARE(uvq::store::ParseSetting(text).engine == uvq::store::Engine::Postgres, postgres);
    QCOMPARE(uvq::store::SettingCarriesPassword(text), password);
    QCOMPARE(QString::fromStdString(uvq::store::DescribedSetting(text)), shown);
  }

  // libpq's words about a "key=value" setting lose its password, quoted or not.
  void keyValueMessagesLoseThePassword() {
    const std::string setting = "host=/x dbname=uvq password='a b\\'c'";
    QCOMPARE(UrlPassword(setting), std::string("a b'c"));
    QCOMPARE(WithoutPassword("connection to a b'c failed", setting),
             std::string("connection to *** failed"));
    HistoryError down = OpenError("host=/nonexistent-uvq-socket dbname=uvq password=hunter44");
    QCOMPARE(down.kind(), HistoryErrorKind::Unavailable);
    QVERIFY2(std::string(down.what()).find("hunter44") == std::string::npos, down.what());
    QVERIFY2(std::string(down.what()).find("password=***") != std::string::npos, down.what());
  }

  // A message a library made from the URL loses the password, as written and decoded.
  void messagesLoseThePassword() {
    const std::string url = "postgresql://ann:p%40ss%3Aw0rd@/uvq?host=/x";
    QCOMPARE(UrlPassword(url), std::string("p@ss:w0rd"));
    QCOMPARE(WithoutPassword("bad token \"p%40ss%3Aw0rd\" and p@ss:w0rd", url),
             std::string("bad token \"***\" and ***"));
  }

  // The factory's refusals name the setting without its password.
  void settingsThatNameNothingUsableAreRefused() {
    HistoryError unknown = OpenError("mysql://ann:hunter22@host/uvq");
    QCOMPARE(unknown.kind(), HistoryErrorKind::Setting);
    QVERIFY2(std::string(unknown.what()).find("hunter22") == std::string::npos, unknown.what());
    QVERIFY2(std::string(unknown.what()).find("mysql://ann:***@host/uvq") != std::string::npos,
             unknown.what());
    QCOMPARE(OpenError("sqlite://").kind(), HistoryErrorKind::Setting);

    HistoryError down =
        OpenError("postgresql://ann:hunter22@/uvq?host=/nonexistent-uvq-socket&password=hunter33");
    QCOMPARE(down.kind(), HistoryErrorKind::Unavailable);
    const std::string message = down.what();
    QVERIFY2(message.find("hunter") == std::string::npos, message.c_str());
    QVERIFY2(message.find("postgresql://ann:***@") != std::string::npos, message.c_str());
  }

  void spoolLinesReadBackWhatWasWritten() {
    SpoolEntry entry;
    entry.location = "/data/h\tx.sqlite3";
    entry.completed = true;
    entry.row = store_checks::Row("line\nbreak\\and\ttab \\N", "0100", "127.0.0.91", "erase", 12);
    entry.row.key = NewRowKey();
    entry.row.endedAt = 99;
    entry.row.finalStatus = 0x8000;
    entry.row.imageBytes = -1;
    entry.row.outcome = "ok";
    const std::string line = SpoolLine(entry);
    QCOMPARE(std::count(line.begin(), line.end(), '\n'), 1);
    QVERIFY(line.back() == '\n');
    const auto back = ParseSpoolLine(line.substr(0, line.size() - 1));
    QVERIFY(back.has_value());
    QCOMPARE(back->location, entry.location);
    QCOMPARE(back->completed, true);
    QCOMPARE(back->row.key, entry.row.key);
    QCOMPARE(back->row.detail, entry.row.detail);
    QCOMPARE(back->row.endedAt, entry.row.endedAt);
    QCOMPARE(back->row.finalStatus, entry.row.finalStatus);
    QVERIFY(!back->row.group.has_value());
    QCOMPARE(back->row.imageBytes, int64_t{-1});
    QCOMPARE(back->row.outcome, std::string("ok"));
    // Cut short anywhere, a line is no entry.
    for (size_t cut : {line.size() - 2, line.size() / 2, size_t{12}})
      QVERIFY(!ParseSpoolLine(line.substr(0, cut)).has_value());
    QVERIFY(!ParseSpoolLine("uvq-spool-9" + line.substr(11, line.size() - 12)).has_value());
  }

  void rowKeysAreUniqueUuids() {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> keys;
    for (int i = 0; i < 1000; ++i) {
      const std::string key = NewRowKey();
      QVERIFY2(std::regex_match(key, uuid), key.c_str());
      keys.insert(key);
    }
    QCOMPARE(keys.size(), size_t{1000});
  }
};

QTEST_GUILESS_MAIN(HistoryPartsTest)
#include "HistoryPartsTest.moc"
