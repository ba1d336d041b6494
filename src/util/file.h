// Whole-file helpers. None of them stops the caller: failures are logged and become an empty
// result or no effect. Relative names resolve in the program's directory (the working directory).
#pragma once

#include <string>
#include <string_view>

// Writes bytes so that a crash, a kill or a full disk never leaves a truncated file: the bytes go
// to name + ".tmp" in the same directory, are flushed to disk and renamed over the name. The old
// file's mode is kept; a name that is a symbolic link is written through to its target. Returns
// false (logging nothing) when any step fails; the old file is then untouched.
[[nodiscard]] bool WriteFileAtomically(const std::string& name, std::string_view bytes);

bool FileExists(const std::string& name);
// Size in decimal, "0" when the file cannot be opened.
std::string FileSizeText(const std::string& name);
// Whole file, or empty (logging "warning - unable to open %s for reading\n").
std::string FileRead(const std::string& name);
// Replaces the file through WriteFileAtomically; on failure logs
// "warning - unable to open %s for writing\n" and returns false.
bool FileWrite(const std::string& name, std::string_view bytes);
// Deletes and logs the outcome.
void FileDelete(const std::string& name);
// Copies source to destination and deletes the source only once the copy is safely written; an
// existing destination is never overwritten (and the source is still deleted, as before).
void FileArchive(const std::string& source, const std::string& destination);
// Text after the last "\" (or, without one, the last "/").
std::string FileNameOf(std::string_view path);
