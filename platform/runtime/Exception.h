#pragma once

#include <exception>
#include <string>

// The base of every error the program raises; the message is meant for the user.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}

    const std::string& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// An index or value outside its allowed range.
class ERangeError : public Exception {
public:
    ERangeError() : Exception("Range check error") {}
    using Exception::Exception;
};

// A file that cannot be opened for reading.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be created or written. ErrorCode() is the system's error number (errno) the
// failure came from, 0 where it came from none (a folder refused as the target, an empty picture).
class EFCreateError : public Exception {
public:
    explicit EFCreateError(std::string message, int errorCode = 0) : Exception(std::move(message)), errorCode_(errorCode) {}

    int ErrorCode() const noexcept { return errorCode_; }

private:
    int errorCode_;
};

// Memory that could not be had; the message names the file or the step and what it was for.
class EOutOfMemory : public Exception {
public:
    using Exception::Exception;
};
