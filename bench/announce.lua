-- Realistic announces for wrk, and a check of every answer.
--
--   wrk -t THREADS ... -s bench/announce.lua URL -- HASHES MODE PHASE THREADS [PEERS [SEED [DONE]]]
--
-- HASHES  file with one info hash per line as 40 hex digits (bench/run writes it; the same file
--         is opentracker's whitelist)
-- MODE    "keep-alive" or "close": the value of every request's Connection header
-- PHASE   "warmup": each thread announces its share of the peer pool once, with event=started,
--         then stops; "load": random peers from the pool until wrk's duration is over
-- THREADS wrk's -t again: a thread's init runs before the next thread exists, so the script
--         cannot count them itself
-- PEERS   size of the peer pool (default 100000)
-- SEED    seed of the random draws (default 1); each thread adds its own number to it
-- DONE    warm-up only: a directory where each thread that has had all its answers creates
--         "done.<thread>". wrk always runs for its full duration, so whoever runs the warm-up
--         interrupts it (SIGINT) once every thread has left its file.
--
-- Peer i always announces the same torrent (i modulo the number of hashes), the same 20-byte
-- peer id and the same port, so the warm-up fills every swarm and the load phase only updates
-- peers: the number of peers held stays that of the pool. Ports are distinct within a swarm,
-- because some trackers key a peer by address and port and every peer here comes from
-- 127.0.0.1. Three peers in ten are seeders (left=0). Info hashes and peer ids are %-encoded
-- byte by byte, as clients do.
--
-- An answer scores only when it is a 200 whose body is a bencoded dictionary holding a "peers"
-- list or compact string; a "failure reason" or anything else is counted as bad. done() prints
-- one line starting "RESULT " with the counts and latencies for bench/bench.py to read, and one
-- starting "FAILURE " with the first answer that did not score, if any.

local threads = {}

-- Runs in wrk's setup environment, once per thread before the threads start.
function setup(thread)
  threads[#threads + 1] = thread
  thread:set("tid", #threads)
end

-- "%XX" of every byte value: encoding by table look-up keeps a peer's first request cheap.
local encoded = {}
for b = 0, 255 do encoded[b] = string.format("%%%02X", b) end

local function percent_encode(bytes)
  local parts = {}
  for k = 1, #bytes do parts[k] = encoded[bytes:byte(k)] end
  return table.concat(parts)
end

local function hex_to_bytes(hex)
  return (hex:gsub("%x%x", function(pair) return string.char(tonumber(pair, 16)) end))
end

-- A small deterministic generator (Park-Miller), so that every wrk process and every thread
-- derives the same peer ids without sharing state.
local function lcg(x)
  return (x * 48271) % 2147483647
end

-- Peer i's id, %-encoded: a client prefix and 12 bytes drawn from i.
local client_prefix = nil
local function encoded_peer_id(i)
  client_prefix = client_prefix or percent_encode("-WR4100-")
  local parts = { client_prefix }
  local x = (i * 2654435761 + 12345) % 2147483647
  if x == 0 then x = 1 end
  for k = 2, 13 do
    x = lcg(x)
    parts[k] = encoded[x % 256]
  end
  return table.concat(parts)
end

-- Thread state (set by init).
local hashes, prefixes, suffix
local npeers, nthreads, phase
local slice_next, slice_size, answered, done_dir, finished = 0, 0, 0, nil, false
-- Globals, so that done() can collect them with thread:get.
ok, bad_status, failures, malformed, peers_returned = 0, 0, 0, 0, 0
first_failure = nil

function init(args)
  local hash_file = args[1]
  local mode = args[2]
  phase = args[3]
  nthreads = tonumber(args[4] or "")
  npeers = tonumber(args[5] or "100000")
  local seed = tonumber(args[6] or "1")
  done_dir = args[7]
  if not hash_file or (mode ~= "keep-alive" and mode ~= "close") or
      (phase ~= "warmup" and phase ~= "load") or not nthreads or nthreads < 1 or
      not npeers or npeers < 1 or not seed then
    error("usage: -- HASHES keep-alive|close warmup|load THREADS [PEERS [SEED [DONE]]]")
  end

  hashes = {}
  local file = assert(io.open(hash_file, "r"))
  for line in file:lines() do
    local hex = line:match("^(%x+)%s*$")
    if hex and #hex == 40 then hashes[#hashes + 1] = percent_encode(hex_to_bytes(hex)) end
  end
  file:close()
  assert(#hashes > 0, "no info hashes in " .. hash_file)

  -- The request line's end and the headers, as wrk.format writes them (with wrk's Host).
  local sample = wrk.format("GET", "/", { ["Connection"] = mode,
                                         ["User-Agent"] = "wrk-announce/1.0" })
  suffix = sample:sub(#"GET /" + 1)
  prefixes = {}

  tid = tid or 1
  math.randomseed(seed * 1000 + tid)

  -- The warm-up splits the pool between the threads: thread t takes peers t-1, t-1+T, ...
  if phase == "warmup" then
    slice_next = 0
    slice_size = math.max(0, math.floor((npeers - tid) / nthreads) + 1)
  end
end

-- The part of peer i's announce that never changes, made on its first use rather than in
-- init: wrk runs the threads' init one after another while the first threads already send,
-- and counts those requests but not that time, so a slow init would inflate requests/s.
local function prefix(i)
  local text = prefixes[i]
  if text then return text end
  local k = math.floor(i / #hashes)
  -- Distinct per swarm (k differs), never one of the ports trackers commonly blacklist.
  local port = 10000 + (k * 500 + i % 500) % 50000
  local left = (i % 10 < 3) and "0" or tostring(1 + (i * 7919) % 1073741824)
  text = table.concat({
    "GET /announce?info_hash=", hashes[i % #hashes + 1],
    "&peer_id=", encoded_peer_id(i),
    "&port=", port,
    "&left=", left,
    "&compact=1&numwant=50&num_want=50",
  })
  prefixes[i] = text
  return text
end

local function announce(i, event)
  return prefix(i) .. "&uploaded=" .. math.random(0, 1000000000) ..
      "&downloaded=" .. math.random(0, 1000000000) ..
      (event and "&event=started" or "") .. suffix
end

function request()
  if phase == "warmup" then
    -- Past the end of the slice (answers were lost to socket errors) the slice is walked
    -- again: it fills the gaps and changes nothing for peers already held.
    if slice_size == 0 then return announce(0, true) end
    -- wrk also calls request() once to check the script before the run: that draw is lost, and
    -- the walk below wraps round to cover it.
    local i = (tid - 1) + (slice_next % slice_size) * nthreads
    slice_next = slice_next + 1
    return announce(i, true)
  end
  local i = math.random(0, npeers - 1)
  return announce(i, math.random(100) == 1)
end

-- The length of the compact "peers" string, or -1 for a peer list; nil when there is none.
local function peers_in(body)
  local at = body:find("5:peers", 1, true)
  if not at then return nil end
  local after = at + 7
  if body:sub(after, after) == "l" then return -1 end
  local digits = body:match("^(%d+):", after)
  if not digits then return nil end
  local length = tonumber(digits)
  if length % 6 ~= 0 or after + #digits + length > #body then return nil end
  return length / 6
end

-- The first answer that did not score, printable, for the report.
local function keep_failure(status, body)
  if first_failure then return end
  local shown = body:sub(1, 160):gsub("[^\32-\126]", function(c)
    return string.format("\\x%02x", c:byte())
  end)
  first_failure = string.format("status %d, body %s", status, shown)
end

function response(status, headers, body)
  answered = answered + 1
  local n = nil
  if status ~= 200 then
    bad_status = bad_status + 1
  elseif body:find("14:failure reason", 1, true) then
    failures = failures + 1
  elseif body:sub(1, 1) == "d" then
    n = peers_in(body)
    if n == nil then malformed = malformed + 1 end
  else
    malformed = malformed + 1
  end
  if n == nil then
    keep_failure(status, body)
  else
    ok = ok + 1
    if n > 0 then peers_returned = peers_returned + n end
  end
  if phase == "warmup" and answered >= slice_size and not finished then
    finished = true
    if done_dir then
      local mark = io.open(done_dir .. "/done." .. tid, "w")
      if mark then mark:close() end
    end
    wrk.thread:stop()
  end
end

function done(summary, latency, requests)
  local totals = { ok = 0, bad_status = 0, failures = 0, malformed = 0, peers_returned = 0 }
  for _, thread in ipairs(threads) do
    for key, _ in pairs(totals) do
      totals[key] = totals[key] + (thread:get(key) or 0)
    end
  end
  local failure = nil
  for _, thread in ipairs(threads) do
    failure = failure or thread:get("first_failure")
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT duration_us=%d requests=%d ok=%d bad_status=%d failures=%d malformed=%d " ..
    "peers_returned=%d connect=%d read=%d write=%d timeout=%d p50_us=%d p99_us=%d " ..
    "p999_us=%d mean_us=%.1f max_us=%d\n",
    summary.duration, summary.requests, totals.ok, totals.bad_status, totals.failures,
    totals.malformed, totals.peers_returned, e.connect, e.read, e.write, e.timeout,
    latency:percentile(50), latency:percentile(99), latency:percentile(99.9), latency.mean,
    latency.max))
  if failure then io.write("FAILURE " .. failure .. "\n") end
end
