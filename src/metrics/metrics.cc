/*
 * Counts events into numbered slots and renders them, with a set of gauges, as one text. Each
 * Count or Add call works out a slot and bumps it in the calling thread's shard, which joins the
 * registry on the thread's first count and is folded into the retired totals when the thread ends.
 * RenderMetrics sums retired and live shards once, then writes each metric's head followed by its
 * samples. Gauges and task times bypass the shards and live in global atomics that are read as
 * their lines are written. The label tables, the enums and the slot bases must agree in order,
 * since plain indexes tie them together.
 */
#include "metrics/metrics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "util/globals.h"

namespace metrics {
namespace {

// The label values of an answer's outcome: "ok" for a peer list or statistics, then every
// failure text the tracker sends, then the two catch-alls. A fixed set, so that no client can
// make the exposition grow.
constexpr std::string_view kOutcomes[] = {
    "ok",
    "info hash missing",
    "info hash not of length 20",
    "requested download is not authorized for use with this tracker",
    "Your IP has been banned from this tracker.",
    "Your IP has not been cleared for use on this tracker.",
    "This tracker does not allow client spoofing. Please disable client spoofing in your client "
    "configuration.",
    "Client Version is banned. Check with the tracker administrator",
    "invalid event",
    "port missing",
    "uploaded missing",
    "downloaded missing",
    "left missing",
    "peer id not of length 20",
    "Listen port is blacklisted from this server, please adjust your settings",
    "Amount reported downloaded is invaild",
    "Amount reported uploaded is invaild",
    "403 Forbidden",
    "other",
};
constexpr std::size_t kOutcomeCount = std::size(kOutcomes);
constexpr std::size_t kOk = 0;
// The place of the "Listen port" text in kOutcomes, counted from 0. Inserting a text before it
// moves it, and the assertion below then stops the build.
constexpr std::size_t kBlacklisted = 14;
// The last entry must stay the catch-all: OutcomeIndex searches only the entries before it.
constexpr std::size_t kOther = kOutcomeCount - 1;
static_assert(kOutcomes[kBlacklisted].starts_with("Listen port "));

constexpr std::string_view kTransports[] = {"http", "udp"};
constexpr std::size_t kTransportCount = std::size(kTransports);

// Indexed by the value of Refusal, so the order here must follow the enum; nothing checks that at
// build time.
constexpr std::string_view kRefusals[] = {"limit",     "idle",      "timeout",
                                          "malformed", "too_large", "accept_error"};
constexpr std::size_t kRefusalCount = std::size(kRefusals);

constexpr std::string_view kTasks[] = {
    "parse_allowed",  "refresh_allowed", "refresh_stats", "save_dfile",     "write_dfile",
    "refresh_static", "expire",          "dump_xml",      "link_announces", "dump_rss",
};
constexpr std::size_t kTaskCount = static_cast<std::size_t>(Task::kCount);
// Catches a task added on one side only. Two names swapped would still pass, and their figures
// would appear under each other's label.
static_assert(std::size(kTasks) == kTaskCount);

// The places of the per-thread counters.
constexpr std::size_t kAnnounceBase = 0;
// Announces and scrapes each take a block of transports times outcomes. With 2 transports and 19
// outcomes the announces fill slots 0 to 37, the scrapes start at 38 and the accepted connections
// sit at 76.
constexpr std::size_t kScrapeBase = kAnnounceBase + kTransportCount * kOutcomeCount;
constexpr std::size_t kAccepted = kScrapeBase + kTransportCount * kOutcomeCount;
constexpr std::size_t kRefusedBase = kAccepted + 1;
constexpr std::size_t kBytesIn = kRefusedBase + kRefusalCount;
constexpr std::size_t kBytesOut = kBytesIn + 1;
constexpr std::size_t kStatements = kBytesOut + 1;
constexpr std::size_t kStatementErrors = kStatements + 1;
// Each base is derived from the one before, so a new outcome or refusal shifts the later slots by
// itself. A new counter must go before this line, or it would lie outside the arrays.
constexpr std::size_t kSlots = kStatementErrors + 1;

using Counts = std::array<uint64_t, kSlots>;

// One thread's counters, alone on their cache lines.
struct alignas(64) Shard {
  // Atomic although only one thread writes, because Sum reads the values from another thread while
  // they change; plain integers would make that a data race.
  std::array<std::atomic<uint64_t>, kSlots> values{};
};

// Every live thread's shard, and what the threads that ended had counted.
class Registry {
 public:
  void Join(Shard* shard) {
    std::scoped_lock lock(m_lock);
    m_live.push_back(shard);
  }
  // Folding the counts in and removing the shard happen under one lock, so Sum finds a finished
  // thread's counts exactly once: in the live shard before, in m_retired after. Otherwise a total
  // could dip or count twice.
  void Leave(Shard* shard) {
    std::scoped_lock lock(m_lock);
    for (std::size_t i = 0; i < kSlots; ++i) {
      m_retired[i] += shard->values[i].load(std::memory_order_relaxed);
    }
    std::erase(m_live, shard);
  }
  // The lock holds off threads that join or leave, not those that count, so Add never waits for a
  // scrape. It also keeps each listed shard alive while it is read.
  Counts Sum() {
    std::scoped_lock lock(m_lock);
    Counts sum = m_retired;
    for (const Shard* shard : m_live) {
      for (std::size_t i = 0; i < kSlots; ++i) {
        sum[i] += shard->values[i].load(std::memory_order_relaxed);
      }
    }
    return sum;
  }

