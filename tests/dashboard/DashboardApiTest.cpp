// SPDX-License-Identifier: Apache-2.0
#include <QTemporaryDir>
#include <QTest>

#include <libpq-fe.h>

#include <signal.h>

#include <dirent.h>
#include <sys/stat.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "DashboardRunner.h"
#include "HttpProbe.h"
#include "PgServer.h"
#include "RolloutFill.h"
#include "dashboard/AccessToken.h"
#include "dashboard/DashboardServer.h"
#include "dashboard/KeptAnswers.h"
#include "dashboard/ServeSetup.h"
#include "reports/RecordJson.h"
#include "store/history/OpenHistoryStore.h"
#include "store/rollouts/RolloutStore.h"

using nlohmann::json;
using uvq::history::OperationRow;

namespace {

constexpr int64_t kDay = 1'796'601'600'000;  // 2026-12-07T00:00:00Z
const std::string kShaA(64, 'a');
const std::string kShaB = std::string(63, 'b') + "0";

OperationRow Row(const std::string& detail, const std::string& unit, const std::string& target,
                 const std::string& operation, int64_t startedAt) {
  OperationRow row;
  row.detail = detail;
  row.unitId = unit;
  row.target = target;
  row.operation = operation;
  row.startedAt = startedAt;
  row.station = "bench-1";
  row.osUser = "tester";
  row.frontEnd = "cli";
  row.toolVersion = "1.1.0";
  return row;
}

void Record(uvq::history::HistoryStore& store, OperationRow row, const std::string& outcome) {
  row.id = store.begin(row);
  if (outcome.empty()) return;
  row.outcome = outcome;
  row.endedAt = row.startedAt + 1500;
  store.complete(row);
}

// Three units, two images, two stations, a row never completed, a unit's error with its status.
void Fill(const std::string& db) {
  auto store = uvq::history::OpenHistoryStore(db);
  for (int i = 0; i < 30; ++i) {
    OperationRow row = Row("p" + std::to_string(i), i % 2 ? "0100" : "0200", "127.0.0.5", "program",
                           kDay + i * 60'000);
    row.imagePath = i < 20 ? "/images/a.cry" : "/images/b.cry";
    row.imageSha256 = i < 20 ? kShaA : kShaB;
    row.records = 100;
    Record(*store, row, "ok");
  }
  OperationRow failed = Row("unit refused", "0300", "127.0.0.6", "program", kDay + 86'400'000);
  failed.station = "bench-2";
  failed.imagePath = "/images/a.cry";
  failed.imageSha256 = kShaA;
  failed.finalStatus = 0x6002;
  failed.finalFlags = "loader_mode,user_code_invalid,missing_type4";
  Record(*store, failed, "unit_error");
  OperationRow abandoned = Row("never ended", "0300", "127.0.0.6", "erase", kDay + 86'500'000);
  abandoned.station = "bench-2";
  Record(*store, abandoned, "");
  // Another unit with 0300's ID, at another address.
  Record(*store, Row("elsewhere", "0300", "127.0.0.7", "status", kDay + 86'000'000), "ok");
}

// The samples of a text exposition (version 0.0.4), by name and labels as unescaped; every line
// must be a HELP or TYPE line or a sample of a family typed before it, else `problem` says which.
struct Exposition {
  std::map<std::pair<std::string, std::map<std::string, std::string>>, double> samples;
  std::string problem;
  double at(const std::string& name, const std::map<std::string, std::string>& labels) const {
    const auto it = samples.find({name, labels});
    return it == samples.end() ? -1 : it->second;
  }
};

Exposition ParseExposition(const std::string& text) {
  static const std::string name = "[a-zA-Z_:][a-zA-Z0-9_:]*";
  static const std::string label = "[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*\"";
  static const std::regex comment("# (HELP|TYPE) (" + name + ") (.*)");
  static const std::regex sample(
      "(" + name + ")(?:\\{((?:" + label + ")(?:," + label +
      ")*,?)?\\})? ([-+]?(?:[0-9]*\\.?[0-9]+(?:[eE][-+]?[0-9]+)?|Inf|NaN))"
      "(?: -?[0-9]+)?");
  static const std::regex oneLabel("([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\]|\\\\.)*)\"");
  static const std::regex types("counter|gauge|histogram|summary|untyped");
  Exposition exposition;
  std::set<std::string> typed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, comment)) {
      if (m[1] == "TYPE" && !std::regex_match(m[3].str(), types)) {
        exposition.problem = "bad type: " + line;
        return exposition;
      }
      if (m[1] == "TYPE") typed.insert(m[2]);
      continue;
    }
    if (!std::regex_match(line, m, sample)) {
      exposition.problem = "not a sample: " + line;
      return exposition;
    }
    std::string family = m[1];
    for (const char* suffix : {"_bucket", "_sum", "_count"})
      if (!typed.contains(family) && family.ends_with(suffix))
        family.resize(family.size() - std::strlen(suffix));
    if (!typed.contains(family)) {
      exposition.problem = "no TYPE before: " + line;
      return exposition;
    }
    std::map<std::string, std::string> labels;
    const std::string labelText = m[2];
    for (auto it = std::sregex_iterator(labelText.begin(), labelText.end(), oneLabel);
         it != std::sregex_iterator(); ++it) {
      std::string value;
      const std::string raw = (*it)[2];
      for (size_t i = 0; i < raw.size(); ++i)
        value += raw[i] == '\\' ? (raw[++i] == 'n' ? '\n' : raw[i]) : raw[i];
      labels[(*it)[1]] = value;
    }
    exposition.samples[{m[1], labels}] = std::stod(m[3]);
  }
  return exposition;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json Body(const http_probe::Answer& answer) {
  return json::parse(answer.body, nullptr, false);
}

std::vector<std::string> Details(const json& body) {
  std::vector<std::string> details;
  for (const json& row : body["rows"]) details.push_back(row["detail"].get<std::string>());
  return details;
}

