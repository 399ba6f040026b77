#pragma once
// PexoDESv1::LogHeader: the head of the card's log ring (6 bytes).

#include "cards/PexoDESv1/Element.h"

namespace PexoDESv1 {

// "capacity" (slots of the ring), "size" (slots used) and "next" (the slot
// the next entry takes), all Int; on the card three 16-bit big-endian values.
class LogHeader : public Element
{
public:
    static constexpr size_t Size = 6;
    static constexpr int DefaultCapacity = 117;

    // Capacity 117, size 0, next 0. The card's log file holds 115 slots:
    // the reader refuses to write a header or an entry past them.
    LogHeader();

    int capacity() const;
    int size() const;
    int next() const;
    void setCapacity(int capacity);
    void setSize(int size);
    void setNext(int next);

    // Each value's low 16 bits, high byte first.
    std::vector<uint8_t> toVector() const override;
    LogHeader& fromVector(const std::vector<uint8_t>& bytes) override;
};

} // namespace PexoDESv1
