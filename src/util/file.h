// Whole-file helpers. None of them stops the caller: failures are logged and become an empty
// result or no effect. Relative names resolve in the program's directory (the working directory).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Who may read a file that a write creates. An existing file always keeps its own mode.
enum class NewFileMode {
  kShared,   // 0644 (less the umask): torrents, dumps, the dfile
  kPrivate,  // 0600: files that hold credentials (vorb.cfg, users.vorb)
};

// Writes bytes so that a crash, a kill or a full disk never leaves a truncated file: the bytes go
// to name + ".tmp" in the same directory, are flushed to disk and renamed over the name. The old
// file's mode is kept; a name that is a symbolic link is written through to its target. Returns
// false (logging nothing) when any step fails; the old file is then untouched.
[[nodiscard]] bool WriteFileAtomically(const std::string& name, std::string_view bytes,
                                       NewFileMode mode = NewFileMode::kShared);

// A regular file's bytes and its modification time.
struct RegularFile {
  std::string bytes;
  std::time_t modified = 0;
};
// The one reader of whole files (torrents, static files, served files, state files): opens
// without blocking (a FIFO would otherwise stall the main thread until some writer came),
// accepts regular files only and reads them whole. nullopt, logging nothing, when the name is
// missing, is no regular file or cannot be read.
[[nodiscard]] std::optional<RegularFile> ReadRegularFile(const std::string& name);

// Whether name is a regular file that can be opened for reading.
bool FileExists(const std::string& name);
// Size in decimal, "0" when the file cannot be opened.
std::string FileSizeText(const std::string& name);
// ReadRegularFile's bytes, or empty (logging "warning - unable to open %s for reading\n").
std::string FileRead(const std::string& name);
// Replaces the file through WriteFileAtomically; on failure logs
// "warning - unable to open %s for writing\n" and returns false.
bool FileWrite(const std::string& name, std::string_view bytes);
// Deletes and logs the outcome.
void FileDelete(const std::string& name);
// Copies source into the archive and deletes the source only once the copy is safely on disk.
// Nothing in the archive is ever overwritten: when something already has the destination's name,
// the copy goes to the first free name of destination + ".1", ".2" and so on (the number after
// the whole name, so an archived "x.torrent.1" is never taken for a torrent by a scan). When no
// copy can be written the source stays where it was.
void FileArchive(const std::string& source, const std::string& destination);
// Text after the last "\" or "/", whichever comes last; the whole text when it has neither.
std::string FileNameOf(std::string_view path);
