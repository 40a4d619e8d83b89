/*
 * Keeps ranges of registers with their values, and an ordered list that owns them. The constructor
 * and both setters of a range go through AdjustRange, which checks start and count together before
 * it changes either. The list completes a record before appending it, so a refused range leaves
 * the list as it was. Each record is its own heap object, so a reference from Add or GetItem
 * outlives later additions and ends when that record is deleted.
 */
#include "serial_link/FileRecords.h"

#include "serial_link/SerialLinkErrors.h"

#include <stdexcept>
#include <string>

TModbusFileRecord::TModbusFileRecord(uint16_t AFileID, uint16_t AStartReg, int32_t ARegCount)
    : FileID(AFileID) {
    AdjustRange(AStartReg, ARegCount);
}

void TModbusFileRecord::AdjustRange(uint16_t AStartReg, int32_t ARegCount) {
    // In 64 bits: a huge count must fail the check, not wrap past it.
    if (int64_t{AStartReg} + ARegCount - 1 > MaxFileRecordIndex)
        SerialLinkError(ekStartRegIndexInvalid, AStartReg);
    // A negative count only lowers the sum above and so passes that check; it must be stopped
    // before the cast to size_t makes it huge.
    if (ARegCount < 0)
        throw std::out_of_range("Range check error (register count " + std::to_string(ARegCount) +
                                ")");
    // Resized before the start is stored: if the allocation fails, both keep their old values.
    FRegValues.resize(static_cast<size_t>(ARegCount));
    FStartReg = AStartReg;
}

void TModbusFileRecord::SetStartReg(uint16_t Value) {
    if (Value != FStartReg)
        AdjustRange(Value, RegCount());
}

void TModbusFileRecord::SetRegCount(int32_t Value) {
    if (Value != RegCount())
        AdjustRange(FStartReg, Value);
}

void TModbusFileRecord::CheckIndex(int32_t Index) const {
    if (Index < 0 || Index >= RegCount())
        SerialLinkError(ekRegIndexInvalid, Index);
}

uint16_t TModbusFileRecord::GetRegValue(int32_t Index) const {
    CheckIndex(Index);
    return FRegValues[static_cast<size_t>(Index)];
}

void TModbusFileRecord::SetRegValue(int32_t Index, uint16_t Value) {
    CheckIndex(Index);
    FRegValues[static_cast<size_t>(Index)] = Value;
}

namespace {

[[noreturn]] void ListIndexError(int32_t AIndex) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(AIndex) + ")");
}

} // namespace

TModbusFileRecord& TModbusFileRecordList::GetItem(int32_t Index) {
    if (Index < 0 || Index >= Count())
        ListIndexError(Index);
    return *FItems[static_cast<size_t>(Index)];
}

const TModbusFileRecord& TModbusFileRecordList::GetItem(int32_t Index) const {
    if (Index < 0 || Index >= Count())
        ListIndexError(Index);
    return *FItems[static_cast<size_t>(Index)];
}

TModbusFileRecord& TModbusFileRecordList::Add(uint16_t AFileID, uint16_t AStartReg,
                                              int32_t ARegCount) {
    auto record = std::make_unique<TModbusFileRecord>(AFileID, AStartReg, ARegCount);
    FItems.push_back(std::move(record));
    return *FItems.back();
}

TModbusFileRecord& TModbusFileRecordList::Add(uint16_t AFileID, uint16_t AStartReg,
                                              std::span<const uint16_t> ARegValues) {
    // Tested before the cast to int32_t. 10000 values, starting at 0, are the most a range can
    // hold, so more are refused whatever the start.
    if (ARegValues.size() > static_cast<size_t>(MaxFileRecordIndex) + 1)
        SerialLinkError(ekStartRegIndexInvalid, AStartReg);
    auto record = std::make_unique<TModbusFileRecord>(AFileID, AStartReg,
                                                      static_cast<int32_t>(ARegValues.size()));
    for (size_t i = 0; i < ARegValues.size(); ++i)
        record->SetRegValue(static_cast<int32_t>(i), ARegValues[i]);
    FItems.push_back(std::move(record));
    return *FItems.back();
}

void TModbusFileRecordList::Delete(int32_t Index) {
    if (Index < 0 || Index >= Count())
        ListIndexError(Index);
    FItems.erase(FItems.begin() + Index);
}

// Looks for the same object, not for equal contents. After a hit the record is freed and the
// caller's pointer must not be used again.
int32_t TModbusFileRecordList::Remove(const TModbusFileRecord* FileRecord) {
    for (int32_t i = 0; i < Count(); ++i) {
        if (FItems[static_cast<size_t>(i)].get() == FileRecord) {
            Delete(i);
            return i;
        }
    }
    return -1;
}

// Frees the records in list order, first to last; the destructor relies on this too.
void TModbusFileRecordList::Clear() {
    while (!FItems.empty())
        FItems.erase(FItems.begin());
}