// A line of /proc/PID/status ("Threads:") as a number; -1 when missing.
long StatusNumber(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// A PostgreSQL server frozen by SIGSTOP (its postmaster and every backend) while this lives:
// it keeps its connections and never answers on them. Thawed (SIGCONT) at the end in any case.
class Frozen {
 public:
  explicit Frozen(const std::string& dataFolder) {
    std::ifstream pidFile(dataFolder + "/postmaster.pid");
    pid_t postmaster = 0;
    pidFile >> postmaster;
    if (postmaster <= 0) return;
    // The postmaster first, so that no backend starts after the others were looked for.
    ::kill(postmaster, SIGSTOP);
    pids_.push_back(postmaster);
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid > 0 && ParentOf(pid) == postmaster) pids_.push_back(pid);
    }
    if (proc) ::closedir(proc);
    for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~Frozen() { thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  // Every process has stopped (or ended: a backend whose client had just left).
  bool stopped() const {
    if (pids_.empty()) return false;
    for (pid_t pid : pids_) {
      const char state = State(pid);
      if (state != 'T' && state != 'Z' && state != '?') return false;
    }
    return true;
  }
  void thaw() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }

 private:
  static std::string Stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t close = text.rfind(')');  // the name may hold anything
    return close == std::string::npos ? std::string() : text.substr(close + 2);
  }
  static char State(pid_t pid) {
    const std::string rest = Stat(pid);
    return rest.empty() ? '?' : rest[0];
  }
  static pid_t ParentOf(pid_t pid) {
    std::istringstream rest(Stat(pid));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  }
  std::vector<pid_t> pids_;
};

}  // namespace

// The dashboard's API on real databases: the history with the filters of `uvq history`, pages,
// and every bad input refused without reaching a store or being echoed back.
class DashboardApiTest : public QObject {
  Q_OBJECT

  QTemporaryDir scratch_;
  std::string sqlite_;

  // A new, empty database on the suite's PostgreSQL server (the CTest fixture); its URL. Empty
  // when the test was skipped or failed.
  std::string PgDatabase(const std::string& name) {
    const char* folderFile = std::getenv("UVQ_TEST_PG_FOLDER_FILE");
    if (!folderFile) {
      QTest::qSkip("no PostgreSQL server fixture (run through ctest)", __FILE__, __LINE__);
      return {};
    }
    std::ifstream in(folderFile);
    std::string folder;
    std::getline(in, folder);
    if (folder.empty()) {
      QTest::qFail("the PostgreSQL fixture names no folder", __FILE__, __LINE__);
      return {};
    }
    const std::string admin = "postgresql://uvq@/postgres?host=" + folder;
    PGconn* connection = PQconnectdb(admin.c_str());
    PQclear(PQexec(connection, ("DROP DATABASE IF EXISTS " + name).c_str()));
    PGresult* result = PQexec(connection, ("CREATE DATABASE " + name).c_str());
    const bool created = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    PQfinish(connection);
    if (!created) {
      QTest::qFail("cannot create a database on the PostgreSQL fixture", __FILE__, __LINE__);
      return {};
    }
    return "postgresql://uvq@/" + name + "?host=" + folder;
  }

  // The checks both databases must pass, on a server at `address`.
  void CheckHistoryAnswers(const std::string& address, const std::string& db) {
    Fill(db);
    DashboardRunner dashboard(address, db);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const uint16_t port = dashboard.port();
    const auto get = [&](const std::string& target) {
      const http_probe::Answer answer = http_probe::Get(address, port, target);
      if (answer.status != 200)
        qWarning("%s: %d %s", target.c_str(), answer.status, answer.body.c_str());
      return Body(answer);
    };

    // Newest first, a page at a time, the pages neither overlapping nor leaving a row out.
    json first = get("/api/history?limit=10");
    QCOMPARE(first["rows"].size(), size_t{10});
    QCOMPARE(first["rows"][0]["detail"].get<std::string>(), std::string("never ended"));
    QCOMPARE(first["rows"][0]["outcome"].get<std::string>(), std::string("abandoned"));
    QCOMPARE(first["rows"][1]["status"].get<std::string>(), std::string("6002"));
    QCOMPARE(first["rows"][1]["status_flags"].size(), size_t{3});
    QVERIFY(first["rows"][1]["status_words"].get<std::string>().find("in loader mode") !=
            std::string::npos);
    std::vector<std::string> all;
    for (int offset = 0; offset < 40; offset += 10) {
      const auto page = Details(get("/api/history?limit=10&offset=" + std::to_string(offset)));
      all.insert(all.end(), page.begin(), page.end());
    }
    QCOMPARE(all.size(), size_t{33});
    QCOMPARE(std::set<std::string>(all.begin(), all.end()).size(), size_t{33});

    // The filters of the command line, alone and together.
    QCOMPARE(get("/api/history?unit=100&limit=500")["rows"].size(), size_t{15});
    QCOMPARE(get("/api/history?address=127.0.0.6")["rows"].size(), size_t{2});
    QCOMPARE(get("/api/history?outcome=abandoned")["rows"].size(), size_t{1});
    QCOMPARE(get("/api/history?station=bench-2")["rows"].size(), size_t{2});
    QCOMPARE(get("/api/history?operation=erase")["rows"].size(), size_t{1});
    QCOMPARE(get("/api/history?image=" + kShaB)["rows"].size(), size_t{10});
    QCOMPARE(Details(get("/api/history?since=2026-12-07T00:10&until=2026-12-07T00:12")),
             (std::vector<std::string>{"p12", "p11", "p10"}));
    QCOMPARE(get("/api/history?until=2026-12-07&outcome=ok&unit=0200")["rows"].size(), size_t{15});

    // Units: each one's latest state; "units carrying image X" by the last good image.
    const json units = get("/api/units");
    QCOMPARE(units["units"].size(), size_t{4});
    const json carrying = get("/api/units?image=" + kShaB);
    QCOMPARE(carrying["units"].size(), size_t{2});
    QCOMPARE(get("/api/units?image=" + kShaA)["units"].size(), size_t{0});
    // A unit is its ID at its address: an ID alone lists its units, one per address.
    const json sameId = get("/api/units/300");
    QCOMPARE(sameId["unit"].get<std::string>(), std::string("0300"));
    QCOMPARE(sameId["units"].size(), size_t{2});
    QCOMPARE(sameId["units"][0]["address"].get<std::string>(), std::string("127.0.0.6"));
    QCOMPARE(sameId["units"][1]["address"].get<std::string>(), std::string("127.0.0.7"));
    const json unit = get("/api/units/300/127.0.0.6");
    QCOMPARE(unit["unit"].get<std::string>(), std::string("0300"));
    QCOMPARE(unit["address"].get<std::string>(), std::string("127.0.0.6"));
    QCOMPARE(unit["state"]["address"].get<std::string>(), std::string("127.0.0.6"));
    QCOMPARE(Details(unit), (std::vector<std::string>{"never ended", "unit refused"}));
    QCOMPARE(unit["rows"][0]["unit_address"].get<std::string>(), std::string("127.0.0.6"));
    QCOMPARE(get("/api/units/0100/127.0.0.5?limit=5&offset=10")["rows"].size(), size_t{5});
    QVERIFY(get("/api/units/0FFF")["units"].empty());
    QVERIFY(get("/api/units/0FFF/127.0.0.5")["state"].is_null());
  }

