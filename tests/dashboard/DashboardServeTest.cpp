// SPDX-License-Identifier: Apache-2.0
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "HttpProbe.h"
#include "RolloutFill.h"
#include "ServeProcess.h"
#include "store/history/OpenHistoryStore.h"

namespace {

struct Finished {
  int code = -1;
  std::string error;
};

// `uvq serve ARGS` expected to refuse at once.
Finished Refused(const QStringList& arguments) {
  QProcess process;
  process.start(UvqProgram(), QStringList{"serve"} + arguments);
  Finished finished;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    return finished;
  }
  finished.code = process.exitCode();
  finished.error = process.readAllStandardError().toStdString();
  return finished;
}

}  // namespace

// `uvq serve` itself: what it refuses at the start, and a normal start and stop.
class DashboardServeTest : public QObject {
  Q_OBJECT

  QTemporaryDir scratch_;
  QString db_;
  QString token_;

  QString TokenFile(const QString& name, const QByteArray& text, mode_t mode) {
    return TokenFileIn(scratch_.path(), name, text, mode);
  }
  // A private token file in `folder`, made first (mode 700) when missing, then given `mode`.
  static QString TokenFileIn(const QString& folder, const QString& name, const QByteArray& text,
                             mode_t mode) {
    ::mkdir(folder.toLocal8Bit().constData(), 0700);
    const QString path = folder + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(text);
    file.close();
    ::chmod(path.toLocal8Bit().constData(), mode);
    return path;
  }

 private slots:
  void initTestCase() {
    QVERIFY(scratch_.isValid());
    db_ = scratch_.filePath("history.sqlite3");
    token_ = TokenFile("token", "a-long-enough-secret-token\n", 0600);
  }

  void refusesToListenBeyondLoopbackWithoutToken() {
    const Finished f = Refused({"--db", db_, "--listen", "0.0.0.0:0"});
    QCOMPARE(f.code, 2);
    QVERIFY2(f.error.find("0.0.0.0:0 (not loopback) needs --token-file") != std::string::npos,
             f.error.c_str());
  }

  void refusesActionsWithoutToken() {
    const Finished f = Refused({"--db", db_, "--listen", "127.0.21.9:0", "--allow-actions"});
    QCOMPARE(f.code, 2);
    QVERIFY2(f.error.find("--allow-actions needs --token-file") != std::string::npos,
             f.error.c_str());
  }

  // The token file: the caller's own, private, regular, in a folder only its owner can write,
  // holding a real token.
  void refusesTokenFilesOthersCanReadOrThatHoldNoToken() {
    const QByteArray token = "a-long-enough-secret-token\n";
    const QString open = TokenFile("open-token", token, 0644);
    const QString groupReads = TokenFile("group-reads-token", token, 0640);
    const QString groupWrites = TokenFile("group-writes-token", token, 0620);
    const auto folder = [&](const char* name, mode_t mode) {
      const QString file = TokenFileIn(scratch_.filePath(name), "token", token, 0600);
      ::chmod(scratch_.filePath(name).toLocal8Bit().constData(), mode);
      return file;
    };
    const QString inOpenFolder = folder("open-folder", 0777);
    const QString inStickyFolder = folder("sticky-folder", 01777);
    const QString inGroupFolder = folder("group-folder", 0770);
    const QString shortToken = TokenFile("short-token", "abc\n", 0600);
    const QString blank = TokenFile("blank-token", "two words in it here\n", 0600);
    const struct {
      QString file;
      const char* says;
    } cases[] = {
        {open, "its group or others may read or write it"},
        {groupReads, "its group or others may read or write it"},
        {groupWrites, "its group or others may read or write it"},
        {inOpenFolder, "its folder may be written by others"},
        {inStickyFolder, "its folder may be written by others"},
        {inGroupFolder, "its folder may be written by others"},
        {shortToken, "shorter than 16 characters"},
        {blank, "not printable ASCII"},
        {scratch_.path(), "not a regular file"},
        {scratch_.filePath("missing"), "No such file"},
    };
    for (const auto& c : cases) {
      const Finished f = Refused(
          {"--db", db_, "--listen", "127.0.21.9:0", "--allow-actions", "--token-file", c.file});
      QCOMPARE(f.code, 2);
      QVERIFY2(f.error.find(c.says) != std::string::npos, f.error.c_str());
    }
    const Finished f = Refused({"--db", db_, "--listen", "localhost:99999"});
    QCOMPARE(f.code, 2);
    // A name is shown, never acted on by the terminal.
    const Finished named = Refused({"--db", db_, "--listen", "127.0.21.9:0", "--token-file",
                                    scratch_.filePath("evil\x1b]2;PWNED\x07")});
    QCOMPARE(named.code, 2);
    QVERIFY2(named.error.find('\x1b') == std::string::npos, named.error.c_str());
    QVERIFY2(named.error.find(R"(evil\x1B]2;PWNED\x07)") != std::string::npos, named.error.c_str());
  }

