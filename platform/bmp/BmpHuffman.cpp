#include "BmpHuffman.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

namespace {

// One code of T.4's tables: its bits as written there, and the run length it stands for.
struct TCode {
    std::string_view bits;
    int run;
};

// Terminating codes (runs 0 to 63) and make-up codes (multiples of 64 up to 1728) for white runs.
constexpr TCode kWhite[] = {
    { "00110101", 0 }, { "000111", 1 }, { "0111", 2 }, { "1000", 3 }, { "1011", 4 }, { "1100", 5 },
    { "1110", 6 }, { "1111", 7 }, { "10011", 8 }, { "10100", 9 }, { "00111", 10 }, { "01000", 11 },
    { "001000", 12 }, { "000011", 13 }, { "110100", 14 }, { "110101", 15 }, { "101010", 16 },
    { "101011", 17 }, { "0100111", 18 }, { "0001100", 19 }, { "0001000", 20 }, { "0010111", 21 },
    { "0000011", 22 }, { "0000100", 23 }, { "0101000", 24 }, { "0101011", 25 }, { "0010011", 26 },
    { "0100100", 27 }, { "0011000", 28 }, { "00000010", 29 }, { "00000011", 30 }, { "00011010", 31 },
    { "00011011", 32 }, { "00010010", 33 }, { "00010011", 34 }, { "00010100", 35 }, { "00010101", 36 },
    { "00010110", 37 }, { "00010111", 38 }, { "00101000", 39 }, { "00101001", 40 }, { "00101010", 41 },
    { "00101011", 42 }, { "00101100", 43 }, { "00101101", 44 }, { "00000100", 45 }, { "00000101", 46 },
    { "00001010", 47 }, { "00001011", 48 }, { "01010010", 49 }, { "01010011", 50 }, { "01010100", 51 },
    { "01010101", 52 }, { "00100100", 53 }, { "00100101", 54 }, { "01011000", 55 }, { "01011001", 56 },
    { "01011010", 57 }, { "01011011", 58 }, { "01001010", 59 }, { "01001011", 60 }, { "00110010", 61 },
    { "00110011", 62 }, { "00110100", 63 },
    { "11011", 64 }, { "10010", 128 }, { "010111", 192 }, { "0110111", 256 }, { "00110110", 320 },
    { "00110111", 384 }, { "01100100", 448 }, { "01100101", 512 }, { "01101000", 576 },
    { "01100111", 640 }, { "011001100", 704 }, { "011001101", 768 }, { "011010010", 832 },
    { "011010011", 896 }, { "011010100", 960 }, { "011010101", 1024 }, { "011010110", 1088 },
    { "011010111", 1152 }, { "011011000", 1216 }, { "011011001", 1280 }, { "011011010", 1344 },
    { "011011011", 1408 }, { "010011000", 1472 }, { "010011001", 1536 }, { "010011010", 1600 },
    { "011000", 1664 }, { "010011011", 1728 },
};

// The same for black runs.
constexpr TCode kBlack[] = {
    { "0000110111", 0 }, { "010", 1 }, { "11", 2 }, { "10", 3 }, { "011", 4 }, { "0011", 5 },
    { "0010", 6 }, { "00011", 7 }, { "000101", 8 }, { "000100", 9 }, { "0000100", 10 },
    { "0000101", 11 }, { "0000111", 12 }, { "00000100", 13 }, { "00000111", 14 }, { "000011000", 15 },
    { "0000010111", 16 }, { "0000011000", 17 }, { "0000001000", 18 }, { "00001100111", 19 },
    { "00001101000", 20 }, { "00001101100", 21 }, { "00000110111", 22 }, { "00000101000", 23 },
    { "00000010111", 24 }, { "00000011000", 25 }, { "000011001010", 26 }, { "000011001011", 27 },
    { "000011001100", 28 }, { "000011001101", 29 }, { "000001101000", 30 }, { "000001101001", 31 },
    { "000001101010", 32 }, { "000001101011", 33 }, { "000011010010", 34 }, { "000011010011", 35 },
    { "000011010100", 36 }, { "000011010101", 37 }, { "000011010110", 38 }, { "000011010111", 39 },
    { "000001101100", 40 }, { "000001101101", 41 }, { "000011011010", 42 }, { "000011011011", 43 },
    { "000001010100", 44 }, { "000001010101", 45 }, { "000001010110", 46 }, { "000001010111", 47 },
    { "000001100100", 48 }, { "000001100101", 49 }, { "000001010010", 50 }, { "000001010011", 51 },
    { "000000100100", 52 }, { "000000110111", 53 }, { "000000111000", 54 }, { "000000100111", 55 },
    { "000000101000", 56 }, { "000001011000", 57 }, { "000001011001", 58 }, { "000000101011", 59 },
    { "000000101100", 60 }, { "000001011010", 61 }, { "000001100110", 62 }, { "000001100111", 63 },
    { "0000001111", 64 }, { "000011001000", 128 }, { "000011001001", 192 }, { "000001011011", 256 },
    { "000000110011", 320 }, { "000000110100", 384 }, { "000000110101", 448 },
    { "0000001101100", 512 }, { "0000001101101", 576 }, { "0000001001010", 640 },
    { "0000001001011", 704 }, { "0000001001100", 768 }, { "0000001001101", 832 },
    { "0000001110010", 896 }, { "0000001110011", 960 }, { "0000001110100", 1024 },
    { "0000001110101", 1088 }, { "0000001110110", 1152 }, { "0000001110111", 1216 },
    { "0000001010010", 1280 }, { "0000001010011", 1344 }, { "0000001010100", 1408 },
    { "0000001010101", 1472 }, { "0000001011010", 1536 }, { "0000001011011", 1600 },
    { "0000001100100", 1664 }, { "0000001100101", 1728 },
};

// Make-up codes from 1792 to 2560, shared by both colours.
constexpr TCode kExtended[] = {
    { "00000001000", 1792 }, { "00000001100", 1856 }, { "00000001101", 1920 }, { "000000010010", 1984 },
    { "000000010011", 2048 }, { "000000010100", 2112 }, { "000000010101", 2176 }, { "000000010110", 2240 },
    { "000000010111", 2304 }, { "000000011100", 2368 }, { "000000011101", 2432 }, { "000000011110", 2496 },
    { "000000011111", 2560 },
};

// The longest code has 13 bits: a table indexed by the next 13 bits decodes any code in one look.
constexpr int kLookBits = 13;
// An EOL is 000000000001; no code starts with more than 7 zeros, so 11 zeros can only be an EOL
// (or the fill bits T.4 allows before one).
constexpr int kEolZeros = 11;

struct TEntry {
    std::int16_t run = 0;
    std::uint8_t length = 0; // 0: no code starts with these bits
};
using TTable = std::array<TEntry, std::size_t { 1 } << kLookBits>;

constexpr void Enter(TTable& table, const TCode& code)
{
    unsigned value = 0;
    for (char bit : code.bits)
        value = value << 1 | (bit == '1' ? 1u : 0u);
    const int free = kLookBits - static_cast<int>(code.bits.size());
    for (unsigned i = value << free; i < (value + 1) << free; ++i)
        table[i] = { static_cast<std::int16_t>(code.run), static_cast<std::uint8_t>(code.bits.size()) };
}

template <std::size_t N>
constexpr TTable TableOf(const TCode (&codes)[N])
{
    TTable table {};
    for (const TCode& code : codes)
        Enter(table, code);
    for (const TCode& code : kExtended)
        Enter(table, code);
    return table;
}

constexpr TTable kWhiteTable = TableOf(kWhite);
constexpr TTable kBlackTable = TableOf(kBlack);
static_assert(kWhiteTable[0b0011010100000].run == 0 && kWhiteTable[0b0011010100000].length == 8, "white 0 is 00110101");
static_assert(kBlackTable[0b0000001100101].run == 1728 && kBlackTable[0b0000001100101].length == 13, "black 1728");
static_assert(kBlackTable[0].length == 0 && kWhiteTable[0].length == 0, "zeros start no code");

// The bits of the stream, most significant first, through a 64-bit window.
class TBitReader {
public:
    explicit TBitReader(TByteStream& in) : in_(in) {}

