// The configuration store: one process-wide map from key to value text, loaded from "vorb.cfg",
// completed with defaults and written back at every start. Integer values are stored as decimal
// text and converted on every read. One mutex guards the store for its few reads after start-up
// (the link thread reads it whenever it builds a connection).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Empties the store, then loads the file (a missing file leaves it empty, with a warning).
void ConfigRead(const std::string& fileName);
// Replaces the file with every entry in key order, "key = value" per line, crash-safely.
void ConfigWrite(const std::string& fileName);

std::string ConfigGetString(std::string_view key, std::string_view fallback);
// Like atoi of the stored value (saturating); the fallback when the key is absent.
int32_t ConfigGetInt(std::string_view key, int32_t fallback);
void ConfigSetString(std::string_view key, std::string value);
void ConfigSetInt(std::string_view key, int32_t value);
void ConfigDelete(std::string_view key);

// One line of the file (without its line break) as key and value, or nullopt when the line is
// skipped: empty, a comment, no "=", or nothing but spaces after the "=".
std::optional<std::pair<std::string, std::string>> ParseConfigLine(std::string_view line);

// The entries a file with these contents yields under the reader's line rules (later lines win);
// ConfigRead loads its result into the store. Pure, so tests and the fuzzer need no disk.
std::map<std::string, std::string, std::less<>> ConfigParse(std::string_view contents);

// Longest line the reader takes; the rest of a longer physical line is skipped.
inline constexpr std::size_t kMaxConfigLine = 1022;
