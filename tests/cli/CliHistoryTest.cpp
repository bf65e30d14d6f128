// SPDX-License-Identifier: Apache-2.0
// The history as the command line writes and asks it: real uvq runs against emulated units on
// 127.0.11.N, real SQLite files in temporary folders, then `uvq history` compared with what the
// runs reported. Run inside a loopback-only network namespace.
#include <signal.h>
#include <sqlite3.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "CliRunner.h"

using namespace clitest;

namespace {

QString Diagnostics(const Result& r) {
  return QString("exit %1\n--- stdout\n%2--- stderr\n%3").arg(r.exitCode).arg(r.out, r.err);
}

// Evaluates `result` once: it may be a run.
#define EXPECT_EXIT(result, code)                                           \
  do {                                                                      \
    const Result checked = (result);                                        \
    QVERIFY2(checked.exitCode == (code), qPrintable(Diagnostics(checked))); \
  } while (false)

QString Sha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(
      QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

// The `result` event of a --json run.
QJsonObject ResultEvent(const Result& r) {
  for (const QString& line : r.outLines()) {
    const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
    if (event.value("event").toString() == "result") return event;
  }
  return {};
}

}  // namespace

class CliHistoryTest : public QObject {
  Q_OBJECT

 private:
  // `uvq program` on `target`: its row is begun before the first datagram (the database holds
  // it by then); another writer then holds the database until the run has ended.
  Result programWhileDatabaseHeld(const QString& target, const QProcessEnvironment& env) {
    Uvq run(QStringList{"program", path("a.cry"), "--target", target, "-v", "--db", db_}, env);
    if (!run.waitForOutput("loader_mode")) return run.finish(120000);
    sqlite3* blocker = nullptr;
    const bool held =
        sqlite3_open(db_.toUtf8().constData(), &blocker) == SQLITE_OK &&
        sqlite3_exec(blocker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    Result r = run.finish(120000);
    sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(blocker);
    if (!held) r.exitCode = -1;  // the database was never held: the test proves nothing
    return r;
  }

  QTemporaryDir dir_;
  QString db_;  // each test its own database
  QProcessEnvironment env_;

  QString path(const QString& name) const { return dir_.filePath(name); }
  Result uvq(QStringList args, int timeoutMs = 60000) {
    args << "--db" << db_;
    return RunUvq(args, timeoutMs, env_);
  }
  // `uvq history ARGS --json`, one object a row.
  QList<QJsonObject> history(const QStringList& args, Result* raw = nullptr) {
    Result r = RunUvq(QStringList{"history"} << args << "--json"
                                             << "--db" << db_,
                      30000, env_);
    if (raw) *raw = r;
    QList<QJsonObject> rows;
    for (const QString& line : r.outLines())
      rows << QJsonDocument::fromJson(line.toUtf8()).object();
    return rows;
  }
  void freshDatabase(const char* name) { db_ = path(QString(name) + ".sqlite3"); }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY(MakeImage(dir_, "a", 16384));  // 1024 data records and the end record
    QVERIFY(MakeImage(dir_, "b", 1600));
    // The spool and the default database stay in this folder.
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("XDG_DATA_HOME", path("data"));
    env_.remove("UVQ_DB");
  }