  // A rollout half worked through by one station: its groups, failed units with their status
  // words, the station's last sign of life, and its units a page at a time.
  void CheckRolloutAnswers(const std::string& address, const std::string& db) {
    auto store = uvq::rollouts::OpenRolloutStore(db);
    QVERIFY(store->create(rollout_fill::Definition("line 3", 2, 4)));
    QVERIFY(store->create(rollout_fill::Definition("<script>alert(1)</script>", 1, 2)));
    rollout_fill::Station station(*store, "line 3", "bench-1");
    const int64_t now = kDay + 3'600'000;
    const auto claims = station.claim(4, now);
    QCOMPARE(claims.size(), size_t{4});
    station.ok(claims[0], now + 1000);
    station.ok(claims[1], now + 1000);
    station.unitError(claims[2], now + 2000);
    station.renew({{claims[3].position, "program", 812, 2049, now + 1000}}, now + 1500);
    DashboardRunner dashboard(address, db);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const uint16_t port = dashboard.port();
    const auto get = [&](const std::string& target) {
      const http_probe::Answer answer = http_probe::Get(address, port, target);
      if (answer.status != 200)
        qWarning("%s: %d %s", target.c_str(), answer.status, answer.body.c_str());
      return Body(answer);
    };

    const json list = get("/api/rollouts");
    QCOMPARE(list["total"].get<int>(), 2);
    json line;
    std::set<std::string> names;
    for (const json& r : list["rollouts"]) {
      names.insert(r["name"].get<std::string>());
      if (r["name"] == "line 3") line = r;
    }
    // The name with markup in it is data like any other.
    QVERIFY(names.contains("<script>alert(1)</script>"));
    QCOMPARE(line["state"].get<std::string>(), std::string("running"));
    QCOMPARE(line["groups"].size(), size_t{2});
    QCOMPARE(line["groups"][0]["ok"].get<int>(), 2);
    QCOMPARE(line["groups"][0]["failed"].get<int>(), 1);
    QCOMPARE(line["groups"][0]["running"].get<int>(), 1);
    QCOMPARE(line["groups"][1]["pending"].get<int>(), 4);
    QCOMPARE(line["totals"]["size"].get<int>(), 8);
    QCOMPARE(line["success_threshold"].get<int>(), 50);
    QCOMPARE(line["stations"].size(), size_t{1});
    QCOMPARE(line["stations"][0]["station"].get<std::string>(), std::string("bench-1"));
    QCOMPARE(line["stations"][0]["running"].get<int>(), 1);

    const json status = get("/api/rollout?name=line%203");
    QCOMPARE(status["failed_total"].get<int>(), 1);
    const json failed = status["failed"][0];
    QCOMPARE(failed["outcome"].get<std::string>(), std::string("unit_error"));
    QCOMPARE(failed["station"].get<std::string>(), std::string("bench-1"));
    QCOMPARE(failed["status"].get<std::string>(), std::string("6042"));
    QVERIFY(failed["status_words"].get<std::string>().find("record checksum error") !=
            std::string::npos);
    QCOMPARE(status["running"].size(), size_t{1});
    // The unit in flight with its phase as the station's renewal said it, and as of when.
    const json phase = status["running"][0]["phase"];
    QCOMPARE(phase["name"].get<std::string>(), std::string("program"));
    QCOMPARE(phase["done"].get<int>(), 812);
    QCOMPARE(phase["total"].get<int>(), 2049);
    QCOMPARE(phase["elapsed_s"].get<double>(), 0.5);
    QCOMPARE(phase["as_of"].get<std::string>(), std::string("2026-12-07T01:00:01.500Z"));
    QCOMPARE(status["stations"][0]["last_seen"].get<std::string>(),
             std::string("2026-12-07T01:00:02.000Z"));
    // Silent since then, longer than its lease: gone.
    QCOMPARE(status["stations"][0]["state"].get<std::string>(), std::string("gone"));
    QVERIFY(status["stations"][0]["ended_at"].is_null());

    const json firstUnits = get("/api/rollout/units?name=line%203&limit=3");
    QCOMPARE(firstUnits["units"].size(), size_t{3});
    QCOMPARE(firstUnits["units"][2]["progress"].get<std::string>(), std::string("failed"));
    QCOMPARE(get("/api/rollout/units?name=line%203&offset=6&limit=3")["units"].size(), size_t{2});
    QCOMPARE(http_probe::Get(address, port, "/api/rollout?name=line%204").status, 404);
    QCOMPARE(http_probe::Get(address, port, "/api/rollout/units?name=line%203&limit=9999").status,
             400);
    QCOMPARE(http_probe::Get(address, port, "/api/rollout?name=%3Cscript%3Ealert(1)%3C%2Fscript%3E")
                 .status,
             200);
  }

