#pragma once

// Splits a text into the tokens between separators (colon-separated directory lists). Each token
// is copied, at most 255 characters of it, into the parser's own buffer. Two separators in a row
// give an empty token; after the last token NextToken returns null.

class AL_StringParser {
public:
    AL_StringParser(const char* text, char separator);

    bool AtEnd() const { return mPos == nullptr || *mPos == 0; }
    const char* NextToken();

private:
    static constexpr int kTokenCapacity = 256;
    const char* mPos;
    char mSeparator;
    char mToken[kTokenCapacity];
};