  // Records, resends, image and outcome as the run itself reported them, and a failed run.
  void programRunIsRecordedAsItHappened() {
    freshDatabase("program");
    Sim sim("127.0.11.1");
    // Lost replies make the watchdog resend: the history must count the same resends.
    QVERIFY(sim.start({"--drop", "0.05", "--seed", "5", "--expect", path("a.bin")}));
    const Result run =
        uvq({"program", path("a.cry"), "--target", "127.0.11.1", "--json", "--watchdog-ms", "40",
             "--station", "line-7", "--log", path("run.log")});
    EXPECT_EXIT(run, 0);
    const QJsonObject result = ResultEvent(run);
    QVERIFY(result.value("resends").toInt() > 0);

    const QList<QJsonObject> rows = history({});
    QCOMPARE(rows.size(), 1);
    const QJsonObject row = rows.first();
    QCOMPARE(row.value("operation").toString(), "program");
    QCOMPARE(row.value("outcome").toString(), "ok");
    QCOMPARE(row.value("records").toInt(), result.value("records").toInt());
    QCOMPARE(row.value("resends").toInt(), result.value("resends").toInt());
    QCOMPARE(row.value("refused_records").toInt(), 0);
    QCOMPARE(row.value("unit").toString(), "0100");
    QCOMPARE(row.value("target").toString(), "127.0.11.1");
    QCOMPARE(row.value("reported_address").toString(), "127.0.11.1");  // what the unit said
    QCOMPARE(row.value("station").toString(), "line-7");
    QCOMPARE(row.value("front_end").toString(), "cli");
    QVERIFY(!row.value("user").toString().isEmpty());
    QCOMPARE(row.value("image").toString(), path("a.cry"));
    QCOMPARE(row.value("image_bytes").toInt(), QFile(path("a.cry")).size());
    QCOMPARE(row.value("image_sha256").toString(), Sha256(path("a.cry")));
    QCOMPARE(row.value("status").toString(), "0000");  // out of loader mode, valid program
    QVERIFY(row.value("duration_s").toDouble() > 0);
    QVERIFY(row.value("started").toString() < row.value("ended").toString());

    // The run log gained the run's start, duration, station and user.
    QFile log(path("run.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QJsonObject logged = QJsonDocument::fromJson(log.readLine()).object();
    QCOMPARE(logged.value("started").toString(), row.value("started").toString());
    QCOMPARE(logged.value("time").toString(), row.value("ended").toString());
    QCOMPARE(logged.value("station").toString(), "line-7");
    QCOMPARE(logged.value("user").toString(), row.value("user").toString());
    QVERIFY(logged.value("duration_s").toDouble() > 0);

    // Nobody at the address: the row says so with the command line's identifier.
    const Result silent = uvq({"program", path("b.cry"), "--target", "127.0.11.9",
                               "--capture-attempts", "2", "--capture-interval-ms", "20"});
    EXPECT_EXIT(silent, 4);
    const QList<QJsonObject> failed = history({"--target", "127.0.11.9"});
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().value("outcome").toString(), "no_answer");
    QCOMPARE(failed.first().value("unit").toString(), "");
    QVERIFY(!failed.first().value("detail").toString().isEmpty());
  }

  void filtersAndFormats() {
    freshDatabase("filters");
    Sim first("127.0.11.2");
    QVERIFY(first.start({"--quiet"}));
    Sim second("127.0.11.3");
    QVERIFY(second.start({"--quiet", "--id", "0200"}));
    EXPECT_EXIT(uvq({"program", path("a.cry"), "--target", "127.0.11.2", "--station", "s1"}), 0);
    EXPECT_EXIT(uvq({"program", path("b.cry"), "--target", "127.0.11.3", "--station", "s2"}), 0);
    EXPECT_EXIT(uvq({"erase", "data", "--target", "127.0.11.3", "--station", "s2"}), 0);
    EXPECT_EXIT(uvq({"locate", "--target", "127.0.11.2", "--wait-ms", "200", "--station", "s1"}),
                0);
    EXPECT_EXIT(uvq({"reset", "--target", "127.0.11.4", "--wait-ms", "100", "--station", "s1"}), 4);

    const auto operations = [&](const QStringList& args) {
      QStringList found;
      for (const QJsonObject& row : history(args)) found << row.value("operation").toString();
      return found;
    };
    // Newest first.
    QCOMPARE(operations({}), QStringList({"reset", "locate", "erase", "program", "program"}));
    QCOMPARE(operations({"--unit", "200"}), QStringList({"erase", "program"}));
    QCOMPARE(operations({"--target", "127.0.11.2"}), QStringList({"locate", "program"}));
    QCOMPARE(operations({"--station", "s2"}), QStringList({"erase", "program"}));
    QCOMPARE(operations({"--operation", "erase"}), QStringList({"erase"}));
    QCOMPARE(history({"--operation", "erase"}).first().value("erase_kind").toString(), "data");
    QCOMPARE(operations({"--outcome", "no_answer"}), QStringList({"reset"}));
    QCOMPARE(operations({"--limit", "2"}), QStringList({"reset", "locate"}));
    QCOMPARE(operations({"--since", "1h"}).size(), 5);
    QCOMPARE(operations({"--since", "2099-01-01"}), QStringList());
    QCOMPARE(operations({"--until", "2000-01-01T00:00:00Z"}), QStringList());
    // An image by its file (hashed) or by its SHA-256.
    const QList<QJsonObject> byFile = history({"--image", path("a.cry")});
    QCOMPARE(byFile.size(), 1);
    QCOMPARE(byFile.first().value("unit").toString(), "0100");
    const QList<QJsonObject> bySha = history({"--image", Sha256(path("b.cry")).toUpper()});
    QCOMPARE(bySha.size(), 1);
    QCOMPARE(bySha.first().value("unit").toString(), "0200");
    // The locate's sighting names the address the unit reports.
    const QJsonObject sighting = history({"--operation", "locate"}).first();
    QCOMPARE(sighting.value("reported_address").toString(), "127.0.11.2");
    QCOMPARE(sighting.value("unit").toString(), "0100");

    // Each unit's latest state, and which units carry an image.
    const QList<QJsonObject> units = history({"units"});
    QCOMPARE(units.size(), 2);
    for (const QJsonObject& unit : units) {
      const bool isFirst = unit.value("unit").toString() == "0100";
      QCOMPARE(unit.value("last_operation").toString(), isFirst ? "locate" : "erase");
      QCOMPARE(unit.value("image_sha256").toString(), Sha256(path(isFirst ? "a.cry" : "b.cry")));
      QCOMPARE(unit.value("last_outcome").toString(), "ok");
    }
    const QList<QJsonObject> carriers = history({"units", "--image", path("b.cry")});
    QCOMPARE(carriers.size(), 1);
    QCOMPARE(carriers.first().value("unit").toString(), "0200");

    // CSV: a heading and a line per row, CR LF; the table: every column starts where its
    // heading does.
    const Result csv = RunUvq({"history", "--csv", "--db", db_}, 30000, env_);
    EXPECT_EXIT(csv, 0);
    QCOMPARE(csv.out.count("\r\n"), 6);
    QVERIFY(csv.out.startsWith("id,started,ended,station,"));
    QVERIFY(csv.out.section("\r\n", 0, 0).endsWith(",detail,rollout,group"));
    // --rollout selects a rollout's attempts, and only among the operations.
    const Result noRollout =
        RunUvq({"history", "--rollout", "none-such", "--db", db_}, 30000, env_);
    EXPECT_EXIT(noRollout, 0);
    QCOMPARE(noRollout.outLines().size(), 1);  // the heading alone
    EXPECT_EXIT(RunUvq({"history", "units", "--rollout", "x", "--db", db_}, 30000, env_), 2);
    const Result table = RunUvq({"history", "--db", db_}, 30000, env_);
    EXPECT_EXIT(table, 0);
    const QStringList lines = table.outLines();
    QCOMPARE(lines.size(), 6);
    const qsizetype outcomeColumn = lines.first().indexOf("outcome");
    QVERIFY(outcomeColumn > 0);
    QCOMPARE(lines[1].mid(outcomeColumn, 9), QString("no_answer"));
    for (int i = 2; i < lines.size(); ++i) QCOMPARE(lines[i].mid(outcomeColumn, 3), QString("ok "));

    // Words it cannot read are refused, each with its own code.
    Result bad;
    history({"--since", "yesterday"}, &bad);
    EXPECT_EXIT(bad, 2);
    history({"--image", path("none.cry")}, &bad);
    EXPECT_EXIT(bad, 3);
    history({"--json", "--csv"}, &bad);
    EXPECT_EXIT(bad, 2);

    // The sign-off report of the same runs: each unit programmed, with the image it got.
    const auto report = [&](const QStringList& args) {
      return RunUvq(QStringList{"report"} << args << "--db" << db_, 30000, env_);
    };
    const Result json = report({"units", "--json"});
    EXPECT_EXIT(json, 0);
    const QJsonObject document = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(document.value("totals").toObject().value("ok").toInt(), 2);
    const QJsonArray reported = document.value("units").toArray();
    QCOMPARE(reported.size(), 2);
    for (const QJsonValue& value : reported) {
      const QJsonObject unit = value.toObject();
      const bool isFirst = unit.value("unit").toString() == "0100";
      QCOMPARE(unit.value("address").toString(), isFirst ? "127.0.11.2" : "127.0.11.3");
      QCOMPARE(unit.value("image_sha256").toString(), Sha256(path(isFirst ? "a.cry" : "b.cry")));
      QCOMPARE(unit.value("station").toString(), isFirst ? "s1" : "s2");
      QCOMPARE(unit.value("attempts").toInt(), 1);
    }
    const Result csvReport = report({"units", "--image", path("b.cry")});  // CSV by default
    EXPECT_EXIT(csvReport, 0);
    QCOMPARE(csvReport.out.count("\r\n"), 2);
    QVERIFY(csvReport.out.section("\r\n", 1, 1)
                .startsWith("0200,127.0.11.3," + Sha256(path("b.cry")) + ","));
    QVERIFY(report({"units", "--html", "--station", "s1"}).out.startsWith("<!DOCTYPE html>"));
    EXPECT_EXIT(report({"rollout", "none-such"}), 2);
    EXPECT_EXIT(report({"rollout"}), 2);
    EXPECT_EXIT(report({"units", "--json", "--html"}), 2);
    EXPECT_EXIT(report({"rollout", "x", "--since", "1h"}), 2);
  }

  // A re-addressed unit takes its history along: the set-ip row names the old and the new
  // address, and the unit (with the image it carries) is at the new address only.
  void setIpMovesTheUnitWithItsHistory() {
    freshDatabase("moved");
    Sim sim("127.0.11.12");
    QVERIFY(sim.start({"--quiet"}));
    EXPECT_EXIT(uvq({"program", path("b.cry"), "--target", "127.0.11.12"}), 0);
    EXPECT_EXIT(uvq({"set-ip", "127.0.11.13", "--target", "127.0.11.12"}), 0);
    const QJsonObject move = history({"--operation", "set-ip"}).value(0);
    QCOMPARE(move.value("target").toString(), "127.0.11.12");
    QCOMPARE(move.value("reported_address").toString(), "127.0.11.13");
    QCOMPARE(move.value("unit").toString(), "0100");
    const QList<QJsonObject> units = history({"units"});
    QCOMPARE(units.size(), 1);
    QCOMPARE(units.first().value("address").toString(), "127.0.11.13");
    QCOMPARE(units.first().value("last_operation").toString(), "set-ip");
    QCOMPARE(units.first().value("image_sha256").toString(), Sha256(path("b.cry")));
    // Its program row belongs to the unit at its new address.
    const QList<QJsonObject> program = history({"--operation", "program"});
    QCOMPARE(program.size(), 1);
    QCOMPARE(program.first().value("unit_address").toString(), "127.0.11.13");
  }

  // A run killed outright never completes its row: it shows as abandoned, never as nothing.
  void killedRunLeavesAnAbandonedRow() {
    freshDatabase("killed");
    Sim sim("127.0.11.5");
    QVERIFY(sim.start({"--quiet", "--delay-ms", "3"}));
    Uvq run(QStringList{"program", path("a.cry"), "--target", "127.0.11.5", "-v", "--db", db_},
            env_);
    QVERIFY(run.waitForOutput("loader_mode"));
    ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
    const Result killed = run.finish();
    EXPECT_EXIT(killed, -2);
    const QList<QJsonObject> rows = history({"--outcome", "abandoned"});
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value("operation").toString(), "program");
    QCOMPARE(rows.first().value("outcome").toString(), "abandoned");
    // Run without --id: the row names the unit from the moment it was chosen.
    QCOMPARE(rows.first().value("unit").toString(), "0100");
    QVERIFY(rows.first().value("ended").isNull());
    QCOMPARE(rows.first().value("image_sha256").toString(), Sha256(path("a.cry")));
    QCOMPARE(history({"--outcome", "ok"}).size(), 0);
  }

