/*
 * Reads the caller's text through a kept pointer and copies each token into one buffer, which the
 * next token overwrites.
 */
#include "synth/common/StringParser.h"

AL_StringParser::AL_StringParser(const char* text, char separator) : mPos(text), mSeparator(separator) {
    mToken[0] = 0;
}

const char* AL_StringParser::NextToken() {
    if (AtEnd()) return nullptr;
    int length = 0;
    for (; *mPos && *mPos != mSeparator; ++mPos) {
        if (length < kTokenCapacity - 1) mToken[length++] = *mPos;
    }
    mToken[length] = 0;
    if (*mPos == mSeparator) ++mPos;
    return mToken;
}
