#pragma once

// Registry names (commands, unit types, SynthDefs, parameters) are kept as 32-bit words: the text
// followed by 1 to 4 zero bytes so that it ends on a word boundary with at least one zero byte.
// Hashing and comparing then work a word at a time; the last word of a key is the first one whose
// fourth byte is zero.

#include <cstddef>
#include <cstdint>

// Thomas Wang's 32-bit integer hash (node IDs, and the step of the name hash).
int32_t IntHash(int32_t key);

// Hash of a name key: h = IntHash(h + w) over its words, read as little-endian 32-bit words.
int32_t NameHash(const int32_t* key);

// Whether two name keys hold the same words up to and including their last word.
bool NameKeyEqual(const int32_t* a, const int32_t* b);

// Number of 32-bit words of a name key, its last word included.
size_t NameKeyWords(const int32_t* key);

// Copies a text into name-key form; dst must hold strlen(src) / 4 + 1 words.
void str4cpy(int32_t* dst, const char* src);