  // A file of another user's, however private, is not the caller's token (root only: the test
  // gives the file away).
  void refusesATokenFileOfAnotherUser() {
    if (::geteuid() != 0) QSKIP("giving a file to another user needs root");
    const QString file = TokenFile("nobodys-token", "a-long-enough-secret-token\n", 0600);
    if (::chown(file.toLocal8Bit().constData(), 65534, 65534) != 0)
      QSKIP("cannot give the file to nobody here");
    const Finished f =
        Refused({"--db", db_, "--listen", "127.0.21.9:0", "--allow-actions", "--token-file", file});
    QCOMPARE(f.code, 2);
    QVERIFY2(f.error.find("owned by another user") != std::string::npos, f.error.c_str());
  }

  // Beyond loopback (on an address of the test's own namespace) with the token: every API call
  // needs it; the page itself holds no data and is served to anyone.
  void beyondLoopbackEveryApiCallNeedsTheToken() {
    ServeProcess serve({"--db", db_, "--listen", "0.0.0.0:0", "--token-file", token_});
    QVERIFY2(serve.listening(), serve.problem().c_str());
    const std::string address = "127.0.21.2";
    QCOMPARE(http_probe::Get(address, serve.port(), "/api/history").status, 401);
    QCOMPARE(http_probe::Get(address, serve.port(), "/api/history",
                             "Authorization: Bearer wrong-token-of-some-length\r\n")
                 .status,
             401);
    QCOMPARE(http_probe::Get(address, serve.port(), "/api/history",
                             "Authorization: Bearer a-long-enough-secret-token\r\n")
                 .status,
             200);
    QCOMPARE(http_probe::Get(address, serve.port(), "/").status, 200);
    // Read-only: actions stay refused even with the token.
    QCOMPARE(http_probe::Post(address, serve.port(), "/api/rollout/pause?name=x",
                              "Authorization: Bearer a-long-enough-secret-token\r\n")
                 .status,
             403);
    serve.process().terminate();
    QVERIFY(serve.process().waitForFinished(30000));
    QCOMPARE(serve.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(serve.process().exitCode(), 0);
  }

  // The command line and the dashboard show a record in one form: `uvq rollout status --json`
  // is `/api/rollout?name=`, `uvq history --json` is `/api/history`'s rows.
  void commandLineAndDashboardGiveTheSameObjects() {
    using namespace uvq::history;
    using namespace uvq::rollouts;
    const std::string db = scratch_.filePath("same.sqlite3").toStdString();
    const UtcMillis now = 1'796'601'700'000;
    {
      auto rollouts = OpenRolloutStore(db);
      QVERIFY(rollouts->create(rollout_fill::Definition("line-7", 2, 3)));
      rollout_fill::Station station(*rollouts, "line-7", "bench-\x1b[1m");
      const std::vector<Claim> claims = station.claim(3, now);
      QCOMPARE(claims.size(), size_t{3});
      station.ok(claims[0], now + 10);
      station.unitError(claims[1], now + 20);  // the third stays running
      auto history = OpenHistoryStore(db);
      for (int i = 0; i < 3; ++i) {
        OperationRow row;
        row.startedAt = now + i * 1000;
        row.station = "bench-\x1b[1m";
        row.target = "127.30.0." + std::to_string(i + 1);
        row.operation = "program";
        row.imagePath = "/images/line\xff.cry";
        row.rollout = "line-7";
        row.group = 0;
        row.id = history->begin(row);
        if (i == 2) continue;  // never ended: abandoned
        row.endedAt = row.startedAt + 900;
        row.outcome = i == 1 ? "unit_error" : "ok";
        if (i == 1) row.finalStatus = 0x6042;
        history->complete(row);
      }
    }
    ServeProcess serve({"--db", QString::fromStdString(db), "--listen", "127.0.21.4:0"});
    QVERIFY2(serve.listening(), serve.problem().c_str());
    const auto api = [&](const std::string& path) {
      const http_probe::Answer answer = http_probe::Get("127.0.21.4", serve.port(), path);
      return answer.status == 200 ? nlohmann::json::parse(answer.body) : nlohmann::json();
    };

    nlohmann::json fromApi = api("/api/rollout?name=line-7");
    QVERIFY(fromApi.is_object());
    // Only the API says when it answered (the page counts leases and silences from it).
    QVERIFY(fromApi.contains("now"));
    fromApi.erase("now");
    // Only the page lists the rollout's actions with it (the command line: `history actions`).
    QVERIFY(fromApi["actions"].is_array());
    fromApi.erase("actions");
    const nlohmann::json fromCli = nlohmann::json::parse(
        UvqOutput({"rollout", "status", "line-7", "--json", "--db", QString::fromStdString(db)}));
    QVERIFY2(fromCli == fromApi, (fromCli.dump() + "\n" + fromApi.dump()).c_str());
    QCOMPARE(fromApi["groups"][0]["group"].get<int>(), 1);
    QCOMPARE(fromApi["failed"][0]["group"].get<int>(), 1);
    QCOMPARE(fromApi["running_total"].get<int>(), 1);

    const nlohmann::json rows = api("/api/history")["rows"];
    QCOMPARE(rows.size(), size_t{3});
    nlohmann::json lines = nlohmann::json::array();
    std::istringstream out(UvqOutput({"history", "--json", "--db", QString::fromStdString(db)}));
    for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
    QVERIFY2(lines == rows, (lines.dump() + "\n" + rows.dump()).c_str());
    QCOMPARE(rows[0]["outcome"].get<std::string>(), std::string("abandoned"));
    QCOMPARE(rows[0]["group"].get<int>(), 1);
    QCOMPARE(rows[0]["image"].get<std::string>(), std::string("/images/line\\xFF.cry"));

    // The report downloads are `uvq report`'s files, named for saving; only the time each was
    // made may differ.
    const QString dbArg = QString::fromStdString(db);
    const auto get = [&](const std::string& path) {
      return http_probe::Get("127.0.21.4", serve.port(), path);
    };
    const http_probe::Answer csv = get("/api/report/rollout?name=line-7&format=csv");
    QCOMPARE(csv.status, 200);
    QVERIFY2(csv.hasHeader("Content-Disposition: attachment; filename=\"uvq-rollout-line-7.csv\""),
             csv.head.c_str());
    QVERIFY(csv.hasHeader("text/csv"));
    const std::string csvFromCli =
        UvqOutput({"report", "rollout", "line-7", "--csv", "--db", dbArg});
    QVERIFY2(csv.body == csvFromCli, (csv.body + "\n" + csvFromCli).c_str());
    QCOMPARE(std::count(csv.body.begin(), csv.body.end(), '\n'),
             std::ptrdiff_t{7});  // heading, 6 units
    const auto withoutTime = [](nlohmann::json report) {
      report.erase("generated");
      return report;
    };
    const nlohmann::json report = withoutTime(api("/api/report/rollout?name=line-7&format=json"));
    QCOMPARE(report["totals"]["units"].get<int>(), 6);
    QCOMPARE(report["totals"]["ok"].get<int>(), 1);
    const nlohmann::json reportFromCli = withoutTime(
        nlohmann::json::parse(UvqOutput({"report", "rollout", "line-7", "--json", "--db", dbArg})));
    QVERIFY2(report == reportFromCli, (report.dump() + "\n" + reportFromCli.dump()).c_str());
    const nlohmann::json units = withoutTime(api("/api/report/units?format=json"));
    const nlohmann::json unitsFromCli =
        withoutTime(nlohmann::json::parse(UvqOutput({"report", "units", "--json", "--db", dbArg})));
    QVERIFY2(units == unitsFromCli, (units.dump() + "\n" + unitsFromCli.dump()).c_str());
    QCOMPARE(units["units"].size(), size_t{3});
    const http_probe::Answer page = get("/api/report/units?format=html&since=1d");
    QCOMPARE(page.status, 200);
    QVERIFY(page.hasHeader("filename=\"uvq-units.html\""));
    QVERIFY(page.body.starts_with("<!DOCTYPE html>"));
    QCOMPARE(get("/api/report/rollout?name=none&format=csv").status, 404);
    QCOMPARE(get("/api/report/rollout?name=line-7&format=pdf").status, 400);
    QCOMPARE(get("/api/report/units?outcome=ok").status, 400);
  }

  // A port another dashboard already serves is refused at the start, never shared.
  void aPortInUseIsRefused() {
    ServeProcess first({"--db", db_, "--listen", "127.0.21.5:0"});
    QVERIFY2(first.listening(), first.problem().c_str());
    const Finished second =
        Refused({"--db", db_, "--listen", "127.0.21.5:" + QString::number(first.port())});
    QCOMPARE(second.code, 2);
    QVERIFY2(second.error.find("cannot listen on 127.0.21.5:") != std::string::npos,
             second.error.c_str());
  }

  void aHistoryThatCannotBeOpenedIsSaidAtOnce() {
    const Finished f =
        Refused({"--db", "postgresql://uvq:pw-not-shown@127.0.21.3:1/x?connect_timeout=2",
                 "--listen", "127.0.21.3:0"});
    QCOMPARE(f.code, 7);
    QVERIFY(f.error.find("pw-not-shown") == std::string::npos);
  }
};

QTEST_GUILESS_MAIN(DashboardServeTest)
#include "DashboardServeTest.moc"
