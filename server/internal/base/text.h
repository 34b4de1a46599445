// UTF-8 and rune helpers. Text limits count Unicode code points ("runes").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::base {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one rune at s[i]; sets len to the bytes consumed (1 for an invalid byte,
// which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Every invalid byte sequence replaced with U+FFFD (one per invalid byte, as a decoder reads it).
std::string SanitizeUTF8(std::string_view s);
// Each run of invalid bytes replaced with a single "?".
std::string QuestionInvalidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);
std::vector<char32_t> Runes(std::string_view s);
std::string FromRunes(const std::vector<char32_t>& r, size_t from = 0, size_t to = SIZE_MAX);
// The first n runes when the text has more than n, else the text unchanged.
std::string clip(std::string_view s, size_t n);
bool IsUnicodeSpace(char32_t r);
// White space (Unicode) removed at both ends.
std::string TrimSpace(std::string_view s);
// True when r belongs to the Han script.
bool IsHan(char32_t r);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
// Standard base64 (RFC 4648 alphabet, padded with "="), by OpenSSL.
std::string Base64(std::string_view data);

}  // namespace pelmora::base
