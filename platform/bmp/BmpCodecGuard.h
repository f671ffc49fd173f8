#pragma once

#include <csetjmp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "BmpComplaint.h"

// What a C decoding library (libpng, libjpeg) and its callbacks share with us, and the one way its
// calls are made. Such a library reports an error by calling our error callback, which must not
// return: it jumps back into Run. A longjmp must not cross a C++ frame that has anything to
// destroy, so the callbacks catch what our source raises and keep it here, and each library call
// runs alone inside Run; the C++ exception is raised after Run returns, by Fail.
class TCodecGuard {
public:
    // `format` names the picture in messages: "PNG", "JPEG".
    TCodecGuard(const TBmpComplaint& complain, const char* format) : complain_(complain), format_(format) {}
    TCodecGuard(const TCodecGuard&) = delete;
    TCodecGuard& operator=(const TCodecGuard&) = delete;

    // Runs one library call; false when the library (or a callback) gave up. `call` holds only
    // references, and nothing here has a destructor.
    template <typename TCall>
    bool Run(const TCall& call)
    {
        if (setjmp(jump_))
            return false;
        call();
        return true;
    }

    // From a callback: back out of the library call to Run. The reasons below say why.
    [[noreturn]] void Escape() { std::longjmp(jump_, 1); }
    // The library's own words for its error.
    [[noreturn]] void EscapeWithReason(const char* reason)
    {
        std::snprintf(reason_, sizeof reason_, "%s", reason);
        Escape();
    }
    // The data ran out before the library was done with it.
    void NoteEnded() noexcept { ended_ = true; }
    // Our source failed; raised as it is.
    void NoteReadFailure(std::exception_ptr failure) noexcept { readFailure_ = std::move(failure); }
    // The library could not allocate what it needed.
    void NoteOutOfMemory() noexcept { outOfMemory_ = true; }

    bool Ended() const noexcept { return ended_; }
    bool ReadFailed() const noexcept { return readFailure_ != nullptr; }
    const TBmpComplaint& Complain() const noexcept { return complain_; }

    // Raises what made a call give up: the source's failure, the data's end ("cut short"), a
    // failed allocation (std::bad_alloc, named by the reader), or the library's reason.
    [[noreturn]] void Fail() const
    {
        if (readFailure_)
            std::rethrow_exception(readFailure_);
        if (ended_)
            complain_.Truncated(std::string("the file ends inside its ") + format_ + " picture");
        if (outOfMemory_)
            throw std::bad_alloc();
        complain_.Damaged(std::string("its ") + format_ + " picture cannot be decoded (" + reason_ + ")");
    }

private:
    std::jmp_buf jump_ {};
    const TBmpComplaint& complain_;
    const char* format_;
    char reason_[256] = "";
    bool ended_ = false;
    bool outOfMemory_ = false;
    std::exception_ptr readFailure_;
};