  // A small rollout worked by two stations, its attempts in the history: /metrics agrees with
  // the stores (units as `rollout status --json` counts them), the pictures' figures with the
  // attempts, and the text keeps to its format whatever a name holds.
  void CheckMetricsAndFigures(const std::string& address, const std::string& db) {
    const std::string odd = "odd \"quoted\" \\ name\nnext line";
    {
      auto store = uvq::rollouts::OpenRolloutStore(db);
      QVERIFY(store->create(rollout_fill::Definition("line 3", 2, 4)));
      QVERIFY(store->create(rollout_fill::Definition(odd, 1, 1)));
      const int64_t now = NowMillis();
      rollout_fill::Station one(*store, "line 3", "bench-1");
      rollout_fill::Station two(*store, "line 3", "bench-2");
      const auto claims = one.claim(2, now);
      const auto more = two.claim(2, now);
      QCOMPARE(claims.size() + more.size(), size_t{4});
      one.ok(claims[0], now);
      one.unitError(claims[1], now);
      two.ok(more[0], now);

      auto history = uvq::history::OpenHistoryStore(db);
      const auto attempt = [&](const std::string& target, const std::string& station,
                               const std::string& outcome, int64_t minutesAgo,
                               std::optional<uint16_t> status = std::nullopt) {
        OperationRow row = Row(target, "", target, "program", now - minutesAgo * 60'000);
        row.station = station;
        row.rollout = "line 3";
        row.group = 0;
        row.finalStatus = status;
        Record(*history, row, outcome);  // each lasts 1.5 s
      };
      attempt("127.30.0.1", "bench-1", "ok", 30);
      attempt("127.30.0.2", "bench-2", "ok", 29);
      attempt("127.30.0.3", "bench-1", "unit_error", 28, 0x6042);
      attempt("127.30.0.3", "bench-1", "ok", 20);  // ok, but not at its first attempt
      attempt("127.30.0.4", "bench-2", "no_answer", 10);
      Record(*history, Row("never ended", "", "127.0.0.9", "erase", now), "");
    }  // the history's writer is gone: its row not completed is abandoned

    DashboardRunner dashboard(address, db);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const http_probe::Answer answer = http_probe::Get(address, dashboard.port(), "/metrics");
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.hasHeader("text/plain; version=0.0.4"));
    const Exposition metrics = ParseExposition(answer.body);
    QVERIFY2(metrics.problem.empty(), metrics.problem.c_str());

    auto store = uvq::rollouts::OpenRolloutStore(db);
    for (const std::string& name : {std::string("line 3"), odd}) {
      const json totals = uvq::reports::RolloutStatusJson(*store->status(name))["totals"];
      for (const char* outcome : {"ok", "failed", "running", "pending", "skipped"})
        QCOMPARE(metrics.at("uvq_rollout_units", {{"rollout", name}, {"outcome", outcome}}),
                 totals[outcome].get<double>());
    }
    QCOMPARE(metrics.at("uvq_stations_alive", {{"rollout", "line 3"}}), 2.0);
    QCOMPARE(metrics.at("uvq_stations_alive", {{"rollout", odd}}), 0.0);
    const std::string duration = "uvq_attempt_duration_seconds";
    QCOMPARE(metrics.at(duration + "_bucket", {{"rollout", "line 3"}, {"le", "1"}}), 0.0);
    QCOMPARE(metrics.at(duration + "_bucket", {{"rollout", "line 3"}, {"le", "2"}}), 5.0);
    QCOMPARE(metrics.at(duration + "_bucket", {{"rollout", "line 3"}, {"le", "+Inf"}}), 5.0);
    QCOMPARE(metrics.at(duration + "_sum", {{"rollout", "line 3"}}), 7.5);
    QCOMPARE(metrics.at(duration + "_count", {{"rollout", odd}}), 0.0);
    QCOMPARE(metrics.at("uvq_history_rows", {{"outcome", "ok"}}), 3.0);
    QCOMPARE(metrics.at("uvq_history_rows", {{"outcome", "unit_error"}}), 1.0);
    QCOMPARE(metrics.at("uvq_history_rows", {{"outcome", "abandoned"}}), 1.0);

    // The pictures' figures: ok units per station, the first-pass yield, failures ranked.
    const json figures =
        Body(http_probe::Get(address, dashboard.port(), "/api/rollout/figures?name=line%203"));
    QCOMPARE(figures["stations"].size(), size_t{2});
    QCOMPARE(figures["stations"][0]["station"].get<std::string>(), std::string("bench-1"));
    QCOMPARE(figures["stations"][0]["points"].back()["units"].get<int>(), 2);
    QCOMPARE(figures["stations"][1]["points"].back()["units"].get<int>(), 1);
    QCOMPARE(figures["first_pass"]["attempts"].get<int>(), 4);
    QCOMPARE(figures["first_pass"]["yield_percent"].get<double>(), 50.0);
    QCOMPARE(figures["failures"].size(), size_t{2});
    QCOMPARE(figures["failures"][1]["status"].get<std::string>(), std::string("6042"));
    const json station =
        Body(http_probe::Get(address, dashboard.port(), "/api/station/figures?name=bench-2"));
    QCOMPARE(station["first_pass"]["attempts"].get<int>(), 2);
    QCOMPARE(station["failures"][0]["outcome"].get<std::string>(), std::string("no_answer"));
    const json day = Body(http_probe::Get(address, dashboard.port(), "/api/figures"));
    QCOMPARE(day["first_pass"]["attempts"].get<int>(), 4);
    QCOMPARE(http_probe::Get(address, dashboard.port(), "/api/rollout/figures?name=none").status,
             404);
  }

 private slots:
  // Answers are served again while fresh; an answer read before an action is not kept after
  // the action forgot the kept ones (viewers would see the old state again after the new one).
  void keptAnswersNeverOutliveAnAction() {
    using uvq::dashboard::KeptAnswers;
    KeptAnswers kept(std::chrono::milliseconds(500), 2);
    const auto t0 = KeptAnswers::Clock::now();
    kept.keep("/api/rollout?name=a", {"running", "application/json"}, kept.generation(), t0);
    QCOMPARE(kept.find("/api/rollout?name=a", t0 + std::chrono::milliseconds(500))->body,
             std::string("running"));
    QVERIFY(!kept.find("/api/rollout?name=a", t0 + std::chrono::milliseconds(501)));

    const uint64_t before = kept.generation();  // a read begins
    kept.forget();                              // an action is taken meanwhile
    kept.keep("/api/rollout?name=b", {"paused", "application/json"}, kept.generation(), t0);
    kept.keep("/api/rollout?name=b", {"running", "application/json"}, before, t0);
    QCOMPARE(kept.find("/api/rollout?name=b", t0)->body, std::string("paused"));
  }

  void metricsAndFiguresAgreeWithTheStoresOnSqlite() {
    CheckMetricsAndFigures("127.0.19.13", scratch_.filePath("metrics.sqlite3").toStdString());
  }

  void metricsAndFiguresAgreeWithTheStoresOnPostgres() {
    const std::string db = PgDatabase("dashboard_metrics");
    if (db.empty()) return;
    CheckMetricsAndFigures("127.0.19.14", db);
  }