    // Makes at least 57 bits visible, or all that are left.
    void Fill()
    {
        while (count_ <= 56) {
            const int byte = in_.Next();
            if (byte < 0)
                return;
            window_ |= std::uint64_t(byte) << (56 - count_);
            count_ += 8;
        }
    }
    // The next `n` bits (up to 57 after Fill), zeros past the end of the data.
    unsigned Peek(int n) const noexcept { return static_cast<unsigned>(window_ >> (64 - n)); }
    int Count() const noexcept { return count_; }
    // Drops the next `n` bits (1 to Count()); all 64 go at the end of an EOL after 63 zeros.
    void Skip(int n) noexcept
    {
        window_ = n < 64 ? window_ << n : 0;
        count_ -= n;
    }

    // Past the zeros (however many) and the 1 bit of an EOL; false where the data ends first.
    bool SkipEol()
    {
        for (;;) {
            Fill();
            if (count_ == 0)
                return false;
            if (window_ == 0) {
                count_ = 0;
                continue;
            }
            const int zeros = std::countl_zero(window_);
            if (zeros >= count_)
                return false;
            Skip(zeros + 1);
            return true;
        }
    }

    // Past the next EOL, however far off; false where the data ends first.
    bool FindEol()
    {
        for (;;) {
            Fill();
            if (count_ < kEolZeros + 1)
                return false;
            if (Peek(kEolZeros) == 0)
                return SkipEol();
            Skip(1);
        }
    }

private:
    TByteStream& in_;
    std::uint64_t window_ = 0;
    int count_ = 0;
};

// Sets the bits of pixels [from, to) of a 1-bit row: index 1.
void SetBlack(std::uint8_t* row, int from, int to) noexcept
{
    for (; from < to && (from & 7) != 0; ++from)
        row[from >> 3] |= static_cast<std::uint8_t>(0x80 >> (from & 7));
    for (; from + 8 <= to; from += 8)
        row[from >> 3] = 0xFF;
    for (; from < to; ++from)
        row[from >> 3] |= static_cast<std::uint8_t>(0x80 >> (from & 7));
}

// How a row ended.
enum class TRowEnd { Full, Early, DataEnded };

TRowEnd DecodeRow(TBitReader& bits, std::uint8_t* row, int width)
{
    int x = 0;
    bool black = false;
    while (x < width) {
        bits.Fill();
        if (bits.Count() == 0)
            return TRowEnd::DataEnded;
        if (bits.Peek(kEolZeros) == 0) {
            if (!bits.SkipEol())
                return TRowEnd::DataEnded;
            if (x == 0)
                continue; // the EOL before a row
            return TRowEnd::Early;
        }
        // Make-up codes, then the terminating code that ends the run. The sum is held at the row's
        // width: a stream of make-up codes cannot overflow it.
        int run = 0;
        for (;;) {
            bits.Fill();
            const TEntry entry = (black ? kBlackTable : kWhiteTable)[bits.Peek(kLookBits)];
            if (entry.length == 0 || entry.length > bits.Count())
                return bits.FindEol() ? TRowEnd::Early : TRowEnd::DataEnded;
            bits.Skip(entry.length);
            run = std::min(run + entry.run, width);
            if (entry.run < 64)
                break;
        }
        const int end = std::min(x + run, width);
        if (black)
            SetBlack(row, x, end);
        x = end;
        black = !black;
    }
    return TRowEnd::Full;
}

} // namespace

bool DecodeHuffman1D(TByteStream& in, TPixelStore& store)
{
    TBitReader bits(in);
    for (int y = 0; y < store.Height(); ++y) {
        std::uint8_t* row = store.Bits() + static_cast<std::size_t>(y) * store.Stride();
        if (DecodeRow(bits, row, store.Width()) == TRowEnd::DataEnded)
            return false;
    }
    return true;
}
