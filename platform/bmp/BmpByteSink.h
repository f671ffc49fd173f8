#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Where the writer's bytes go, in order: a file being saved, or memory. A failure to write raises
// from Write; the writer does not catch it.
class TByteSink {
public:
    virtual ~TByteSink() = default;
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
};

class TMemorySink final : public TByteSink {
public:
    void Write(std::span<const std::uint8_t> bytes) override { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};