  void initTestCase() {
    QVERIFY(scratch_.isValid());
    sqlite_ = scratch_.filePath("history.sqlite3").toStdString();
    QVERIFY(http_probe::RaiseOpenFiles(4096));
  }

  void historyAnswersWithTheCommandLinesFiltersOnSqlite() {
    CheckHistoryAnswers("127.0.19.1", scratch_.filePath("filters.sqlite3").toStdString());
  }

  void historyAnswersWithTheCommandLinesFiltersOnPostgres() {
    const std::string db = PgDatabase("dashboard_api");
    if (db.empty()) return;
    CheckHistoryAnswers("127.0.19.2", db);
  }

  void rolloutsAnswerWithGroupsFailuresAndStationsOnSqlite() {
    CheckRolloutAnswers("127.0.19.8", scratch_.filePath("rollouts.sqlite3").toStdString());
  }

  void rolloutsAnswerWithGroupsFailuresAndStationsOnPostgres() {
    const std::string db = PgDatabase("dashboard_rollouts");
    if (db.empty()) return;
    CheckRolloutAnswers("127.0.19.9", db);
  }

  // The dashboard's PostgreSQL connections carry their own network bounds unless the setting
  // names them; a SQLite file is opened as given.
  void postgresConnectionsGetNetworkBounds() {
    using uvq::dashboard::WithNetworkBounds;
    QCOMPARE(WithNetworkBounds("/var/lib/uvq/history.sqlite3"),
             std::string("/var/lib/uvq/history.sqlite3"));
    QCOMPARE(
        WithNetworkBounds("postgresql://uvq@db/uvq"),
        std::string("postgresql://uvq@db/uvq?connect_timeout=5&tcp_user_timeout=5000&"
                    "keepalives=1&keepalives_idle=5&keepalives_interval=2&keepalives_count=2"));
    const std::string given =
        WithNetworkBounds("postgres://uvq:pw@db/uvq?sslmode=require&connect_timeout=2");
    QVERIFY2(given.starts_with("postgres://uvq:pw@db/uvq?sslmode=require&connect_timeout=2&"
                               "tcp_user_timeout=5000&"),
             given.c_str());
    QCOMPARE(given.find("connect_timeout=5"), std::string::npos);
  }

  // The dashboard's short time-outs are its own rule: a user's PGOPTIONS is kept, but put first,
  // so that a longer statement_timeout of theirs cannot undo the bound (the last -c wins).
  void databaseTimeoutsStayShortWhateverPgOptionsSays() {
    using uvq::dashboard::ShortTimeoutOptions;
    const std::string ours =
        "-c statement_timeout=5000 -c lock_timeout=2000 -c "
        "idle_in_transaction_session_timeout=10000";
    QCOMPARE(ShortTimeoutOptions(""), ours);
    QCOMPARE(ShortTimeoutOptions("-c statement_timeout=0 -c search_path=uvq"),
             "-c statement_timeout=0 -c search_path=uvq " + ours);
  }

