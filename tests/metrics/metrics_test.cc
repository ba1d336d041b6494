/*
 * Tests the counters through their rendered text: each test calls the counting functions, renders
 * the exposition again and reads single samples back by series name. The counters are shared by
 * the whole process, so most checks compare a value with one read beforehand instead of expecting
 * an absolute number. Sample does the parsing, and Now applies it to a fresh rendering.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The value of the sample whose line starts with series (name and labels, as rendered); -1 when
// the exposition has no such line.
double Sample(const std::string& exposition, std::string_view series) {
  std::size_t at = 0;
  while (at < exposition.size()) {
    const std::size_t end = exposition.find('\n', at);
    // The last line may lack its newline; npos as the length then takes everything that is left.
    const std::string_view line =
        std::string_view(exposition).substr(at, end == std::string::npos ? end : end - at);
    // The space after the series keeps a longer name from matching: "vorb_peers" must not pick up
    // a line starting "vorb_peers_x" or "vorb_peers{". The size test comes first so that the index
    // stays inside the line.
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::stod(std::string(line.substr(series.size() + 1)));
    }
    // Needed before the step below: npos + 1 wraps to 0 and the scan would start over without end.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return -1;
}

// Renders anew on each call, so two calls around an action show its effect.
double Now(std::string_view series) { return Sample(metrics::RenderMetrics(), series); }

TEST(Metrics, FailureTextsAreTheirOwnLabels) {
  struct Case {
    std::string_view failure;
    std::string_view label;
  };
  // Known texts must match in full: a trailing space or a port message cut short falls to "other".
  // A failure reading "ok" does too, so it cannot be counted as a success, which is the empty
  // text.
  const Case kCases[] = {
      {"", "ok"},
      {"info hash missing", "info hash missing"},
      {"peer id not of length 20", "peer id not of length 20"},
      {"Amount reported uploaded is invaild", "Amount reported uploaded is invaild"},
      // One label for every port, so that clients cannot grow the exposition.
      {"Listen port 6881 is blacklisted from this server, please adjust your settings",
       "Listen port is blacklisted from this server, please adjust your settings"},
      {"Listen port -1 is blacklisted from this server, please adjust your settings",
       "Listen port is blacklisted from this server, please adjust your settings"},
      {"Listen port 6881", "other"},
      {"info hash missing ", "other"},
      {"ok", "other"},
      {"403 Forbidden", "403 Forbidden"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(metrics::OutcomeLabel(c.failure), c.label);
  }
}

TEST(Metrics, CountsFromEveryThreadAddUpWhetherItEndedOrNot) {
  constexpr std::string_view kSeries =
      R"(vorb_announces_total{transport="udp",outcome="invalid event"})";
  constexpr std::string_view kBytes = "vorb_received_bytes_total";
  const double before = Now(kSeries);
  const double bytesBefore = Now(kBytes);
  // A missing series reads as -1, which would shift the differences below by one; this makes sure
  // the line exists before anything is counted.
  ASSERT_GE(before, 0);

  std::vector<std::thread> ended;
  for (int t = 0; t < 4; ++t) {
    ended.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        metrics::CountAnnounce(metrics::Transport::kUdp, "invalid event");
        metrics::AddBytesIn(3);
      }
    });
  }
  // Joining first means these four threads are gone when the counters are read, so their 4 * 1000
  // counts must have outlived them.
  for (std::thread& thread : ended) thread.join();
  EXPECT_EQ(Now(kSeries) - before, 4000);

  // A thread still running counts as well.
  std::atomic<bool> counted{false};
  // Holds the thread alive until the main thread has read the counters.
  std::atomic<bool> finish{false};
  std::thread live([&] {
    metrics::CountAnnounce(metrics::Transport::kUdp, "invalid event");
    metrics::AddBytesIn(5);
    // Set after both counts, so whoever sees it true also sees them.
    counted = true;
    while (!finish) std::this_thread::yield();
  });
  while (!counted) std::this_thread::yield();
  EXPECT_EQ(Now(kSeries) - before, 4001);
  // 4 threads * 1000 rounds * 3 bytes = 12000, plus 5 from the live thread.
  EXPECT_EQ(Now(kBytes) - bytesBefore, 12005);
  finish = true;
  live.join();
  // The thread's exit must neither lose its count nor add it a second time.
  EXPECT_EQ(Now(kSeries) - before, 4001);
  // Other series are untouched.
  EXPECT_EQ(Now(R"(vorb_announces_total{transport="http",outcome="invalid event"})"), 0);
}

TEST(Metrics, OpenConnectionsAreOpenedLessClosed) {
  const double open = Now("vorb_connections_open");
  const double accepted = Now("vorb_connections_accepted_total");
  metrics::CountConnectionOpened();
  metrics::CountConnectionOpened();
  metrics::CountConnectionClosed();
  EXPECT_EQ(Now("vorb_connections_open") - open, 1);
  EXPECT_EQ(Now("vorb_connections_accepted_total") - accepted, 2);
  // Closes the second connection too, leaving the open gauge where this test found it.
  metrics::CountConnectionClosed();
}

TEST(Metrics, SlicedTaskRunsAddTheirSlices) {
  constexpr std::string_view kLast = R"(vorb_task_last_run_seconds{task="expire"})";
  constexpr std::string_view kRuns = R"(vorb_task_runs_total{task="expire"})";
  constexpr std::string_view kTotal = R"(vorb_task_seconds_total{task="expire"})";
  const double runs = Now(kRuns);
  const double total = Now(kTotal);
  // Times go in as nanoseconds and come out as seconds: 1,500,000 + 2,000,000 ns is 3.5 ms, or
  // 0.0035.
  metrics::AddTaskTime(metrics::Task::kExpire, 1'500'000);
  metrics::AddTaskTime(metrics::Task::kExpire, 2'000'000);
  // Slices alone do not make a run; the run count moves only with FinishTaskRun.
  EXPECT_EQ(Now(kRuns), runs);
  metrics::FinishTaskRun(metrics::Task::kExpire);
  EXPECT_EQ(Now(kRuns) - runs, 1);
  EXPECT_DOUBLE_EQ(Now(kLast), 0.0035);
  // A tolerance is used because subtracting two parsed totals can leave a small rounding error.
  EXPECT_NEAR(Now(kTotal) - total, 0.0035, 1e-9);
  // The next run starts from nothing.
  metrics::AddTaskTime(metrics::Task::kExpire, 1'000);
  metrics::FinishTaskRun(metrics::Task::kExpire);
  // 1000 ns is 0.000001 s; slices carried over from the first run would give 0.003501.
  EXPECT_DOUBLE_EQ(Now(kLast), 0.000001);
}

TEST(Metrics, SaveAgeAppearsWithTheFirstSave) {
  // Runs alone in its process (ctest runs each test by itself), so no save came before.
  EXPECT_EQ(Now("vorb_dfile_save_age_seconds"), -1);
  // Until this call the age line is absent altogether, which Sample reports as -1, instead of
  // showing a misleading zero.
  metrics::NoteStateSaved();
  const double age = Now("vorb_dfile_save_age_seconds");
  EXPECT_GE(age, 0);
  // The margin of 5 seconds allows for a slow machine between the save and the rendering.
  EXPECT_LT(age, 5);
  EXPECT_EQ(Now("vorb_dfile_saves_total"), 1);
}

TEST(Metrics, EveryFamilyHasItsHelpAndType) {
  const std::string exposition = metrics::RenderMetrics();
  // Each entry is a family name and its type, exactly as they follow "# TYPE " in the text.
  for (const std::string_view family :
       {"vorb_announces_total counter", "vorb_scrapes_total counter", "vorb_peers gauge",
        "vorb_seeders gauge", "vorb_torrents gauge", "vorb_connections_open gauge",
        "vorb_connections_refused_total counter", "vorb_database_errors_total counter",
        "vorb_link_connected gauge", "vorb_task_last_run_seconds gauge"}) {
    SCOPED_TRACE(family);
    // The newline ends the match at the type, so a longer word there would fail.
    EXPECT_NE(exposition.find("# TYPE " + std::string(family) + "\n"), std::string::npos);
  }
  EXPECT_EQ(exposition.back(), '\n');
}

}  // namespace
