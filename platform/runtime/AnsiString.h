#pragma once

#include <string>
#include <string_view>

// 8-bit text whose characters are counted from 1, as the program's own texts are.
class AnsiString {
public:
    AnsiString() = default;
    AnsiString(const char* text) : text_(text) {}
    AnsiString(std::string text) : text_(std::move(text)) {}

    int Length() const noexcept { return static_cast<int>(text_.size()); }
    bool IsEmpty() const noexcept { return text_.empty(); }

    // Raises ERangeError for an index outside 1 to Length().
    char operator[](int index) const;

    const std::string& str() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_.c_str(); }

    friend AnsiString operator+(const AnsiString& a, const AnsiString& b) { return AnsiString(a.text_ + b.text_); }
    friend AnsiString operator+(const AnsiString& a, char c) { return AnsiString(a.text_ + c); }
    friend bool operator==(const AnsiString&, const AnsiString&) = default;

private:
    std::string text_;
};