  // A history that cannot be used stops the command before the unit hears anything, and a
  // password in its setting is never shown.
  void unusableHistoryStopsBeforeAnythingIsSent() {
    Sim sim("127.0.11.6");
    QVERIFY(sim.start({}));
    QFile text(path("notes.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a database, only some notes of a line engineer\n");
    text.close();
    db_ = path("notes.txt");
    const Result notHistory = uvq({"program", path("b.cry"), "--target", "127.0.11.6"});
    EXPECT_EXIT(notHistory, 7);
    QVERIFY2(notHistory.err.contains("not a uvq history"), qPrintable(notHistory.err));
    QCOMPARE(notHistory.err.count('\n'), 1);

    db_ = "postgresql://line:Xq7pw2secret@127.0.0.1:1/uvq";
    const Result unreachable = uvq({"erase", "program", "--target", "127.0.11.6"});
    EXPECT_EXIT(unreachable, 7);
    QVERIFY(!unreachable.err.contains("Xq7pw2secret"));
    QVERIFY(!unreachable.out.contains("Xq7pw2secret"));
    QVERIFY2(unreachable.err.contains("postgresql://line:***@127.0.0.1:1/uvq"),
             qPrintable(unreachable.err));
    Result asked;
    history({}, &asked);
    EXPECT_EXIT(asked, 7);
    QVERIFY(!asked.err.contains("Xq7pw2secret") && !asked.out.contains("Xq7pw2secret"));

    QVERIFY2(!sim.output().contains("from "), qPrintable(sim.output()));
  }

  // A password in --db on the command line is warned of once, with the safe ways named; libpq's
  // "key=value" form is taken as PostgreSQL (never as a file named after it). The same setting
  // through UVQ_DB is no warning.
  void passwordOnTheCommandLineIsWarnedOf() {
    db_ = "host=" + path("no-server") + " dbname=uvq user=line password=Xq7pw2secret";
    const Result run = uvq({"erase", "program", "--target", "127.0.11.20"});
    EXPECT_EXIT(run, 7);
    QCOMPARE(run.err.count("--db carries a password"), 1);
    QVERIFY2(run.err.contains("UVQ_DB") && run.err.contains("[History] Db=") &&
                 run.err.contains(".pgpass"),
             qPrintable(run.err));
    QVERIFY2(run.err.contains("password=***"), qPrintable(run.err));
    QVERIFY(!run.err.contains("Xq7pw2secret") && !run.out.contains("Xq7pw2secret"));
    for (const QString& name : QDir(dir_.path()).entryList())
      QVERIFY2(!name.contains("Xq7pw2secret"), qPrintable(name));
    QVERIFY(!QFileInfo::exists("host=" + path("no-server") + " dbname=uvq"));

    QProcessEnvironment env = env_;
    env.insert("UVQ_DB", db_);
    const Result quiet = RunUvq({"erase", "program", "--target", "127.0.11.20"}, 30000, env);
    EXPECT_EXIT(quiet, 7);
    QVERIFY2(!quiet.err.contains("warning"), qPrintable(quiet.err));
    QVERIFY(!quiet.err.contains("Xq7pw2secret"));
  }

  // --no-history and `history = off` record nothing; `db =` in the configuration and UVQ_DB
  // name the database, the command line wins over both.
  void whereAndWhetherToRecord() {
    Sim sim("127.0.11.7");
    QVERIFY(sim.start({"--quiet"}));
    db_ = path("setting.sqlite3");
    EXPECT_EXIT(uvq({"locate", "--target", "127.0.11.7", "--wait-ms", "100", "--no-history"}), 0);
    QVERIFY(!QFile::exists(db_));

    QFile config(path("uvq.ini"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QString("db = %1\nhistory = off\n").arg(path("config.sqlite3")).toUtf8());
    config.close();
    const QStringList locate{"locate", "--target", "127.0.11.7", "--wait-ms", "100"};
    EXPECT_EXIT(RunUvq(QStringList(locate) << "--config" << path("uvq.ini"), 30000, env_), 0);
    QVERIFY(!QFile::exists(path("config.sqlite3")));

    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(QString("db = %1\n").arg(path("config.sqlite3")).toUtf8());
    config.close();
    EXPECT_EXIT(RunUvq(QStringList(locate) << "--config" << path("uvq.ini"), 30000, env_), 0);
    db_ = path("config.sqlite3");
    QCOMPARE(history({}).size(), 1);

    QProcessEnvironment env = env_;
    env.insert("UVQ_DB", path("env.sqlite3"));
    EXPECT_EXIT(RunUvq(locate, 30000, env), 0);
    db_ = path("env.sqlite3");
    QCOMPARE(history({}).size(), 1);
  }

  // The same recording and asking on the suite's PostgreSQL server, shared with other suites:
  // this test's rows are told apart by their station.
  void programRunRecordedInPostgres() {
    const QString folderFile = qEnvironmentVariable("UVQ_TEST_PG_FOLDER_FILE");
    if (folderFile.isEmpty()) QSKIP("no test PostgreSQL server in this run");
    QFile file(folderFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    db_ = "postgresql://uvq@/postgres?host=" + QString::fromUtf8(file.readAll()).trimmed();
    const QString station = "cli-pg-" + QString::number(QRandomGenerator::global()->generate());
    Sim sim("127.0.11.10");
    QVERIFY(sim.start({"--quiet"}));
    const Result run =
        uvq({"program", path("b.cry"), "--target", "127.0.11.10", "--json", "--station", station});
    EXPECT_EXIT(run, 0);
    const QList<QJsonObject> rows = history({"--station", station});
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value("outcome").toString(), "ok");
    QCOMPARE(rows.first().value("records").toInt(), ResultEvent(run).value("records").toInt());
    QCOMPARE(rows.first().value("image_sha256").toString(), Sha256(path("b.cry")));
  }

  // A write that fails mid-run does not stop the run: the row goes to the spool, one line says
  // so, and `uvq history --flush` moves it into the database.
  void failedWriteIsSpooledAndFlushed() {
    freshDatabase("spool");
    Sim sim("127.0.11.8");
    QVERIFY(sim.start({"--quiet", "--delay-ms", "2"}));
    const Result r = programWhileDatabaseHeld("127.0.11.8", env_);
    EXPECT_EXIT(r, 0);
    QCOMPARE(r.err.count("history: a write failed"), 1);

    const Result flushed = RunUvq({"history", "--flush", "--db", db_}, 30000, env_);
    EXPECT_EXIT(flushed, 0);
    QVERIFY2(flushed.out.startsWith("1 spooled write moved"), qPrintable(flushed.out));
    const QList<QJsonObject> rows = history({});
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value("outcome").toString(), "ok");
    QCOMPARE(rows.first().value("records").toInt(), 1025);
  }

  // A row that reaches neither the database nor the spool (a full disk) is no success: the run
  // exits with the history's code and names the unit whose result was lost.
  void resultNeitherRecordedNorSpooledFailsTheRun() {
    freshDatabase("unrecorded");
    QTemporaryDir data;
    QVERIFY(data.isValid());
    // The spool's place is taken by a link, which the spool never follows: writing it fails,
    // as on a full disk.
    QVERIFY(QDir(data.path()).mkpath("uvq"));
    QVERIFY(QFile::link(data.filePath("nowhere"), data.filePath("uvq/history.spool")));
    QProcessEnvironment env = env_;
    env.insert("XDG_DATA_HOME", data.path());
    Sim sim("127.0.11.9");
    QVERIFY(sim.start({"--quiet", "--delay-ms", "2"}));
    const Result r = programWhileDatabaseHeld("127.0.11.9", env);
    EXPECT_EXIT(r, 7);
    QVERIFY2(r.err.contains("the result of 127.0.11.9 (unit 0100) was not recorded"),
             qPrintable(r.err));
  }

  // A station or file name is anyone's text and the history is shared: what `uvq history`
  // prints of it (table, units, CSV, the error lines) holds no terminal control.
  void storedControlsNeverReachTheTerminal() {
    freshDatabase("controls");
    const QString station = QString::fromUtf8("st\x1b[31mATION\xc2\x9b");
    Sim sim("127.0.11.11");
    QVERIFY(sim.start({"--quiet"}));
    EXPECT_EXIT(
        uvq({"locate", "--target", "127.0.11.11", "--wait-ms", "100", "--station", station}), 0);
    const auto clean = [](const Result& r) {
      for (const QString& text : {r.out, r.err})
        for (const QChar c : text)
          if ((c.unicode() < 0x20 && c != '\n' && c != '\r') ||
              (c.unicode() >= 0x7f && c.unicode() < 0xa0))
            return false;
      return true;
    };
    for (const QStringList& args : {QStringList{"history"}, QStringList{"history", "units"},
                                    QStringList{"history", "--csv"}}) {
      const Result r = uvq(args);
      EXPECT_EXIT(r, 0);
      QVERIFY2(clean(r), qPrintable(args.join(' ')));
      QVERIFY2(r.out.contains(R"(st\x1B[31mATION\xC2\x9B)") || args.contains("units"),
               qPrintable(r.out));
    }
    QCOMPARE(history({}).first().value("station").toString(), station);

    const QString evil = path(QString::fromUtf8("evil\x1b]2;PWNED\x07\x1b[2J"));
    const Result badDb = RunUvq({"history", "--db", evil + "/h.sqlite3"}, 30000, env_);
    QCOMPARE(badDb.exitCode, 7);
    QVERIFY2(clean(badDb), qPrintable(badDb.err));
    QVERIFY2(badDb.err.contains(R"(evil\x1B]2;PWNED\x07\x1B[2J)"), qPrintable(badDb.err));
    const Result badImage = uvq({"history", "--image", evil + ".cry"});
    QVERIFY(badImage.exitCode != 0);
    QVERIFY2(clean(badImage), qPrintable(badImage.err));
  }
};

QTEST_GUILESS_MAIN(CliHistoryTest)
#include "CliHistoryTest.moc"
