// Bencode: atoms to bytes and back. The encoder is exact and canonical. The decoder is forgiving
// in places (a list or dictionary may end with the data; any non-digit ends a string length) and
// advances by the canonical EncodedLength of what it decoded, never by the bytes it read. It logs
// every failure and returns null; a failure anywhere discards the enclosing containers. Nesting is
// bounded (kMaxDecodeDepth) and decoding runs in time linear in the input: non-canonical input
// that would make containers walk the same bytes again and again fails once the work passes a
// fixed multiple of its size ("error decoding - input too complex, halting decode").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bencode/atom.h"

inline constexpr int kMaxDecodeDepth = 512;

// Empty for a null pointer.
std::string Encode(const CAtom* atom);
// Appends the encoding to out: one buffer for the whole tree.
void EncodeTo(const CAtom& atom, std::string& out);
// Append one string or integer element, for answers and files built without atoms.
void AppendString(std::string& out, std::string_view text);
void AppendInteger(std::string& out, int64_t value);

std::string EncodeInt(const CAtomInt& atom);
std::string EncodeLong(const CAtomLong& atom);
std::string EncodeString(const CAtomString& atom);
std::string EncodeList(const CAtomList& atom);
std::string EncodeDicti(const CAtomDicti& atom);

// The element starting at pos, or null (logged).
[[nodiscard]] std::unique_ptr<CAtom> Decode(std::string_view data, std::size_t pos = 0);
// All of data as one element, or null (logged): for files this program wrote whole (the state
// files), where anything short of a whole encoding means damage and a partial table would be
// saved over the rest. Unlike Decode, every list and dictionary must end in its "e", every
// string must hold its declared bytes, integers and lengths must be written as the encoder
// writes them, no dictionary may repeat a key, and nothing may follow the element. Key order is
// not checked: a file whose keys are out of order loses nothing.
[[nodiscard]] std::unique_ptr<CAtom> DecodeComplete(std::string_view data);
[[nodiscard]] std::unique_ptr<CAtom> DecodeInt(std::string_view data, std::size_t pos);
[[nodiscard]] std::unique_ptr<CAtom> DecodeString(std::string_view data, std::size_t pos);
[[nodiscard]] std::unique_ptr<CAtom> DecodeList(std::string_view data, std::size_t pos);
[[nodiscard]] std::unique_ptr<CAtom> DecodeDicti(std::string_view data, std::size_t pos);
// The first element of the file, or null ("warning - unable to open %s for reading" when the
// file cannot be opened).
[[nodiscard]] std::unique_ptr<CAtom> DecodeFile(const std::string& name);

// The bencoded body of every failed announce or scrape: d14:failure reason<len>:<message>e.
std::string FailureBody(std::string_view message);