  // A database that stops answering (PostgreSQL frozen by SIGSTOP: it keeps its connections and
  // never answers on them) holds no request longer than 5 s and no thread per viewer: a call
  // answers 503 within the bound, the next ones at once, twenty viewers asking again and again
  // (each giving up after 2 s, as a browser's poll does) leave the thread count bounded, and the
  // API answers again once the server runs on.
  void aFrozenDatabaseHoldsNoRequestLongerThanTheBound() {
    PgServer server;
    if (!server.available()) QSKIP(server.problem().c_str());
    QVERIFY(server.createDatabase("frozen"));
    const std::string db = server.url("frozen");
    Fill(db);
    uvq::rollouts::OpenRolloutStore(db);
    const std::string address = "127.0.19.20";
    DashboardRunner dashboard(address, db);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const uint16_t port = dashboard.port();
    // Each query its own (a page size), so no kept answer stands in for the database.
    std::atomic<int> page{1};
    const auto ask = [&](int timeoutMs = 30000) {
      const std::string target = "/api/history?limit=" + std::to_string(page++ % 500 + 1);
      return http_probe::Send(
          address, port,
          "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n",
          timeoutMs);
    };
    QCOMPARE(ask().status, 200);

    Frozen frozen(server.folder() + "/data");
    QVERIFY(QTest::qWaitFor([&] { return frozen.stopped(); }, 30000));
    const auto seconds = [](auto since) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    auto start = std::chrono::steady_clock::now();
    http_probe::Answer answer = ask();
    QCOMPARE(answer.status, 503);
    QVERIFY2(seconds(start) < 7.0, std::to_string(seconds(start)).c_str());
    QVERIFY(Body(answer)["error"].get<std::string>().find("did not answer within 5 s") !=
            std::string::npos);
    // Known to be silent: answered at once, not after another wait.
    start = std::chrono::steady_clock::now();
    QCOMPARE(ask().status, 503);
    QVERIFY2(seconds(start) < 2.5, std::to_string(seconds(start)).c_str());

    const std::string self = std::to_string(::getpid());
    const long before = StatusNumber(self, "Threads");
    // Each viewer asks again 20 times a second (a page polls every 1.5 s: this is many pages).
    std::mutex stopMutex;
    std::condition_variable stopped;
    bool stop = false;
    std::atomic<int> answered{0}, slow{0};
    std::vector<std::thread> viewers;
    for (int i = 0; i < 20; ++i)
      viewers.emplace_back([&] {
        std::unique_lock lock(stopMutex);
        while (!stopped.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop; })) {
          lock.unlock();
          const auto at = std::chrono::steady_clock::now();
          const int status = ask(2000).status;
          if (status == 503 || status == 0) ++answered;
          if (std::chrono::steady_clock::now() - at > std::chrono::milliseconds(1500)) ++slow;
          lock.lock();
        }
      });
    // Until the viewers have been answered many times and some of them were held by a try of
    // the database (let through every few seconds) that the viewer gave up on.
    long most = before;
    const bool seen = QTest::qWaitFor(
        [&] {
          most = std::max(most, StatusNumber(self, "Threads"));
          return answered > 400 && slow >= 2;
        },
        60000);
    {
      std::lock_guard lock(stopMutex);
      stop = true;
    }
    stopped.notify_all();
    for (std::thread& viewer : viewers) viewer.join();
    QVERIFY2(seen,
             ("answered " + std::to_string(answered) + ", slow " + std::to_string(slow)).c_str());
    qInfo("threads %ld before the viewers, at most %ld with them", before, most);
    // The viewers' own 20 threads, a connection thread each, the two database workers and a few
    // connections a viewer gave up on while they wait out the bound. (Unbounded, they were
    // hundreds within a minute.)
    QVERIFY2(most <= before + 20 + 20 + 12,
             ("threads " + std::to_string(before) + " -> " + std::to_string(most)).c_str());

    frozen.thaw();
    QVERIFY(QTest::qWaitFor([&] { return ask().status == 200; }, 30000));
  }

  // With --allow-actions and the token: pause, resume, retry-failed and cancel act on the
  // rollout, and an action its state does not allow is refused with the store's reason.
  void actionsWithTheTokenChangeTheRollout() {
    const std::string address = "127.0.19.10";
    const std::string db = scratch_.filePath("actions.sqlite3").toStdString();
    auto store = uvq::rollouts::OpenRolloutStore(db);
    QVERIFY(store->create(rollout_fill::Definition("line", 1, 4)));
    rollout_fill::Station station(*store, "line", "bench-1");
    const auto claims = station.claim(1, kDay);
    station.unitError(claims.at(0), kDay + 10);
    const std::string token = "correct-horse-battery-staple";
    DashboardRunner dashboard(address, db, true, token);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const uint16_t port = dashboard.port();
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    const auto act = [&](const std::string& what) {
      return http_probe::Post(address, port, "/api/rollout/" + what + "?name=line", bearer);
    };
    const auto state = [&] {
      return Body(http_probe::Get(address, port, "/api/rollout?name=line"))["state"]
          .get<std::string>();
    };
    QCOMPARE(http_probe::Post(address, port, "/api/rollout/pause?name=line").status, 401);
    QCOMPARE(state(), std::string("running"));
    http_probe::Answer answer = act("pause");
    QCOMPARE(answer.status, 200);
    QCOMPARE(Body(answer)["state"].get<std::string>(), std::string("paused"));
    QCOMPARE(state(), std::string("paused"));
    QCOMPARE(act("pause").status, 409);
    QCOMPARE(act("resume").status, 200);
    QCOMPARE(state(), std::string("running"));
    answer = act("retry-failed");
    QCOMPARE(answer.status, 200);
    QCOMPARE(Body(answer)["units_reset"].get<int>(), 1);
    QCOMPARE(act("cancel").status, 200);
    QCOMPARE(state(), std::string("cancelled"));
    QCOMPARE(http_probe::Post(address, port, "/api/rollout/pause?name=other", bearer).status, 404);
  }

  // Tokens per person or role: a viewer's token reads but does not act; an operator approves
  // the waiting group, and the action is recorded under the operator's name and the client's
  // address, shown with the rollout.
  void namedTokensActAsTheirPeople() {
    const std::string address = "127.0.19.12";
    const std::string db = scratch_.filePath("people.sqlite3").toStdString();
    auto store = uvq::rollouts::OpenRolloutStore(db);
    auto definition = rollout_fill::Definition("line", 2, 2);
    definition.approveGroups = true;
    QVERIFY(store->create(definition));
    rollout_fill::Station station(*store, "line", "bench-1");
    for (const auto& claim : station.claim(2, kDay)) station.ok(claim, kDay + 10);
    const std::string file = scratch_.filePath("people-tokens").toStdString();
    std::ofstream(file) << "# who role token\n\nann operator ann-has-a-long-token\n"
                           "vic viewer vic-has-a-long-token\n";
    QVERIFY(::chmod(file.c_str(), 0600) == 0);
    std::string problem;
    const auto access = uvq::dashboard::ReadAccessFile(file, problem);
    QVERIFY2(access.has_value(), problem.c_str());
    QCOMPARE(access->size(), size_t{2});
    DashboardRunner dashboard(address, db, true, std::nullopt, *access);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const auto approve = [&](const std::string& token) {
      return http_probe::Post(address, dashboard.port(), "/api/rollout/approve?name=line",
                              "Authorization: Bearer " + token + "\r\n");
    };
    const auto rollout = [&] {
      return Body(http_probe::Get(address, dashboard.port(), "/api/rollout?name=line"));
    };
    QCOMPARE(rollout()["waiting"].get<std::string>(),
             std::string("waiting for approval of group 2"));
    QCOMPARE(approve("vic-has-a-long-token").status, 403);
    QCOMPARE(approve("nobody-has-this-token").status, 401);
    QCOMPARE(rollout()["waiting_for_approval"].get<int>(), 2);
    const http_probe::Answer approved = approve("ann-has-a-long-token");
    QCOMPARE(approved.status, 200);
    QCOMPARE(Body(approved)["group"].get<int>(), 2);
    QCOMPARE(approve("ann-has-a-long-token").status, 409);  // nothing waits any more
    const nlohmann::json after = rollout();
    QVERIFY(after["waiting_for_approval"].is_null());
    const nlohmann::json& actions = after["actions"];
    QCOMPARE(actions.size(), size_t{2});  // create, approve: refusals are not actions
    QCOMPARE(actions[1]["action"].get<std::string>(), std::string("approve"));
    QCOMPARE(actions[1]["actor"].get<std::string>(), std::string("ann"));
    // The client's address, whichever loopback address the probe's connection came from.
    const std::string origin = actions[1]["origin"].get<std::string>();
    QVERIFY2(origin.starts_with("127."), origin.c_str());
    QCOMPARE(station.claim(5, kDay + 20).size(), size_t{2});

    // Lines that are not a person's are refused, naming the line.
    const struct {
      const char* text;
      const char* says;
    } bad[] = {
        {"ann operator ann-has-a-long-token\nbob admin bob-has-a-long-token\n", "line 2"},
        {"ann operator ann-has-a-long-token\nbob viewer short\n", "shorter than 16"},
        {"ann operator ann-has-a-long-token\nann viewer another-long-token\n", "twice"},
        {"ann operator ann-has-a-long-token\nbob viewer ann-has-a-long-token\n", "ann's too"},
        {"ann operator ann-has-a-long-token\nbob viewer\n", "NAME ROLE TOKEN"},
    };
    for (const auto& c : bad) {
      std::ofstream(file, std::ios::trunc) << c.text;
      QVERIFY(!uvq::dashboard::ReadAccessFile(file, problem).has_value());
      QVERIFY2(problem.find(c.says) != std::string::npos, problem.c_str());
    }
    // The single token of before is one operator.
    std::ofstream(file, std::ios::trunc) << "  a-single-long-token  \n";
    const auto single = uvq::dashboard::ReadAccessFile(file, problem);
    QVERIFY2(single.has_value(), problem.c_str());
    QCOMPARE(single->at(0).name, std::string("operator"));
    QCOMPARE(single->at(0).token, std::string("a-single-long-token"));
    QVERIFY(single->at(0).role == uvq::dashboard::AccessRole::Operator);
  }

  // Clients send an action with no body at all, an empty one, or `{}` as JSON or as a form:
  // each acts; a body with anything else is refused.
  void anActionTakesNoBodyAnEmptyOneOrBraces() {
    const std::string address = "127.0.19.11";
    const std::string db = scratch_.filePath("bodies.sqlite3").toStdString();
    auto store = uvq::rollouts::OpenRolloutStore(db);
    QVERIFY(store->create(rollout_fill::Definition("line", 1, 4)));
    const std::string token = "correct-horse-battery-staple";
    DashboardRunner dashboard(address, db, true, token);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    const std::string json = bearer + "Content-Type: application/json\r\n";
    const std::string form = bearer + "Content-Type: application/x-www-form-urlencoded\r\n";
    const auto act = [&](const std::string& what, const std::string& headers,
                         const std::optional<std::string>& body) {
      return http_probe::PostBody(address, dashboard.port(), "/api/rollout/" + what + "?name=line",
                                  headers, body)
          .status;
    };
    QCOMPARE(act("pause", bearer, std::nullopt), 200);
    QCOMPARE(act("resume", json, std::string("{}")), 200);
    QCOMPARE(act("pause", form, std::string("{}")), 200);
    QCOMPARE(act("resume", bearer, std::string("")), 200);
    QCOMPARE(act("pause", json, std::string("{\"name\":\"other\"}")), 400);
    QCOMPARE(act("pause", form, std::string("name=other")), 400);
  }

  // Bad values get 400 with a line that names the parameter, never the value sent; paths that
  // name nothing get 404, whatever they try to climb to.
  void badInputIsRefusedAndNeverEchoed() {
    const std::string address = "127.0.19.3";
    DashboardRunner dashboard(address, sqlite_);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const uint16_t port = dashboard.port();
    const std::string huge(5000, '9');
    const struct {
      std::string target;
      int status;
    } cases[] = {
        {"/api/history?unit=XYZ", 400},
        {"/api/history?unit=12345", 400},
        {"/api/history?limit=501", 400},
        {"/api/history?limit=0", 400},
        {"/api/history?limit=-1", 400},
        {"/api/history?limit=1e3", 400},
        {"/api/history?offset=" + huge, 400},
        {"/api/history?offset=99999999999999999999", 400},
        {"/api/history?unit=1&unit=2", 400},
        {"/api/history?nonsense=1", 400},
        {"/api/history?station=%00x", 400},
        {"/api/history?station=%C0%AF", 400},
        {"/api/history?station=" + std::string(300, 's'), 400},
        {"/api/history?image=%3Cscript%3Ealert(1)%3C/script%3E", 400},
        {"/api/history?image=/etc/passwd", 400},
        {"/api/history?address=localhost", 400},
        {"/api/history?address=1.2.3.4.5", 400},
        {"/api/history?since=yesterday", 400},
        {"/api/history?until=2026-13-45", 400},
        {"/api/history?outcome=ok'%20OR%20'1'%3D'1", 400},
        {"/api/history?operation=DROP%20TABLE", 400},
        {"/api/units?limit=100000", 400},
        {"/api/units/12345", 404},
        {"/api/units/..%2F..%2Fetc%2Fpasswd", 404},
        {"/api/units/0100/localhost", 404},
        {"/api/units/0100/127.0.0.256", 404},
        {"/api/units/0100/127.0.0.5/x", 404},
        {"/api/rollout?name=a%00b", 400},
        {"/api/rollout?name=" + std::string(200, 'n'), 400},
        {"/api/rollout?name=a%0Ab", 400},
        {"/api/rollout", 400},
        {"/api/rollout?name=x&name=y", 400},
        {"/api/rollouts/x", 404},
        {"/api/overview?x=1", 400},
        {"/../../etc/passwd", 404},
        {"/assets/../../../etc/passwd", 404},
        {"/assets/%2e%2e/%2e%2e/etc/passwd", 404},
        {"/assets/app.js/..", 404},
        {"/assets/index.html", 404},
        {"/units/0100/../../etc/passwd", 404},
        {"/images/abc", 404},
        {"/nowhere", 404},
    };
    for (const auto& c : cases) {
      const http_probe::Answer answer = http_probe::Get(address, port, c.target);
      QVERIFY2(answer.status == c.status,
               (c.target.substr(0, 80) + ": " + std::to_string(answer.status)).c_str());
      QVERIFY2(answer.body.find("<script>") == std::string::npos &&
                   answer.body.find("passwd") == std::string::npos &&
                   answer.body.find("DROP") == std::string::npos,
               answer.body.c_str());
      QVERIFY(Body(answer).contains("error"));
    }
    // Malformed query strings and request lines: an answer, never a crash.
    for (const std::string target :
         {"/api/history?&&&==&", "/api/history?%zz=%", "/api/history?unit", "/api/history?=1"}) {
      const int status = http_probe::Get(address, port, target).status;
      QVERIFY2(status == 400 || status == 200, target.c_str());
    }
    QVERIFY(http_probe::Send(address, port, "GARBAGE\r\n\r\n").status >= 400);
    QVERIFY(http_probe::Get(address, port, "/api/history?unit=" + std::string(20000, 'a')).status >=
            400);
    // A body larger than any request needs is refused before it is read.
    const std::string big(100000, 'x');
    const auto posted =
        http_probe::Send(address, port,
                         "POST /api/rollout/pause?name=r HTTP/1.1\r\nHost: " + address +
                             "\r\nContent-Length: " + std::to_string(big.size()) +
                             "\r\nConnection: close\r\n\r\n" + big);
    QCOMPARE(posted.status, 413);
    // And it still answers.
    QCOMPARE(http_probe::Get(address, port, "/api/overview").status, 200);
  }

  // The page and its files come from the program, with a policy that runs no script but its
  // own; a request for another host name (a rebinding attack) gets nothing.
  void pageIsServedWithItsPolicyToLoopbackHostsOnly() {
    const std::string address = "127.0.19.4";
    DashboardRunner dashboard(address, sqlite_);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const uint16_t port = dashboard.port();
    for (const std::string& page :
         std::vector<std::string>{"/", "/history", "/units", "/units/0100", "/units/0100/127.0.0.5",
                                  "/rollout?name=line%203", "/images/" + kShaA}) {
      const http_probe::Answer answer = http_probe::Get(address, port, page);
      QCOMPARE(answer.status, 200);
      QVERIFY(answer.hasHeader("Content-Security-Policy: default-src 'none'; script-src 'self'"));
      QVERIFY(answer.body.find("/assets/app.js") != std::string::npos);
    }
    const http_probe::Answer script = http_probe::Get(address, port, "/assets/app.js");
    QCOMPARE(script.status, 200);
    QVERIFY(script.hasHeader("X-Content-Type-Options: nosniff"));
    QVERIFY(script.body.find("innerHTML") == std::string::npos);
    QVERIFY(script.body.find("http://") == std::string::npos &&
            script.body.find("https://") == std::string::npos);
    const json overview = Body(http_probe::Get(address, port, "/api/overview"));
    QCOMPARE(overview["actions"].get<bool>(), false);
    const auto rebound = http_probe::Send(
        address, port,
        "GET /api/overview HTTP/1.1\r\nHost: evil.example:8080\r\nConnection: close\r\n\r\n");
    QCOMPARE(rebound.status, 421);
  }

  // A password in the "db" setting never reaches an answer, not even when the database fails.
  void databasePasswordIsNeverShown() {
    const std::string address = "127.0.19.5";
    const std::string db = "postgresql://uvq:s3cretPW@127.0.19.5:1/nowhere?connect_timeout=2";
    DashboardRunner dashboard(address, db);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const uint16_t port = dashboard.port();
    const http_probe::Answer overview = http_probe::Get(address, port, "/api/overview");
    QCOMPARE(overview.status, 200);
    QVERIFY(overview.body.find("s3cretPW") == std::string::npos);
    QVERIFY(overview.body.find("***") != std::string::npos);
    const http_probe::Answer failed = http_probe::Get(address, port, "/api/history");
    QCOMPARE(failed.status, 503);
    QVERIFY(failed.body.find("s3cretPW") == std::string::npos);
  }

  // Actions are refused unless the server allows them, and then only with the token.
  void actionsNeedAllowActionsAndTheToken() {
    const std::string address = "127.0.19.6";
    const std::string token = "correct-horse-battery-staple";
    {
      DashboardRunner readOnly(address, sqlite_);
      QVERIFY2(readOnly.listening(), readOnly.problem().c_str());
      QCOMPARE(http_probe::Post(address, readOnly.port(), "/api/rollout/pause?name=r",
                                "Authorization: Bearer " + token + "\r\n")
                   .status,
               403);
    }
    DashboardRunner guarded(address, sqlite_, true, token);
    QVERIFY2(guarded.listening(), guarded.problem().c_str());
    const uint16_t port = guarded.port();
    QCOMPARE(http_probe::Post(address, port, "/api/rollout/pause?name=r").status, 401);
    QCOMPARE(http_probe::Post(address, port, "/api/rollout/pause?name=r",
                              "Authorization: Bearer " + token + "x\r\n")
                 .status,
             401);
    QCOMPARE(http_probe::Post(address, port, "/api/rollout/pause?name=r",
                              "Authorization: bearer " + token + "\r\n")
                 .status,
             401);
    QCOMPARE(http_probe::Post(address, port, "/api/rollout/explode?name=r",
                              "Authorization: Bearer " + token + "\r\n")
                 .status,
             404);
    // Reading needs no token on loopback.
    QCOMPARE(http_probe::Get(address, port, "/api/history").status, 200);
  }

  void startIsRefusedBeyondLoopbackWithoutToken() {
    uvq::dashboard::DashboardConfig config;
    std::string problem;
    config.listen = *uvq::dashboard::ParseListenAddress("0.0.0.0:8080", problem);
    const auto refusal = uvq::dashboard::StartRefusal(config);
    QVERIFY(refusal.has_value());
    QVERIFY(refusal->find("needs --token-file") != std::string::npos);
    config.token = "a-token-of-enough-length";
    QVERIFY(!uvq::dashboard::StartRefusal(config).has_value());
    config.listen = *uvq::dashboard::ParseListenAddress("127.0.0.1:8080", problem);
    config.token.reset();
    QVERIFY(!uvq::dashboard::StartRefusal(config).has_value());
    config.allowActions = true;
    QVERIFY(uvq::dashboard::StartRefusal(config).has_value());
    for (const std::string bad : {"8080", "host:80", "127.0.0.1:", "127.0.0.1:70000",
                                  "127.0.0.1:80x", "0x7f.0.0.1:80", "[::1]:80"})
      QVERIFY2(!uvq::dashboard::ParseListenAddress(bad, problem), bad.c_str());
  }

  // A thousand idle connections and a hundred that send half a request and stall do not keep
  // a normal request from its answer, and the server answers again once they are gone.
  void manyIdleAndSlowConnectionsDoNotStopTheServer() {
    const std::string address = "127.0.19.7";
    DashboardRunner dashboard(address, sqlite_);
    QVERIFY2(dashboard.listening(), dashboard.problem().c_str());
    const uint16_t port = dashboard.port();
    {
      http_probe::HeldConnections idle(address, port, 1000);
      QCOMPARE(idle.size(), size_t{1000});
      http_probe::HeldConnections slow(address, port, 100, "GET /api/history HTTP/1.1\r\nHo");
      QCOMPARE(slow.size(), size_t{100});
      const http_probe::Answer answer = http_probe::Get(address, port, "/api/units");
      QCOMPARE(answer.status, 200);
    }
    QCOMPARE(http_probe::Get(address, port, "/api/history").status, 200);
  }
};

QTEST_GUILESS_MAIN(DashboardApiTest)
#include "DashboardApiTest.moc"
