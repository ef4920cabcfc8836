#pragma once

namespace JsonText {

// Follows a left-to-right walk over JSON text and tells which characters
// belong to string literals, so that brackets and braces inside strings are
// not taken for structure. The text need not be valid JSON.
class StringSkipper {
public:
    // Takes the next character; true when it is part of a string literal
    // (its quotes included) and so carries no structure.
    bool skip(char c)
    {
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            return true;
        }
        if (c == '"') {
            inString_ = true;
            return true;
        }
        return false;
    }

private:
    bool inString_ = false;
    bool escaped_ = false;
};

} // namespace JsonText