 private:
  std::mutex m_lock;
  std::vector<Shard*> m_live;
  Counts m_retired{};
};

Registry& TheRegistry() {
  // Never destroyed: a thread that ends while the process exits still folds its counts into it.
  static Registry* const registry = std::make_unique<Registry>().release();
  return *registry;
}

struct LocalShard {
  LocalShard() { TheRegistry().Join(&shard); }
  // The destructor's body runs before the shard member is destroyed, so the registry can still
  // read it here.
  ~LocalShard() { TheRegistry().Leave(&shard); }
  LocalShard(const LocalShard&) = delete;
  LocalShard& operator=(const LocalShard&) = delete;
  Shard shard;
};

// Only this thread writes its shard, so a load and a store do what an atomic add would, without
// the locked instruction.
void Add(std::size_t slot, uint64_t amount) {
  // Built on the thread's first count and destroyed when the thread ends, so a thread that never
  // counts costs nothing.
  thread_local LocalShard local;
  std::atomic<uint64_t>& value = local.shard.values[slot];
  value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// Maps a failure text to its slot offset by exact comparison. "Listen port 6881 is blacklisted
// from this server, please adjust your settings" gives 14 through its beginning and end, with
// whatever stands between them ignored; "port missing" gives 9, and an unknown text gives kOther.
// The loop starts at 1, so the literal text "ok" passed as a failure counts as "other", not as a
// success.
std::size_t OutcomeIndex(std::string_view failure) {
  if (failure.empty()) return kOk;
  if (failure.starts_with("Listen port ") &&
      failure.ends_with(" is blacklisted from this server, please adjust your settings")) {
    return kBlacklisted;
  }
  for (std::size_t i = 1; i < kOther; ++i) {
    if (i != kBlacklisted && kOutcomes[i] == failure) return i;
  }
  return kOther;
}

std::size_t TransportIndex(Transport transport) { return static_cast<std::size_t>(transport); }

// Gauges, one writer each.
std::atomic<int64_t> gOpen{0};
std::atomic<int64_t> gTorrents{0};
std::atomic<int64_t> gPeers{0};
std::atomic<int64_t> gSeeders{0};
std::atomic<bool> gLinkConfigured{false};
std::atomic<int64_t> gLinksUp{0};
// Zero can serve as the mark because the value is otherwise a reading of the steady clock.
std::atomic<int64_t> gLastSaveNs{0};  // 0: no save yet
std::atomic<uint64_t> gSaves{0};

// Slices add to runningNs and totalNs together, and finishing a run moves runningNs into lastNs.
// Slices of 2 ms and 3 ms followed by a finish leave lastNs at 5 ms, runningNs at 0 and runs one
// higher. totalNs therefore also holds the time of a run that has not finished.
struct TaskTimes {
  std::atomic<int64_t> runningNs{0};  // the run under way so far
  std::atomic<int64_t> lastNs{0};     // the last finished run
  std::atomic<int64_t> totalNs{0};
  std::atomic<uint64_t> runs{0};
};
std::array<TaskTimes, kTaskCount> gTasks;

// Appends a label value with the escapes of the text format.
void AppendLabel(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendHead(std::string& out, std::string_view name, std::string_view type,
                std::string_view help) {
  // The help text goes out as it is, without escapes, so callers must pass one without newlines or
  // backslashes.
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendSeconds(std::string& out, int64_t nanoseconds) {
  char text[32];
  // Six decimals give microseconds: 1500000 ns becomes "0.001500". The largest int64_t of
  // nanoseconds is about 9.2 billion seconds, 17 characters in this form, so the buffer holds any
  // value.
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(nanoseconds) / 1e9);
  out += text;
}

// name{key="value",...} number
void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                  std::string_view number) {
  out += name;
  // Without labels the braces are left out altogether, giving "name number".
  if (labels.size() > 0) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : labels) {
      if (!first) out += ',';
      first = false;
      out += key;
      out += "=\"";
      AppendLabel(out, value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += number;
  out += '\n';
}

void AppendSample(std::string& out, std::string_view name,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                  int64_t number) {
  // Serves the signed gauges. The unsigned counters are turned into text by their callers and use
  // the other overload, so they never pass through a signed type.
  AppendSample(out, name, labels, std::to_string(number));
}

void AppendOutcomes(std::string& out, std::string_view name, const Counts& counts,
                    std::size_t base) {
  // Writes every pair, zeros included, so a series exists from the first scrape and does not
  // appear only with its first event. The index repeats the layout CountAnnounce and CountScrape
  // use, and the three must change together.
  for (std::size_t t = 0; t < kTransportCount; ++t) {
    for (std::size_t o = 0; o < kOutcomeCount; ++o) {
      AppendSample(out, name, {{"transport", kTransports[t]}, {"outcome", kOutcomes[o]}},
                   std::to_string(counts[base + t * kOutcomeCount + o]));
    }
  }
}

}  // namespace

void CountAnnounce(Transport transport, std::string_view failure) {
  // A UDP announce that failed with "invalid event" lands in 0 + 1 * 19 + 8 = slot 27.
  Add(kAnnounceBase + TransportIndex(transport) * kOutcomeCount + OutcomeIndex(failure), 1);
}

void CountScrape(Transport transport, std::string_view failure) {
  Add(kScrapeBase + TransportIndex(transport) * kOutcomeCount + OutcomeIndex(failure), 1);
}

void CountConnectionOpened() {
  Add(kAccepted, 1);
  // An atomic add, unlike the shard counters, because all threads share this one number and the
  // closing may be counted on another thread than the opening.
  gOpen.fetch_add(1, std::memory_order_relaxed);
}

void CountConnectionClosed() { gOpen.fetch_sub(1, std::memory_order_relaxed); }

void CountConnectionRefused(Refusal reason) {
  // The enum value is used as an offset unchecked; one without an entry in kRefusals would run on
  // into the byte counters.
  Add(kRefusedBase + static_cast<std::size_t>(reason), 1);
}

void AddBytesIn(uint64_t bytes) { Add(kBytesIn, bytes); }

void AddBytesOut(uint64_t bytes) { Add(kBytesOut, bytes); }

void CountStatement(bool failed) {
  // A failed statement counts in both slots, so the errors are a part of the statements and not an
  // addition to them.
  Add(kStatements, 1);
  if (failed) Add(kStatementErrors, 1);
}

void SetPeerTotals(int64_t torrents, int64_t peers, int64_t seeders) {
  // Three separate stores: a scrape between them can pair the new number of torrents with the old
  // number of peers.
  gTorrents.store(torrents, std::memory_order_relaxed);
  gPeers.store(peers, std::memory_order_relaxed);
  gSeeders.store(seeders, std::memory_order_relaxed);
}

// The steady clock does not jump when the system time is set. Its zero point is arbitrary, so only
// differences between two readings mean anything.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AddTaskTime(Task task, int64_t nanoseconds) {
  TaskTimes& times = gTasks[static_cast<std::size_t>(task)];
  // Rare enough for real atomic adds: a save can run on the main thread as well as the writer.
  times.runningNs.fetch_add(nanoseconds, std::memory_order_relaxed);
  times.totalNs.fetch_add(nanoseconds, std::memory_order_relaxed);
}

void FinishTaskRun(Task task) {
  TaskTimes& times = gTasks[static_cast<std::size_t>(task)];
  // The exchange reads and clears in one step. With a load and a separate store, a slice added by
  // another thread in between would be wiped out without ever showing in a run.
  times.lastNs.store(times.runningNs.exchange(0, std::memory_order_relaxed),
                     std::memory_order_relaxed);
  times.runs.fetch_add(1, std::memory_order_relaxed);
}

TaskTimer::TaskTimer(Task task) : m_task(task), m_startNs(NowNs()) {}

TaskTimer::~TaskTimer() {
  // The time must be added before the run is finished, or it would count towards the next run.
  // Being in the destructor, both steps also happen on an early return or an exception.
  AddTaskTime(m_task, NowNs() - m_startNs);
  FinishTaskRun(m_task);
}

void NoteStateSaved() {
  gLastSaveNs.store(NowNs(), std::memory_order_relaxed);
  gSaves.fetch_add(1, std::memory_order_relaxed);
}

void SetLinkState(bool configured, int64_t connected) {
  gLinkConfigured.store(configured, std::memory_order_relaxed);
  gLinksUp.store(connected, std::memory_order_relaxed);
}

// The view points into the constant table, so it stays valid for the life of the program.
std::string_view OutcomeLabel(std::string_view failure) { return kOutcomes[OutcomeIndex(failure)]; }

std::string RenderMetrics() {
  // One snapshot serves all the counters below, while gauges and task times are loaded as their
  // lines are written and may be slightly newer.
  const Counts counts = TheRegistry().Sum();
  std::string out;
  // Room set aside to spare repeated growth, not a limit: a longer text still grows the string.
  out.reserve(16384);

  AppendHead(out, "vorb_announces_total", "counter",
             "Announces answered, by transport and outcome (ok or the failure text sent).");
  AppendOutcomes(out, "vorb_announces_total", counts, kAnnounceBase);
  AppendHead(out, "vorb_scrapes_total", "counter",
             "Scrapes answered, by transport and outcome (ok or the failure sent).");
  AppendOutcomes(out, "vorb_scrapes_total", counts, kScrapeBase);

  AppendHead(out, "vorb_torrents", "gauge", "Torrents in the peers table.");
  AppendSample(out, "vorb_torrents", {}, gTorrents.load(std::memory_order_relaxed));
  AppendHead(out, "vorb_peers", "gauge", "Peers in the peers table.");
  AppendSample(out, "vorb_peers", {}, gPeers.load(std::memory_order_relaxed));
  AppendHead(out, "vorb_seeders", "gauge", "Peers in the peers table with nothing left.");
  AppendSample(out, "vorb_seeders", {}, gSeeders.load(std::memory_order_relaxed));

  AppendHead(out, "vorb_connections_open", "gauge", "HTTP connections open now.");
  AppendSample(out, "vorb_connections_open", {}, gOpen.load(std::memory_order_relaxed));
  AppendHead(out, "vorb_connections_accepted_total", "counter", "HTTP connections accepted.");
  AppendSample(out, "vorb_connections_accepted_total", {}, std::to_string(counts[kAccepted]));
  AppendHead(out, "vorb_connections_refused_total", "counter",
             "HTTP connections the listener turned away or closed on its own, by reason.");
  for (std::size_t r = 0; r < kRefusalCount; ++r) {
    AppendSample(out, "vorb_connections_refused_total", {{"reason", kRefusals[r]}},
                 std::to_string(counts[kRefusedBase + r]));
  }

  AppendHead(out, "vorb_received_bytes_total", "counter", "Bytes received from clients.");
  AppendSample(out, "vorb_received_bytes_total", {}, std::to_string(counts[kBytesIn]));
  AppendHead(out, "vorb_sent_bytes_total", "counter", "Bytes sent to clients.");
  AppendSample(out, "vorb_sent_bytes_total", {}, std::to_string(counts[kBytesOut]));

  AppendHead(out, "vorb_database_statements_total", "counter", "Database statements run.");
  AppendSample(out, "vorb_database_statements_total", {}, std::to_string(counts[kStatements]));
  AppendHead(out, "vorb_database_errors_total", "counter", "Database statements that failed.");
  AppendSample(out, "vorb_database_errors_total", {}, std::to_string(counts[kStatementErrors]));

  AppendHead(out, "vorb_link_configured", "gauge",
             "1 when this tracker is a primary or a secondary of a tracker link.");
  AppendSample(out, "vorb_link_configured", {},
               gLinkConfigured.load(std::memory_order_relaxed) ? 1 : 0);
  AppendHead(out, "vorb_link_connected", "gauge", "Tracker links up now.");
  AppendSample(out, "vorb_link_connected", {}, gLinksUp.load(std::memory_order_relaxed));

  AppendHead(out, "vorb_task_runs_total", "counter", "Runs of each periodic task finished.");
  // Tasks are walked once per metric instead of once in all, because the text format wants all
  // samples of a metric in one group under its head.
  for (std::size_t t = 0; t < kTaskCount; ++t) {
    AppendSample(out, "vorb_task_runs_total", {{"task", kTasks[t]}},
                 std::to_string(gTasks[t].runs.load(std::memory_order_relaxed)));
  }
  AppendHead(out, "vorb_task_seconds_total", "counter",
             "Time spent in each periodic task, every slice of a task counted.");
  for (std::size_t t = 0; t < kTaskCount; ++t) {
    std::string seconds;
    AppendSeconds(seconds, gTasks[t].totalNs.load(std::memory_order_relaxed));
    AppendSample(out, "vorb_task_seconds_total", {{"task", kTasks[t]}}, seconds);
  }
  AppendHead(out, "vorb_task_last_run_seconds", "gauge",
             "Duration of each periodic task's last finished run.");
  for (std::size_t t = 0; t < kTaskCount; ++t) {
    std::string seconds;
    AppendSeconds(seconds, gTasks[t].lastNs.load(std::memory_order_relaxed));
    AppendSample(out, "vorb_task_last_run_seconds", {{"task", kTasks[t]}}, seconds);
  }

  AppendHead(out, "vorb_dfile_saves_total", "counter", "Times the dfile was written whole.");
  AppendSample(out, "vorb_dfile_saves_total", {},
               std::to_string(gSaves.load(std::memory_order_relaxed)));
  // Absent until the first save: an age since nothing would read as a fresh save.
  if (const int64_t saved = gLastSaveNs.load(std::memory_order_relaxed); saved != 0) {
    AppendHead(out, "vorb_dfile_save_age_seconds", "gauge",
               "Seconds since the dfile was last written whole.");
    std::string seconds;
    // The save time was loaded once, before this reading of a clock that never runs backwards, so
    // the age cannot be negative.
    AppendSeconds(seconds, NowNs() - saved);
    AppendSample(out, "vorb_dfile_save_age_seconds", {}, seconds);
  }

  AppendHead(out, "vorb_uptime_seconds", "gauge", "Seconds since the tracker started.");
  AppendSample(out, "vorb_uptime_seconds", {}, static_cast<int64_t>(GetUptime()));
  return out;
}

}  // namespace metrics
